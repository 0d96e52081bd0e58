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

set(THRAXEL_SRC_DIR "${PROJECT_SOURCE_DIR}/src")

set(THRAXEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
# Warnings are errors in CI and in the test command (scripts/test.sh turns this on);
# a plain build does not fail on a newer compiler's new warning.
option(THRAXEL_WERROR "Treat warnings as errors" OFF)
if(THRAXEL_WERROR)
  list(APPEND THRAXEL_WARNINGS -Werror)
endif()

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

function(thraxel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(thraxel_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(thraxel_${name} PUBLIC thraxel_options ${ARG_DEPS})
  thraxel_apply_warnings(thraxel_${name})
endfunction()

function(thraxel_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(THRAXEL_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE thraxel_options ${ARG_DEPS})
  thraxel_apply_warnings(${name})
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
  if(THRAXEL_FUZZ)
    # The fuzz build (clang) builds the harnesses beside the tests, not the tests.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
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
