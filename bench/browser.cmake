kolu_benchmark(NAME browser_first_frame
  SOURCES ${PROJECT_SOURCE_DIR}/bench/browser_first_frame_bench.cpp
  DEPS kolu_browser kolu_webview)
