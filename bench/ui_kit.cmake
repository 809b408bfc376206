kolu_benchmark(NAME ui_kit_frame
  SOURCES ${PROJECT_SOURCE_DIR}/bench/ui_kit_frame_bench.cpp
  DEPS kolu_ui_kit)
