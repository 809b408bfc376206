kolu_benchmark(NAME remote
  SOURCES ${PROJECT_SOURCE_DIR}/bench/remote_bench.cpp
  DEPS kolu_remote)
