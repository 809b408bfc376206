kolu_benchmark(NAME git_status
  SOURCES ${PROJECT_SOURCE_DIR}/bench/git_status_bench.cpp
  DEPS kolu_git)
