# vyl_discover_gtest_suites(<target> [PROPERTIES prop value ...] [SPLIT suite parts ...])
# Registers one CTest entry per GoogleTest suite of <target> (named after the
# suite, run with --gtest_filter=<suite>.*), discovered when ctest runs, like
# gtest_discover_tests' PRE_TEST mode. A sanitizer build's process start and
# exit (relocations, the leak scan) cost about a quarter of a second; one
# process per test case spent about half the test stages' time on that.
# A suite named in SPLIT is registered as `parts` entries <suite>.part1..N
# instead, each running a consecutive share of its cases: a suite of many
# long cases would otherwise be one entry of many minutes on a loaded machine.
set(VYL_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VylGtestSuitesDiscover.cmake)

function(vyl_discover_gtest_suites target)
  cmake_parse_arguments(A "" "" "PROPERTIES;SPLIT" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(list_file "${base}_suites.cmake")
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${list_file}\" OR\n"
    "     NOT \"${list_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT \"${list_file}\" IS_NEWER_THAN \"${VYL_GTEST_SUITES_SCRIPT}\")\n"
    "    include(\"${VYL_GTEST_SUITES_SCRIPT}\")\n"
    "    vyl_gtest_suites_write(EXECUTABLE [==[$<TARGET_FILE:${target}>]==]\n"
    "      EMULATOR [==[${emulator}]==] WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      PROPERTIES [==[${A_PROPERTIES}]==] SPLIT [==[${A_SPLIT}]==]\n"
    "      OUTPUT [==[${list_file}]==])\n"
    "  endif()\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_suites_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()
