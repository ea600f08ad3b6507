# Sources are picked up by folder so that a new file needs no CMake edit.
function(tovra_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Every source is compiled as an object of its own: which definition a call reaches is
# the compiler's and the linker's decision alone, never one the build makes by merging
# sources. What the sources of a target all parse (the standard library, Qt, QCoro,
# nlohmann-json, gtest) is parsed once a target instead, as its precompiled header;
# a header only adds declarations every source could include itself.
set(TOVRA_PCH_CORE <algorithm> <functional> <memory> <optional> <stdexcept> <string>
  <utility> <vector> <QByteArray> <QList> <QObject> <QPointer> <QString> <QStringList>)
set(TOVRA_PCH_ASYNC <QCoro/QCoroTask>)
set(TOVRA_PCH_JSON <nlohmann/json.hpp>)
set(TOVRA_PCH_WIDGETS <QWidget> <QLabel> <QPushButton> <QVBoxLayout>)
set(TOVRA_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h>)

# tovra_precompile(<target> <part>...): the target's precompiled header holds the
# named parts (CORE, ASYNC, JSON, WIDGETS, TESTS), each of a library it links.
function(tovra_precompile name)
  set(headers)
  foreach(part IN LISTS ARGN)
    if(NOT DEFINED TOVRA_PCH_${part})
      message(FATAL_ERROR "tovra_precompile: no headers named ${part}")
    endif()
    list(APPEND headers ${TOVRA_PCH_${part}})
  endforeach()
  target_precompile_headers(${name} PRIVATE ${headers})
  # The Windows compile (cmake/TovraWindowsSyntax.cmake) precompiles the same headers.
  set_property(TARGET ${name} PROPERTY TOVRA_PCH_HEADERS ${headers})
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
  target_precompile_headers(${name} REUSE_FROM tovra_test_support)
  target_link_libraries(${name} PRIVATE tovra_test_support tovra_test_main)
  tovra_add_test_suites(${name})
endfunction()

# One ctest test per test suite of a test program, found when ctest starts (see
# cmake/tests/discover_test_suites.cmake): a process per suite instead of one per case.
# The suites named here keep a process for each case: a case of theirs fails after
# another of the suite in the same process (state the reset between cases misses), or
# the suite's cases together need more than one test's limit on a loaded machine
# (the hostile replies: 8 cases of about 21 CPU-seconds each under the sanitizers).
set(TOVRA_TEST_SUITES_PER_CASE AppInHostWindow Asked/VpnServiceHostileReplyTest)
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
