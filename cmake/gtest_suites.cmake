# Registers the tests of one GoogleTest program with ctest, one ctest test per suite: the
# program starts once per suite rather than once per test, and a sanitized program takes a
# second or more to start.
#   cmake -D EXE=<program> -D NAME=<target> -D OUT=<file> -D DIR=<working folder>
#         -D TIMEOUT=<seconds per test> -D LABELS=<labels, comma-separated> -P gtest_suites.cmake
# A suite of several tests gets up to four times the limit of one; a suite whose tests are
# all disabled is left out.
execute_process(COMMAND ${EXE} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}): ${errors}")
endif()
# Parameter comments may hold list separators.
string(REPLACE ";" "," listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      if(NOT DEFINED count_${suite})
        set(count_${suite} 0)
        list(APPEND suites "${suite}")
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()
string(REPLACE "," ";" LABELS "${LABELS}")
set(script "")
foreach(suite IN LISTS suites)
  set(n ${count_${suite}})
  if(n GREATER 4)
    set(n 4)
  endif()
  math(EXPR limit "${TIMEOUT} * ${n}")
  string(APPEND script
    "add_test([==[${NAME}.${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${NAME}.${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==]"
    " TIMEOUT ${limit} LABELS [==[${LABELS}]==]"
    " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
endforeach()
file(WRITE "${OUT}" "${script}")
