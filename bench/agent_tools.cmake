# The agent's search tools (grep through rg and through the built-in scanner,
# search_files, kolu_glob) beside a plain rg run on the same tree;
# bench/agent_tools_bench.sh builds the tree and runs it.
kolu_benchmark(NAME agent_tools
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agent_tools_bench.cpp
  DEPS kolu_agentchat_tools kolu_procutil)

# The agent's line diff on a 10,000-line file with 500 scattered changes,
# beside `git diff --no-index` of the same two files in the same run.
kolu_benchmark(NAME agent_tools_diff
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agent_tools_diff_bench.cpp
  DEPS kolu_agentchat_tools kolu_procutil)
