# Palette filtering: 10,000 entries scored on every keystroke (target under 2 ms).
kolu_benchmark(NAME shell_palette
  SOURCES ${PROJECT_SOURCE_DIR}/bench/shell_palette_bench.cpp
  DEPS kolu_ui_shell kolu_ui_kit kolu_i18n)
