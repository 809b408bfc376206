kolu_benchmark(NAME procutil_output_cap
  SOURCES ${PROJECT_SOURCE_DIR}/bench/procutil_output_cap_bench.cpp
  DEPS kolu_procutil)
