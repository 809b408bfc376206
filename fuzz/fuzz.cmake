# libFuzzer targets, built by the "fuzz" preset with clang 16. That preset
# raises __cpp_concepts to 202002L: libstdc++ 12 offers std::expected only
# then, and clang 16 has what <expected> needs (conditionally trivial special
# members) while still reporting 201907L. Everything in this build is compiled with coverage and
# the sanitizers (see cmake/kolu.cmake); only the targets link the fuzzer.
# kolu_fuzzers builds every target and nothing else of the tree.
add_custom_target(kolu_fuzzers)
function(kolu_fuzzer name)
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE kolu_build_options nlohmann_json::nlohmann_json ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kolu_fuzzers fuzz_${name})
endfunction()

# The control API's line framer, request parser and parameter binder.
kolu_fuzzer(sdk_requests kolu_sdk_wire)
# The session-snapshot reader.
kolu_fuzzer(snapshot kolu_workspace_snapshot)
# The settings document.
kolu_fuzzer(settings kolu_config)
# The server-sent event stream of model replies.
kolu_fuzzer(sse kolu_agentchat_providers)
