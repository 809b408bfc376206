kolu_benchmark(NAME scm_panel_frame
  SOURCES ${PROJECT_SOURCE_DIR}/bench/scm_panel_frame_bench.cpp
  DEPS kolu_ui_scm kolu_ui_kit kolu_git)
