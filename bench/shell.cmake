# The workbench frame: Render over a state projected from an App with 20 workspaces.
kolu_benchmark(NAME shell_render
  SOURCES ${PROJECT_SOURCE_DIR}/bench/shell_render_bench.cpp
  DEPS kolu_app kolu_ui_shell kolu_ui_kit)
