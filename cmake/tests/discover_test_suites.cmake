# Read by ctest before it runs anything (the directory's TEST_INCLUDE_FILES): lists
# the cases of a test program and adds one ctest test per test suite, which runs
# the suite's cases in one process (each case still starts from a reset process-wide
# state: tests/support/test_main.cpp). On a failure ctest's --output-on-failure shows
# the program's output, which names each failed case. The list is read again only
# when the program (or this script) is newer than it.
# Set before the include: TOVRA_SUITES_PROGRAM, TOVRA_SUITES_LIST (the file written),
# TOVRA_SUITES_TARGET, TOVRA_SUITES_WORKING_DIR, TOVRA_SUITES_ENVIRONMENT and
# TOVRA_SUITES_PER_CASE (the suites whose cases each need a process of their own).
if(NOT EXISTS "${TOVRA_SUITES_PROGRAM}")
  # As gtest_discover_tests does: a test that fails, so that the missing program shows.
  add_test("${TOVRA_SUITES_TARGET}_NOT_BUILT" "${TOVRA_SUITES_PROGRAM}")
  return()
endif()
if(NOT EXISTS "${TOVRA_SUITES_LIST}" OR "${TOVRA_SUITES_PROGRAM}" IS_NEWER_THAN "${TOVRA_SUITES_LIST}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${TOVRA_SUITES_LIST}")
  set(ENV{QT_QPA_PLATFORM} offscreen)
  execute_process(COMMAND "${TOVRA_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${TOVRA_SUITES_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TOVRA_SUITES_PROGRAM} failed (${status}):\n${output}\n${errors}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      set(cases_${suite} 0)
    elseif(suite AND line MATCHES "^  ([^ ]+)( *#.*)?$")
      set(case "${CMAKE_MATCH_1}")
      # Disabled cases run only where a test starts them as children.
      if(NOT suite MATCHES "^DISABLED_" AND NOT case MATCHES "^DISABLED_")
        if(cases_${suite} EQUAL 0)
          list(APPEND suites "${suite}")
        endif()
        math(EXPR cases_${suite} "${cases_${suite}} + 1")
        list(APPEND case_names_${suite} "${case}")
      endif()
    endif()
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "${TOVRA_SUITES_PROGRAM} lists no tests:\n${output}")
  endif()
  set(content)
  foreach(suite IN LISTS suites)
    # ctest's default time-out (CI: 300 s) was for one case; a suite gets a minute
    # more for each further case, up to 30 minutes.
    math(EXPR timeout "300 + 60 * (${cases_${suite}} - 1)")
    if(timeout GREATER 1800)
      set(timeout 1800)
    endif()
    set(tests)
    list(FIND TOVRA_SUITES_PER_CASE "${suite}" per_case)
    if(NOT per_case EQUAL -1)
      # A suite whose cases need a process each keeps one ctest test a case.
      foreach(case IN LISTS case_names_${suite})
        list(APPEND tests "${suite}.${case}|${suite}.${case}|300")
      endforeach()
    else()
      list(APPEND tests "${suite}|${suite}.*|${timeout}")
    endif()
    foreach(test IN LISTS tests)
      string(REPLACE "|" ";" test "${test}")
      list(GET test 0 name)
      list(GET test 1 filter)
      list(GET test 2 seconds)
      string(APPEND content
        "add_test([==[${name}]==] [==[${TOVRA_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TOVRA_SUITES_WORKING_DIR}]==]"
        " ENVIRONMENT [==[${TOVRA_SUITES_ENVIRONMENT}]==] TIMEOUT ${seconds}"
        " LABELS [==[${TOVRA_SUITES_TARGET}]==])\n")
    endforeach()
  endforeach()
  file(WRITE "${TOVRA_SUITES_LIST}" "${content}")
endif()
include("${TOVRA_SUITES_LIST}")
