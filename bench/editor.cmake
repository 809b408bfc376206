# Opening a 200 MB file as a document (time and peak memory) beside `cat FILE > /dev/null`.
kolu_benchmark(NAME editor_open
  SOURCES ${PROJECT_SOURCE_DIR}/bench/editor_open_bench.cpp
  DEPS kolu_editor)
