# The code editor on a 100,000-line C file: open to the first coloured frame, keystroke to frame,
# scrolling the whole file, and the memory of an open 10 MB file.
kolu_benchmark(NAME editor_widget
  SOURCES ${PROJECT_SOURCE_DIR}/bench/editor_widget_bench.cpp
  DEPS kolu_ui_editor kolu_editor kolu_ui_kit)
