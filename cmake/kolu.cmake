# Shared build settings and the helpers every package uses.

add_library(kolu_build_options INTERFACE)
target_compile_options(kolu_build_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>)
target_include_directories(kolu_build_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kolu_build_options INTERFACE Threads::Threads fmt::fmt)
# Tests find their data through KOLU_SOURCE_DIR, relative to the build folder
# they run in: an absolute path here would differ in every clone and keep
# ccache from reusing any object of another checkout.
file(RELATIVE_PATH kolu_source_from_build ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
if(kolu_source_from_build STREQUAL "")
  set(kolu_source_from_build ".")
endif()
target_compile_definitions(kolu_build_options INTERFACE
  KOLU_VERSION="${PROJECT_VERSION}" KOLU_SOURCE_DIR="${kolu_source_from_build}")

include(${PROJECT_SOURCE_DIR}/cmake/sanitized_tests.cmake)
if(KOLU_SANITIZE)
  # Errors stop the test (-fno-sanitize-recover) so ctest sees the failure.
  add_compile_options(${kolu_sanitize_flags})
  add_link_options(${kolu_sanitize_flags})
endif()

option(KOLU_SANITIZE_THREAD "Build with ThreadSanitizer (not with KOLU_SANITIZE)" OFF)
if(KOLU_SANITIZE_THREAD)
  if(KOLU_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  set(kolu_tsan_flags -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${kolu_tsan_flags})
  add_link_options(${kolu_tsan_flags})
endif()

if(KOLU_FUZZ)
  # Coverage for libFuzzer in every object, the sanitizers to turn faults
  # into crashes it can see.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# lld links the big test binaries about four times faster than GNU ld. The
# check links with the sanitizer runtime of this build, so a preset whose
# runtime lld cannot take keeps the default linker.
option(KOLU_USE_LLD "Link with lld when the compiler accepts -fuse-ld=lld" ON)
if(KOLU_USE_LLD)
  include(CheckLinkerFlag)
  get_directory_property(CMAKE_REQUIRED_LINK_OPTIONS LINK_OPTIONS)
  check_linker_flag(CXX -fuse-ld=lld KOLU_LINKER_LLD)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(KOLU_LINKER_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Every test binary, so one build target makes just the tests: kolu_tests.
if(KOLU_BUILD_TESTS)
  add_custom_target(kolu_tests)
endif()

# Whether the tests of the package in the current folder are wanted.
function(kolu_tests_wanted out)
  if(NOT KOLU_BUILD_TESTS)
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  if(NOT KOLU_TEST_AREAS)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  # An entry names a top folder of src (every package below it) or one package ("agentchat/store").
  string(REGEX REPLACE "/.*" "" area "${rel}")
  if(area IN_LIST KOLU_TEST_AREAS OR rel IN_LIST KOLU_TEST_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Off by default: on a cold build the shared headers save no compile time per
# file and cost two 128 MB headers to make, load and cache, and nearly three
# times the system time. They also hide missing includes.
option(KOLU_PCH "Share precompiled headers of the standard library, fmt, nlohmann/json and GoogleTest" OFF)

# One precompiled header shared by every target that has no extra defines.
add_library(kolu_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(kolu_pch PUBLIC kolu_build_options nlohmann_json::nlohmann_json)
if(KOLU_PCH)
  target_precompile_headers(kolu_pch PUBLIC
    <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <unordered_map> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
endif()

# Test binaries share a second one that adds GoogleTest and GoogleMock.
if(KOLU_BUILD_TESTS)
  add_library(kolu_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(kolu_test_pch PUBLIC kolu_build_options nlohmann_json::nlohmann_json GTest::gmock)
  if(KOLU_PCH)
    target_precompile_headers(kolu_test_pch PUBLIC
      <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory>
      <mutex> <optional> <string> <string_view> <thread> <unordered_map> <vector>
      <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# kolu_package(NAME <name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [NO_PCH])
# Makes the static library kolu_<name> and, with TESTS, the test binary kolu_<name>_test.
function(kolu_package)
  cmake_parse_arguments(K "NO_PCH" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib kolu_${K_NAME})
  add_library(${lib} STATIC ${K_SOURCES})
  target_link_libraries(${lib} PUBLIC kolu_build_options nlohmann_json::nlohmann_json ${K_DEPS})
  if(KOLU_PCH AND NOT K_NO_PCH)
    target_precompile_headers(${lib} REUSE_FROM kolu_pch)
  endif()
  kolu_add_sanitized_form(${lib})
  kolu_tests_wanted(wanted)
  if(wanted AND K_TESTS)
    set(test_exe ${lib}_test)
    add_executable(${test_exe} ${K_TESTS})
    add_dependencies(kolu_tests ${test_exe})
    target_link_libraries(${test_exe} PRIVATE ${lib} ${K_TEST_DEPS} GTest::gmock GTest::gtest_main)
    kolu_folder_sanitized(sanitized ${CMAKE_CURRENT_SOURCE_DIR})
    if(sanitized)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL kolu_sanitize_test_program ${test_exe})")
    endif()
    if(KOLU_SANITIZE)
      target_link_libraries(${test_exe} PRIVATE kolu_sanitizer_runtime)
    endif()
    # Test programs start once per case: linked at a fixed address, the loader has no
    # relocations to apply (a sanitized one holds millions, half a second a start).
    target_link_options(${test_exe} PRIVATE -no-pie)
    if(KOLU_PCH AND NOT K_NO_PCH)
      target_precompile_headers(${test_exe} REUSE_FROM kolu_test_pch)
    endif()
    if(KOLU_TEST_SHARDS)
      set(shard_env "")
      if(sanitized)
        # Mesa's llvmpipe keeps its rasterizer threads after a window closes (the driver stays
        # loaded for the leak report), and LeakSanitizer's exit scan crashed now and then
        # while stopping them (2 runs in 24 of the window tests): one thread draws instead.
        set(shard_env "LP_NUM_THREADS=0")
      endif()
      kolu_add_test_shards(${test_exe} "${shard_env}" ${K_TESTS})
    else()
      # A large sanitizer binary on a busy 2-core machine lists its tests in
      # more than the default 5 s.
      gtest_discover_tests(${test_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        PROPERTIES LABELS unit TIMEOUT 120)
    endif()
  endif()
endfunction()

# A CTest entry per case costs a process start per case, often more than the case itself
# (a sanitized test program takes a quarter of a second to start and end). With shards, a
# program's cases run in a few processes of about kolu_cases_per_shard cases each, counted
# from the sources, through GoogleTest's own sharding. A failing shard names its failed
# cases; the program's --gtest_filter runs one by hand.
option(KOLU_TEST_SHARDS "Run each test program's cases in a few shards, not a process per case" OFF)
set(kolu_cases_per_shard 24)
function(kolu_add_test_shards test_exe extra_env)
  set(cases 0)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${src} found REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH found n)
    math(EXPR cases "${cases} + ${n}")
  endforeach()
  math(EXPR shards "(${cases} + ${kolu_cases_per_shard} - 1) / ${kolu_cases_per_shard}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(env GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${i} ${extra_env})
    add_test(NAME ${test_exe}.${i} COMMAND ${test_exe} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${test_exe}.${i} PROPERTIES LABELS unit TIMEOUT 900 ENVIRONMENT "${env}")
  endforeach()
endfunction()

# kolu_benchmark(NAME <name> SOURCES ... DEPS ...): a Google Benchmark binary, built, not run by tests.
function(kolu_benchmark)
  cmake_parse_arguments(K "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${K_NAME} ${K_SOURCES})
  target_link_libraries(bench_${K_NAME} PRIVATE kolu_build_options ${K_DEPS} benchmark::benchmark)
endfunction()
