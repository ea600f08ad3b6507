# Sources are picked up by folder so that a new file needs no CMake edit.
function(tovra_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

set(TOVRA_TEST_UNITY_BATCH 8 CACHE STRING "Test sources compiled together in one unit of a test program")

# The sources of a test target share most of what they instantiate (gtest, Qt,
# QCoro, nlohmann-json): compiled a few at a time, that work is done once, which
# more than halves the target's compile. Two helpers of one name in two of its
# sources then meet: with the same parameters they fail to compile, with others one
# silently overloads the other. So a function a source of the target defines at the
# top level has a name no other source of the target uses (gtest's PrintTo is meant
# to be overloaded; a Windows-only test has its own main).
# (A type in an unnamed namespace of an included source is no header's fault: GCC's
# warning for it is meant for headers.)
function(tovra_compile_together name)
  get_target_property(sources ${name} SOURCES)
  get_target_property(source_dir ${name} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/ REGEX "^[^/]")
  tovra_check_own_helper_names(${name} ${sources})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOVRA_TEST_UNITY_BATCH})
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
endfunction()

function(tovra_check_own_helper_names name)
  foreach(source IN LISTS ARGN)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    file(STRINGS ${source} lines REGEX "^[A-Za-z_][^;=(){}\",]*[ *&][A-Za-z_][A-Za-z0-9_]*\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^(return|else|case|using|namespace|template|typedef)[^A-Za-z0-9_]")
        continue()
      endif()
      string(REGEX MATCH "^[A-Za-z_][^;=(){}\",]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(" found "${line}")
      set(helper ${CMAKE_MATCH_1})
      if(helper STREQUAL "" OR helper MATCHES "^(PrintTo|main)$")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${helper}" key)
      if(DEFINED _helper_${key} AND NOT _helper_${key} STREQUAL source)
        message(FATAL_ERROR "${name}: ${helper}() is defined in ${_helper_${key}} and in ${source}; "
          "its sources are compiled together, so give one of them a name of its own")
      endif()
      set(_helper_${key} ${source})
    endforeach()
  endforeach()
endfunction()

# One test executable per area: every .cpp below `dir`, except below the folders
# named after EXCLUDE (relative to `dir`), which are areas of their own.
function(tovra_add_test_area name dir)
  cmake_parse_arguments(PARSE_ARGV 2 area "" "" "EXCLUDE")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  foreach(excluded IN LISTS area_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${dir}/${excluded}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  tovra_compile_together(${name})
  target_link_libraries(${name} PRIVATE tovra_test_support tovra_test_main)
  tovra_add_test_suites(${name})
endfunction()

# One ctest test per test suite of a test program, found when ctest starts (see
# cmake/tests/discover_test_suites.cmake): a process per suite instead of one per case.
# The suites named here keep a process for each case: a case of theirs fails after
# another of the suite in the same process (state the reset between cases misses).
set(TOVRA_TEST_SUITES_PER_CASE AppInHostWindow)
function(tovra_add_test_suites name)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(TOVRA_SUITES_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(TOVRA_SUITES_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(TOVRA_SUITES_TARGET [==[${name}]==])
set(TOVRA_SUITES_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TOVRA_SUITES_ENVIRONMENT [==[QT_QPA_PLATFORM=offscreen]==])
set(TOVRA_SUITES_PER_CASE [==[${TOVRA_TEST_SUITES_PER_CASE}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/tests/discover_test_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
