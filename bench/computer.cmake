kolu_benchmark(NAME computer_capture
  SOURCES ${PROJECT_SOURCE_DIR}/bench/computer_capture_bench.cpp
  DEPS kolu_agentchat_computer kolu_x11)
