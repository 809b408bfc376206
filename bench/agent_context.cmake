# Compacting long agent histories against a model's context window.
kolu_benchmark(NAME agent_context
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agent_context_bench.cpp
  DEPS kolu_agentchat_context)
# Resolving "@" mentions and the workbench kinds against a workspace of 50,000 files.
kolu_benchmark(NAME agent_context_mentions
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agent_context_mentions_bench.cpp
  DEPS kolu_app kolu_agentchat_context)
