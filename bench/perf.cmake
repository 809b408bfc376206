kolu_benchmark(NAME perf_cache SOURCES ${PROJECT_SOURCE_DIR}/bench/perf_cache_bench.cpp DEPS kolu_perf)
