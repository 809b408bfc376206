# libFuzzer target over the control API's frame splitter, request parser and
# parameter binder. The fuzzed sources avoid std::expected, which clang 14
# cannot use with libstdc++ 12, so they are compiled here directly.
add_executable(fuzz_sdk_frames
  ${PROJECT_SOURCE_DIR}/fuzz/sdk_frame_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/sdk/wire/rpc.cpp
  ${PROJECT_SOURCE_DIR}/src/base/json_write.cpp
  ${PROJECT_SOURCE_DIR}/src/base/text.cpp)
target_include_directories(fuzz_sdk_frames PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(fuzz_sdk_frames PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
target_link_options(fuzz_sdk_frames PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_sdk_frames PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
