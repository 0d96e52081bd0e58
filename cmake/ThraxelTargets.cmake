# Helpers that every folder of the project uses to declare its targets.
#
#   thraxel_library(<name> SOURCES ... [DEPS ...])
#       Static library `thraxel_<name>`; includes are rooted at src/.
#   thraxel_executable(<name> SOURCES ... [DEPS ...])
#   thraxel_test(<name> SOURCES ... [DEPS ...] [TSAN] [LABELS ...] [TIMEOUT s])
#       GoogleTest binary. TSAN marks tests of our own concurrency code: only
#       those are built and run in the ThreadSanitizer build.
#   thraxel_fuzzer(<name> SOURCES ... [DEPS ...] CORPUS <dir>)
#       A libFuzzer harness (LLVMFuzzerTestOneInput). In normal builds it is
#       linked with a driver that replays the corpus, and runs as a test.
#   thraxel_strict_conversions(<target>)
#       Adds -Wconversion -Wsign-conversion to one target.
#   thraxel_add_subdirectories()
#       Adds every direct subfolder that has a CMakeLists.txt.
#
# Precompiled headers (THRAXEL_PCH, off by default): the standard and external headers nearly
# every file includes are compiled once, in thraxel_pch for the libraries and in
# thraxel_test_support for the tests, and reused by every library and test
# program. GCC uses a precompiled header only with exactly the same macros, so a
# target with compile definitions of its own gets a header of its own (or none,
# when it is too small to pay for one).

set(THRAXEL_SRC_DIR "${PROJECT_SOURCE_DIR}/src")

