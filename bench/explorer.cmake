# The built-in content scanner beside ripgrep and beside plain reading of the
# same files; bench/explorer_search_bench.sh builds the trees and runs it.
kolu_benchmark(NAME explorer_search
  SOURCES ${PROJECT_SOURCE_DIR}/bench/explorer_search_bench.cpp
  DEPS kolu_explorer)

# The explorer over a 100,000-file tree: first level, an expanded folder drawn, the filter
# walk, and the directory watcher's CPU while 10,000 files change.
kolu_benchmark(NAME explorer_tree
  SOURCES ${PROJECT_SOURCE_DIR}/bench/explorer_tree_bench.cpp
  DEPS kolu_explorer kolu_ui_explorer kolu_ui_kit)
