# Helpers for test executables and fuzz targets.
find_package(GTest REQUIRED)
include(GoogleTest)

# vyl_add_executable(<name> SOURCES ... LIBS ...)
# Every executable of the tree (the product, tools in tests/tools, fixture
# generators) is made here, so they share one set of definitions.
function(vyl_add_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE ${E_LIBS} Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VYL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VYL_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# vyl_add_gtest(<name> SOURCES ... LIBS ... [GMOCK])
# One GoogleTest executable per library; each test case is its own CTest entry.
# GMOCK links GoogleMock for the executables that use it. GoogleTest's header is
# precompiled per executable (ccache caches it with the sloppiness test.sh sets).
function(vyl_add_gtest name)
  cmake_parse_arguments(T "GMOCK" "" "SOURCES;LIBS" ${ARGN})
  vyl_add_executable(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(T_GMOCK)
    target_link_libraries(${name} PRIVATE GTest::gmock)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports uninitialized members inside <regex>'s own std::function
    # states when tests build regular expressions under optimisation.
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  # The executable's name is its tests' label (ctest -L picks executables).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# vyl_add_fuzz_target(<name> SOURCES ... LIBS ... CORPUS <dir>)
# The sources define LLVMFuzzerTestOneInput. Always builds <name>_replay, which
# runs every file of the corpus through it as an ordinary CTest; with VYL_FUZZ
# and clang also builds the libFuzzer executable <name>.
function(vyl_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS} Threads::Threads)
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${F_CORPUS})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  if(VYL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  endif()
endfunction()
