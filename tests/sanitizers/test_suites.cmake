# Run by CMake (-P) after the unit tests are linked in a sanitizer build:
# writes OUTPUT, a CTest file with one test per test suite of PROGRAM, which
# runs the suite's tests in one process ("Suite.*").
#   cmake -DPROGRAM=... -DOUTPUT=... -DTIMEOUT=... -DWORKING_DIRECTORY=... -P test_suites.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# The listing names a suite on a line of its own ("Suite." or, for a typed or
# parameterised suite, "Prefix/Suite/0.  # TypeParam = ..."), then its tests
# indented below it. A suite's cost is its number of tests, so that CTest
# starts the larger suites first before it has timed any.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST suites)
      list(APPEND suites "${suite}")
      set(tests_of_${suite} 0)
    endif()
  elseif(line MATCHES "^  [^ ]" AND suites)
    math(EXPR tests_of_${suite} "${tests_of_${suite}} + 1")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${PROGRAM} lists no test suite")
endif()
set(script "")
foreach(suite IN LISTS suites)
  string(APPEND script
    "add_test([==[${suite}.*]==] \"${PROGRAM}\" [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}.*]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${tests_of_${suite}}"
    " WORKING_DIRECTORY \"${WORKING_DIRECTORY}\")\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
