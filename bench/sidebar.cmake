# The workspace sidebar with 200 workspaces, and the git status reads the projection makes.
kolu_benchmark(NAME sidebar
  SOURCES ${PROJECT_SOURCE_DIR}/bench/sidebar_bench.cpp
  DEPS kolu_ui_shell kolu_ui_kit kolu_gitstatus kolu_procutil)
