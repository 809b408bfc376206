# Sanitized unit tests inside a plain build (KOLU_SANITIZE_AREAS).
#
# The test programs of the listed src/ folders are built with AddressSanitizer and
# UndefinedBehaviorSanitizer, linked against a sanitized copy ("<lib>_san") of every library of
# those folders. Every other library is linked as the plain build made it: its "<lib>_san" is a
# link-only wrapper around the plain archive whose dependencies point at the sanitized copies,
# so no program holds the same code twice. kolu, kvt, the end-to-end tests and the other test
# programs stay plain. The listed folders are compiled twice, everything else once, and their
# tests run once, sanitized.

set(kolu_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)

# The runtime and, compiled into each sanitized program, the runtime's defaults: they hold
# however the program is started (ctest, by hand, from another test).
add_library(kolu_sanitizer_defaults OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
set_target_properties(kolu_sanitizer_defaults PROPERTIES UNITY_BUILD OFF)
add_library(kolu_sanitizer_runtime INTERFACE)
target_link_options(kolu_sanitizer_runtime INTERFACE ${kolu_sanitize_flags})
target_sources(kolu_sanitizer_runtime INTERFACE
  $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:kolu_sanitizer_defaults>>)

# The sanitized copies are compiled at -O0: with the checks in, -O1 takes 1.7 times as long
# to compile, more than their tests gain in speed.
set(KOLU_SANITIZE_AREAS_OPT "-O0" CACHE STRING "Optimisation of the sanitized copies")

# The copies are made only beside a plain build: the whole-tree sanitizer builds need none.
set(kolu_sanitized_copies OFF)
if(KOLU_SANITIZE_AREAS AND NOT KOLU_SANITIZE AND NOT KOLU_SANITIZE_THREAD)
  set(kolu_sanitized_copies ON)
endif()

# Whether the folder holds a package of KOLU_SANITIZE_AREAS: an entry names a top folder of
# src (every package below it) or one package ("agentchat/store").
function(kolu_folder_sanitized out dir)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT kolu_sanitized_copies)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  if(rel MATCHES "^\\.\\.")
    return()
  endif()
  string(REGEX REPLACE "/.*" "" area "${rel}")
  if(area IN_LIST KOLU_SANITIZE_AREAS OR rel IN_LIST KOLU_SANITIZE_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# A link item with each library of ours replaced by its sanitized form. The libraries
# named need not exist yet: the choice is made when the build is generated.
function(kolu_sanitized_link_items out)
  set(mapped "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^\\$<LINK_ONLY:(kolu_[A-Za-z0-9_]+)>$")
      set(name ${CMAKE_MATCH_1})
      list(APPEND mapped "$<LINK_ONLY:$<IF:$<TARGET_EXISTS:${name}_san>,${name}_san,${name}>>")
    elseif(item MATCHES "^kolu_[A-Za-z0-9_]+$")
      list(APPEND mapped "$<IF:$<TARGET_EXISTS:${item}_san>,${item}_san,${item}>")
    else()
      list(APPEND mapped "${item}")
    endif()
  endforeach()
  set(${out} "${mapped}" PARENT_SCOPE)
endfunction()

# Makes <lib>_san for a static library of the current folder. Called at the end of the
# folder, so that what the folder adds after kolu_package (private libraries, defines) is
# copied too.
function(kolu_add_sanitized_library lib)
  get_target_property(dir ${lib} SOURCE_DIR)
  kolu_folder_sanitized(sanitized ${dir})
  if(sanitized)
    get_target_property(sources ${lib} SOURCES)
    add_library(${lib}_san STATIC EXCLUDE_FROM_ALL ${sources})
    set(own_props COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES COMPILE_FEATURES LINK_LIBRARIES)
    target_compile_options(${lib}_san PRIVATE ${kolu_sanitize_flags} ${KOLU_SANITIZE_AREAS_OPT})
  else()
    add_library(${lib}_san INTERFACE)
    add_dependencies(${lib}_san ${lib})
    target_link_libraries(${lib}_san INTERFACE $<TARGET_FILE:${lib}>)
    set(own_props "")
  endif()
  foreach(prop IN LISTS own_props ITEMS INTERFACE_LINK_LIBRARIES INTERFACE_COMPILE_DEFINITIONS
                       INTERFACE_COMPILE_OPTIONS INTERFACE_INCLUDE_DIRECTORIES
                       INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_LINK_OPTIONS)
    get_target_property(value ${lib} ${prop})
    if(NOT value)
      continue()
    endif()
    if(prop MATCHES "LINK_LIBRARIES$")
      kolu_sanitized_link_items(value ${value})
    endif()
    set_property(TARGET ${lib}_san APPEND PROPERTY ${prop} "${value}")
  endforeach()
endfunction()

# Turns a test program of the current folder into a sanitized one: compiled with the
# sanitizers, linked with the runtime and the sanitized forms of what it links.
function(kolu_sanitize_test_program exe)
  get_target_property(links ${exe} LINK_LIBRARIES)
  kolu_sanitized_link_items(links ${links})
  set_property(TARGET ${exe} PROPERTY LINK_LIBRARIES "${links}")
  target_compile_options(${exe} PRIVATE ${kolu_sanitize_flags} ${KOLU_SANITIZE_AREAS_OPT})
  target_link_libraries(${exe} PRIVATE kolu_sanitizer_runtime)
endfunction()

# Gives a static library of the current folder its sanitized form, at the end of the folder.
function(kolu_add_sanitized_form lib)
  if(kolu_sanitized_copies)
    # Arguments of a deferred call are read when it runs: pass the name itself.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kolu_add_sanitized_library ${lib})")
  endif()
endfunction()
