kolu_benchmark(NAME debug_first_stop
  SOURCES ${PROJECT_SOURCE_DIR}/bench/debug_first_stop_bench.cpp
  DEPS kolu_debug kolu_procutil)
