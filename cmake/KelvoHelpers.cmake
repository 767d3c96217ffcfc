# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
function(kelvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=unused-result)
  if(KELVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # g++ 12 at -O3 reports -Wrestrict inside std::string appends that cannot overlap
  # (GCC bug 105329); the warning is reliable again from g++ 13.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# kelvo_library(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module; headers are included as "<module>/<file>.h"
# relative to client/src (or the given INCLUDE_ROOT).
function(kelvo_library)
  cmake_parse_arguments(K "" "NAME;INCLUDE_ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${K_NAME} STATIC ${K_SOURCES})
  if(NOT K_INCLUDE_ROOT)
    set(K_INCLUDE_ROOT ${PROJECT_SOURCE_DIR}/client/src)
  endif()
  target_include_directories(${K_NAME} PUBLIC ${K_INCLUDE_ROOT})
  target_link_libraries(${K_NAME} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE_DEPS})
  kelvo_warnings(${K_NAME})
  # For a cold build (CI): a library's files compile eight to a unit, so the headers they share
  # (fmt, spdlog, JSON, curl) are read and instantiated once per unit, not once per file.
  if(KELVO_UNITY_BUILD)
    set_target_properties(${K_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# A file whose own classes hold types of its anonymous namespace compiles on its own: inside a
# unity file those fields read as a header's, which g++ refuses (-Wsubobject-linkage).
function(kelvo_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# kelvo_test(NAME <target> SOURCES ... [DEPS ...] [TIMEOUT seconds])
# A GoogleTest executable registered with CTest, one CTest entry per test case, each labelled
# with the executable's name so one module's tests run with `ctest -L <name>`. Its files may be
# compiled as one unit, so a test-local name must not repeat in two files of one executable.
function(kelvo_test)
  cmake_parse_arguments(K "" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${K_NAME} ${K_SOURCES})
  # For a cold build (CI): the test files of one executable compile as one unit, since each
  # repeats the same heavy headers (gtest, gmock, JSON, the stand-in), a third of its compile
  # time. Off by default so an edit recompiles one test file, not its whole executable.
  if(KELVO_UNITY_BUILD)
    set_target_properties(${K_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_libraries(${K_NAME} PRIVATE ${K_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${K_NAME} PRIVATE KELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kelvo_warnings(${K_NAME})
  # A safety net only: the slowest cases (a million-entry listing under the sanitizers) take
  # minutes on a loaded two-core machine; a hang still fails.
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 600)
  endif()
  if(KELVO_SANITIZE)
    # Under the sanitizers a process start and its leak check cost a fifth of a second, more
    # than most tests: the executable runs as a few shards, each a share of its tests in one
    # process, instead of once per test. The limit is per shard.
    math(EXPR last_shard "${KELVO_SANITIZE_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
      add_test(NAME ${K_NAME}.shard${shard} COMMAND ${K_NAME})
      set_tests_properties(${K_NAME}.shard${shard} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${KELVO_SANITIZE_SHARDS};GTEST_SHARD_INDEX=${shard}"
        TIMEOUT 1800 LABELS ${K_NAME})
    endforeach()
  else()
    gtest_discover_tests(${K_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${K_TIMEOUT} LABELS ${K_NAME})
  endif()
endfunction()
