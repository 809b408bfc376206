kolu_benchmark(NAME store
  SOURCES ${PROJECT_SOURCE_DIR}/bench/store_bench.cpp
  DEPS kolu_agentchat_store)
