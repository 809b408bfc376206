# Compacting long agent histories against a model's context window.
kolu_benchmark(NAME agent_context
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agent_context_bench.cpp
  DEPS kolu_agentchat_context)
