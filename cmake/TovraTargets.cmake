# Sources are picked up by folder so that a new file needs no CMake edit.
function(tovra_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/TovraUnityGroups.cmake)

set(TOVRA_UNITY_BATCH 8 CACHE STRING "Sources of one target compiled together in one unit")

# The sources of a target share most of what they instantiate (Qt, QCoro,
# nlohmann-json, gtest): compiled a few at a time, that work is done once, which
# about halves the target's compile. Two sources that define one name at their top
# level never share a unit: with the same parameters they would fail to compile, with
# others one would silently overload the other (see cmake/TovraUnityGroups.cmake).
# (A type in an unnamed namespace of an included source is no header's fault: GCC's
# warning for it is meant for headers.)
# ALONE: sources compiled apart all the same (a module that takes objects from the
# target's archive one at a time takes only what it needs).
function(tovra_compile_together name)
  cmake_parse_arguments(PARSE_ARGV 1 together "" "" "ALONE")
  get_target_property(sources ${name} SOURCES)
  get_target_property(source_dir ${name} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/ REGEX "^[^/$]")
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  # Generated sources (resources, meta-object code) are compiled alone.
  foreach(source IN LISTS sources)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${source} NORMALIZE generated)
    if(generated)
      list(REMOVE_ITEM sources ${source})
    endif()
  endforeach()
  if(together_ALONE)
    list(REMOVE_ITEM sources ${together_ALONE})
    set_source_files_properties(${together_ALONE} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  tovra_project_header_names(header_names)
  tovra_unity_groups(groups ${TOVRA_UNITY_BATCH} "${header_names}" ${sources})
  foreach(entry IN LISTS groups)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 source)
    list(GET entry 1 group)
    if(group STREQUAL "alone")
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES UNITY_GROUP ${name}_${group})
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
endfunction()

# The names the project's headers declare, read once a configure.
function(tovra_project_header_names out)
  get_property(read GLOBAL PROPERTY TOVRA_HEADER_NAMES_READ)
  if(NOT read)
    file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/engine/*.h
      ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/runner/*.h ${PROJECT_SOURCE_DIR}/tests/*.h)
    tovra_header_names(names ${headers})
    set_property(GLOBAL PROPERTY TOVRA_HEADER_NAMES "${names}")
    set_property(GLOBAL PROPERTY TOVRA_HEADER_NAMES_READ TRUE)
  endif()
  get_property(names GLOBAL PROPERTY TOVRA_HEADER_NAMES)
  set(${out} "${names}" PARENT_SCOPE)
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
