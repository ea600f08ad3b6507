# Proves that .ci/run runs the suite as CI whatever the runner exports: with CI
# unset or empty, scripts/test must still see it set (warnings as errors and the
# sanitized second half hang on it), and a value the runner gives is kept.
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -P <this>
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT WORK_DIR)
  message(FATAL_ERROR "SOURCE_DIR and WORK_DIR are required")
endif()
find_program(ENV_PROGRAM env REQUIRED)

# A copy of .ci/run beside a scripts/test that only says what it was given.
file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${SOURCE_DIR}/.ci/run DESTINATION ${WORK_DIR}/.ci)
file(WRITE ${WORK_DIR}/scripts/test "printf 'CI=<%s>' \"\${CI-unset}\"\n")

# how the runner starts it | what scripts/test must see
set(cases
  "-u,CI|CI=<true>"
  "CI=|CI=<true>"
  "CI=1|CI=<1>")
set(failures)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 how)
  list(GET parts 1 expected)
  string(REPLACE "," ";" how "${how}")
  execute_process(COMMAND ${ENV_PROGRAM} ${how} bash ${WORK_DIR}/.ci/run
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out STREQUAL expected)
    list(JOIN how " " shown)
    list(APPEND failures "env ${shown}: scripts/test saw '${out}' (exit ${result}, ${err}), expected '${expected}'")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR ".ci/run does not run the suite as CI:\n  ${text}")
endif()
message(STATUS ".ci/run: scripts/test runs as CI however the runner starts it")
