# The agent's search tools (grep through rg and through the built-in scanner,
# search_files, kolu_glob) beside a plain rg run on the same tree;
# bench/agent_tools_bench.sh builds the tree and runs it.
kolu_benchmark(NAME agent_tools
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agent_tools_bench.cpp
  DEPS kolu_agentchat_tools kolu_procutil)