set(THRAXEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
# Warnings are errors in CI and in the test command (scripts/test.sh turns this on);
# a plain build does not fail on a newer compiler's new warning.
option(THRAXEL_WERROR "Treat warnings as errors" OFF)
if(THRAXEL_WERROR)
  list(APPEND THRAXEL_WARNINGS -Werror)
endif()

# Line tables only (-g1): enough for stack traces and sanitizer reports, and much
# quicker to compile and link than full debug information. CI turns it on.
option(THRAXEL_DEBUG_LINES_ONLY "Debug information: line tables only" OFF)
if(THRAXEL_DEBUG_LINES_ONLY)
  add_compile_options(-g1)
endif()

# Off by default: with the precompiled header GCC 12 reports a false
# -Warray-bounds in std::string concatenation in at least one test under
# ThreadSanitizer, so the whole tree needs a check in every flavour first.
option(THRAXEL_PCH "Precompile the headers most files include" OFF)
if(THRAXEL_FUZZ)
  set(THRAXEL_PCH OFF)  # clang's sanitizer coverage build: keep it plain
endif()
if(THRAXEL_PCH AND CCACHE_PROGRAM)
  # ccache caches the files that use a precompiled header (and the header
  # itself) only with these sloppiness settings.
  set(CMAKE_CXX_COMPILER_LAUNCHER env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${CCACHE_PROGRAM}")
endif()
set(THRAXEL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <spdlog/spdlog.h>)
set(THRAXEL_TEST_PCH_HEADERS ${THRAXEL_PCH_HEADERS} <filesystem> <gtest/gtest.h>)
if(THRAXEL_PCH)
  # A target the reuse check missed (e.g. definitions given to a whole folder)
  # compiles without the header, with a warning, rather than failing.
  list(APPEND THRAXEL_WARNINGS -Wno-error=invalid-pch)
endif()

# Unity builds (THRAXEL_UNITY, off by default; the test command turns it on):
# each target's sources are compiled eight at a time as one file, so that the
# heavy headers (gRPC, protobuf, GoogleTest) are parsed once for eight files
# rather than for each; a cold build takes less than half the time. The files
# of one target then share their anonymous namespaces: helpers that several
# test files need live in a header of their folder, not in each file.
option(THRAXEL_UNITY "Compile each target's sources in batches of eight" OFF)
function(thraxel_use_unity target)
  if(THRAXEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

add_library(thraxel_options INTERFACE)
target_include_directories(thraxel_options INTERFACE "${THRAXEL_SRC_DIR}")
target_compile_definitions(thraxel_options INTERFACE
  THRAXEL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}/")
if(THRAXEL_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(THRAXEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT THRAXEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "THRAXEL_SANITIZE must be '', 'address' or 'thread'")
endif()

if(THRAXEL_SANITIZE STREQUAL "thread")
  add_custom_target(thraxel_tsan_tests)
endif()

function(thraxel_apply_warnings target)
  target_compile_options(${target} PRIVATE ${THRAXEL_WARNINGS})
endfunction()

# Code where a silent narrowing is a protocol bug (framing, payload decoding).
function(thraxel_strict_conversions target)
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion)
endfunction()

# Gives `target` the precompiled `headers` of `host` once the whole project is
# configured, when its macros match: a target with compile definitions of its
# own gets its own header when it has enough files to pay for one.
function(thraxel_use_pch target host headers_var)
  if(THRAXEL_PCH)
    # A deferred call reads its arguments when it runs: pass the values.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
      CALL _thraxel_use_pch [[${target}]] [[${host}]] [[${${headers_var}}]])")
  endif()
endfunction()

function(_thraxel_use_pch target host headers)
  get_target_property(_defs ${target} COMPILE_DEFINITIONS)
  if(NOT _defs)
    target_precompile_headers(${target} REUSE_FROM ${host})
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  list(FILTER _sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH _sources _count)
  if(_count GREATER_EQUAL 4)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

if(THRAXEL_PCH)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/thraxel_pch.cpp"
       CONTENT "// Holds the precompiled header that the libraries share.\n")
  add_library(thraxel_pch STATIC "${PROJECT_BINARY_DIR}/thraxel_pch.cpp")
  target_link_libraries(thraxel_pch PUBLIC thraxel_options spdlog::spdlog fmt::fmt)
  target_compile_options(thraxel_pch PRIVATE ${THRAXEL_WARNINGS})
  target_precompile_headers(thraxel_pch PRIVATE ${THRAXEL_PCH_HEADERS})
endif()

function(thraxel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(thraxel_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(thraxel_${name} PUBLIC thraxel_options ${ARG_DEPS})
  thraxel_apply_warnings(thraxel_${name})
  thraxel_use_unity(thraxel_${name})
  thraxel_use_pch(thraxel_${name} thraxel_pch THRAXEL_PCH_HEADERS)
endfunction()

function(thraxel_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(THRAXEL_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE thraxel_options ${ARG_DEPS})
  thraxel_apply_warnings(${name})
  thraxel_use_unity(${name})
endfunction()

function(thraxel_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(THRAXEL_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE thraxel_options thraxel_test_support ${ARG_DEPS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  thraxel_apply_warnings(${name})
  thraxel_use_unity(${name})
  if(THRAXEL_FUZZ)
    # The fuzz build (clang) builds the harnesses beside the tests, not the tests.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  thraxel_use_pch(${name} thraxel_test_support THRAXEL_TEST_PCH_HEADERS)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(THRAXEL_SANITIZE STREQUAL "thread")
    add_dependencies(thraxel_tsan_tests ${name})
  endif()
endfunction()

function(thraxel_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(THRAXEL_SANITIZE STREQUAL "thread")
    return()
  endif()
  if(THRAXEL_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE thraxel_options ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  elseif(THRAXEL_BUILD_TESTS)
    add_executable(${name}_corpus ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/fuzz_corpus_main.cpp")
    target_link_libraries(${name}_corpus PRIVATE thraxel_options ${ARG_DEPS})
    thraxel_apply_warnings(${name}_corpus)
    add_test(NAME ${name}_corpus COMMAND ${name}_corpus "${ARG_CORPUS}")
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300)
  endif()
endfunction()

function(thraxel_add_subdirectories)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${_child}"
       AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt")
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()
