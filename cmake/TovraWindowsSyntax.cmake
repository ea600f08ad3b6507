# Every source of the product's targets is compiled syntax-only for Windows (mingw-w64
# against the Qt headers with the win32-g++ mkspec), so that the _WIN32 branches are
# checked without a Windows build. The sources come from the targets defined under
# the product's folders; a target names the Windows-only sources a Linux build leaves
# out in TOVRA_WINDOWS_SOURCES, and those only the Linux build has in
# TOVRA_NOT_WINDOWS_SOURCES. Definitions a Linux build adds that a Windows build does
# not have are in the global property TOVRA_NOT_WINDOWS_DEFINITIONS.

function(tovra_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tovra_collect_targets(${sub} found)
    list(APPEND targets ${found})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tovra_add_windows_syntax_check)
  find_program(TOVRA_MINGW_SYNTAX_CXX x86_64-w64-mingw32-g++-posix)
  # The Linux mkspec folder among Qt's own include folders, and win32-g++ beside it.
  get_target_property(qt_dirs Qt6::Platform INTERFACE_INCLUDE_DIRECTORIES)
  list(FILTER qt_dirs INCLUDE REGEX "/mkspecs/[^/]+$")
  list(GET qt_dirs 0 linux_mkspec)
  cmake_path(GET linux_mkspec PARENT_PATH mkspecs)
  set(mkspec ${mkspecs}/win32-g++)
  if(NOT TOVRA_MINGW_SYNTAX_CXX OR TOVRA_SANITIZE OR NOT EXISTS ${mkspec}/qplatformdefs.h)
    return()
  endif()
  set(lines)
  foreach(dir IN ITEMS engine platform src runner)
    tovra_collect_targets(${PROJECT_SOURCE_DIR}/${dir} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(target_dir ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      get_target_property(windows_only ${target} TOVRA_WINDOWS_SOURCES)
      get_target_property(not_windows ${target} TOVRA_NOT_WINDOWS_SOURCES)
      foreach(kind IN ITEMS built windows)
        set(list_var sources)
        if(kind STREQUAL "windows")
          set(list_var windows_only)
        endif()
        if(NOT ${list_var})
          continue()
        endif()
        foreach(source IN LISTS ${list_var})
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE)
          # Our own sources only: not what the build generates (resources, moc).
          cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" in_tree)
          cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${source}" generated)
          if(NOT source MATCHES "\\.cpp$" OR NOT in_tree OR generated
             OR (not_windows AND source IN_LIST not_windows))
            continue()
          endif()
          list(APPEND lines "${kind}|${target}|${source}")
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  if(NOT lines)
    message(FATAL_ERROR "The Windows syntax check found no product sources")
  endif()
  list(JOIN lines "\n" content)
  set(work ${CMAKE_BINARY_DIR}/windows-syntax)
  file(WRITE ${work}/sources.txt "${content}\n")

  # The headers outside Qt that the product includes from /usr/include, without
  # the rest of that folder (the Linux C library must stay out of a mingw compile).
  file(MAKE_DIRECTORY ${work}/include ${work}/include-arch)
  foreach(name IN ITEMS nlohmann openssl qt6keychain)
    file(CREATE_LINK /usr/include/${name} ${work}/include/${name} SYMBOLIC)
  endforeach()
  file(CREATE_LINK /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openssl ${work}/include-arch/openssl SYMBOLIC)

  get_property(not_windows_definitions GLOBAL PROPERTY TOVRA_NOT_WINDOWS_DEFINITIONS)
  list(JOIN not_windows_definitions "|" not_windows_definitions)
  add_test(NAME product_sources_compile_for_windows
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DCOMPILER=${TOVRA_MINGW_SYNTAX_CXX}
      -DLINUX_MKSPEC=${linux_mkspec} -DMKSPEC=${mkspec} "-DNOT_WINDOWS_DEFINITIONS=${not_windows_definitions}"
      -P ${PROJECT_SOURCE_DIR}/tests/windows_syntax/check_windows_syntax.cmake)
  # It runs its compiles side by side; ctest counts it as that many.
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  set_tests_properties(product_sources_compile_for_windows PROPERTIES TIMEOUT 1200 PROCESSORS ${cores})
endfunction()
