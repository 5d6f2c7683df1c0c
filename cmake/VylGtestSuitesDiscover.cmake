# Run at ctest time (through a test include file) when the executable is newer
# than its list: asks the executable for its tests and writes one CTest entry
# per test suite, run as --gtest_filter=<suite>.*
#   vyl_gtest_suites_write(EXECUTABLE exe EMULATOR emu WORKDIR dir
#                          PROPERTIES props OUTPUT file)
function(vyl_gtest_suites_write)
  cmake_parse_arguments(A "" "EXECUTABLE;WORKDIR;OUTPUT" "EMULATOR;PROPERTIES" ${ARGN})
  execute_process(COMMAND ${A_EMULATOR} "${A_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${A_WORKDIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${A_EXECUTABLE} failed (${rc}):\n${listing}\n${errors}")
  endif()
  set(quoted_emulator "")
  foreach(part IN LISTS A_EMULATOR)
    string(APPEND quoted_emulator " [==[${part}]==]")
  endforeach()
  set(quoted_properties "")
  foreach(part IN LISTS A_PROPERTIES)
    string(APPEND quoted_properties " [==[${part}]==]")
  endforeach()
  set(script "")
  set(suites 0)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite line: its name and a dot at the start, maybe a "# TypeParam" note.
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script
        "add_test([==[${suite}]==]${quoted_emulator} [==[${A_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${A_WORKDIR}]==]${quoted_properties})\n")
      math(EXPR suites "${suites} + 1")
    endif()
  endforeach()
  if(suites EQUAL 0)
    message(FATAL_ERROR "${A_EXECUTABLE} lists no test suite:\n${listing}")
  endif()
  file(WRITE "${A_OUTPUT}" "${script}")
endfunction()
