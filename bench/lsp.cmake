# Time from opening a file to its first diagnostics shown, beside the same server driven by the
# benchmark's own minimal client (the floor).
kolu_benchmark(NAME lsp_diagnostics
  SOURCES ${PROJECT_SOURCE_DIR}/bench/lsp_diagnostics_bench.cpp
  DEPS kolu_editor_lsp kolu_explorer)
target_compile_definitions(bench_lsp_diagnostics PRIVATE
  KOLU_LSP_WORKSPACE="${PROJECT_SOURCE_DIR}/tests/e2e/lsp/workspace")
