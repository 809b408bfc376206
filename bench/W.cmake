kolu_benchmark(NAME workspace_theme
  SOURCES ${PROJECT_SOURCE_DIR}/bench/workspace_theme_bench.cpp
  DEPS kolu_workspace kolu_theme kolu_procutil)
