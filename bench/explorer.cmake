# The built-in content scanner beside ripgrep and beside plain reading of the
# same files; bench/explorer_search_bench.sh builds the trees and runs it.
kolu_benchmark(NAME explorer_search
  SOURCES ${PROJECT_SOURCE_DIR}/bench/explorer_search_bench.cpp
  DEPS kolu_explorer)
