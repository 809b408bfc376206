kolu_benchmark(NAME sdk_ping
  SOURCES ${PROJECT_SOURCE_DIR}/bench/sdk_ping_bench.cpp
  DEPS kolu_sdk_server kolu_sdk_client)
target_compile_definitions(bench_sdk_ping PRIVATE KOLU_KVT_PATH="$<TARGET_FILE:kvt>")
add_dependencies(bench_sdk_ping kvt)
