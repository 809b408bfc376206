kolu_benchmark(NAME terminal_throughput
  SOURCES ${PROJECT_SOURCE_DIR}/bench/terminal_throughput_bench.cpp
  DEPS kolu_terminal kolu_pty kolu_eventbus)

# The terminal view drawing in a real window (run under Xvfb): throughput beside the raw
# pseudo-terminal, and the frame time of a full coloured screen.
find_package(OpenGL REQUIRED)
pkg_check_modules(KOLU_BENCH_SDL REQUIRED IMPORTED_TARGET sdl2)
kolu_benchmark(NAME terminal_view
  SOURCES ${PROJECT_SOURCE_DIR}/bench/terminal_view_bench.cpp
  DEPS kolu_terminal kolu_pty kolu_eventbus kolu_ui_terminal kolu_ui_kit kolu_window OpenGL::GL PkgConfig::KOLU_BENCH_SDL)
