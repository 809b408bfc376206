kolu_benchmark(NAME terminal_throughput
  SOURCES ${PROJECT_SOURCE_DIR}/bench/terminal_throughput_bench.cpp
  DEPS kolu_terminal kolu_pty kolu_eventbus)
