# Sources are picked up by folder so that a new file needs no CMake edit.
function(tovra_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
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
  target_link_libraries(${name} PRIVATE tovra_test_support tovra_test_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()
