# Every source of the product's targets is also compiled for Windows (mingw-w64
# against the Qt headers with the win32-g++ mkspec), so that the _WIN32 branches are
# checked without a Windows build. Each source is one edge of the build with its own
# depfile: it runs beside the other compiles, again only when its text, a header it
# reads or its flags change, and a compile error fails the build. Each is a
# syntax-only run (templates are still instantiated; only code generation is left
# out, half of an -O0 compile), kept by ccache like an object, with a stamp for the
# build to order on.
# The sources come from the targets defined under the product's folders; a target
# names the Windows-only sources a Linux build leaves out in TOVRA_WINDOWS_SOURCES,
# and those only the Linux build has in TOVRA_NOT_WINDOWS_SOURCES. Definitions a
# Linux build adds that a Windows build does not have are in the global property
# TOVRA_NOT_WINDOWS_DEFINITIONS. Each source gets its target's definitions, include
# folders and options (with the source's own definitions), as its Linux compile does.
# The layer check reads what each compile read from its depfile: `sources.txt` in the
# work folder names the folder the compiles run in and every source compiled, and
# `header_scan.txt` the compiler and flags it reads each of our headers on its own with.

function(tovra_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tovra_collect_targets(${sub} found)
    list(APPEND targets ${found})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tovra_regex_escape text out)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The object the Linux build compiles `source` of `target` to: ordering on it makes
# sure whatever that compile needs generated (moc headers, configured headers) is there.
function(tovra_linux_object target source out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE relative)
  string(REPLACE "../" "__/" relative "${relative}")
  set(${out} ${binary_dir}/CMakeFiles/${target}.dir/${relative}${CMAKE_CXX_OUTPUT_EXTENSION} PARENT_SCOPE)
endfunction()

function(tovra_add_windows_syntax_check)
  find_program(TOVRA_MINGW_SYNTAX_CXX x86_64-w64-mingw32-g++-posix)
  # The Linux mkspec folder among Qt's own include folders, and win32-g++ beside it.
  get_target_property(qt_dirs Qt6::Platform INTERFACE_INCLUDE_DIRECTORIES)
  list(FILTER qt_dirs INCLUDE REGEX "/mkspecs/[^/]+$")
  list(GET qt_dirs 0 linux_mkspec)
  cmake_path(GET linux_mkspec PARENT_PATH mkspecs)
  set(mkspec ${mkspecs}/win32-g++)
  set(work ${CMAKE_BINARY_DIR}/windows-syntax)
  file(REMOVE ${work}/sources.txt)
  if(NOT TOVRA_MINGW_SYNTAX_CXX OR TOVRA_SANITIZE OR NOT EXISTS ${mkspec}/qplatformdefs.h)
    return()
  endif()

  # The headers outside Qt that the product includes from /usr/include, without
  # the rest of that folder (the Linux C library must stay out of a mingw compile).
  file(MAKE_DIRECTORY ${work}/include ${work}/include-arch)
  foreach(name IN ITEMS nlohmann openssl qt6keychain)
    file(CREATE_LINK /usr/include/${name} ${work}/include/${name} SYMBOLIC)
  endforeach()
  file(CREATE_LINK /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openssl ${work}/include-arch/openssl SYMBOLIC)

  # The Linux build's flags, then what a Windows build has instead.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(base_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  set(standard ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION})
  set(windows_flags -DUNICODE -D_UNICODE -DWIN32 -DWIN64 -D_WIN64 -DMINGW_HAS_SECURE_API=1
    -isystem ${mkspec} -isystem ${work}/include -isystem ${work}/include-arch)
  get_property(not_windows_definitions GLOBAL PROPERTY TOVRA_NOT_WINDOWS_DEFINITIONS)
  list(TRANSFORM not_windows_definitions APPEND "(=.*)?")
  list(JOIN not_windows_definitions "|" not_windows_regex)
  # Our own folders are searched as -I, everything else as a system folder: the
  # split the Linux compile makes between the project and imported targets.
  tovra_regex_escape("${PROJECT_SOURCE_DIR}" source_regex)
  tovra_regex_escape("${PROJECT_BINARY_DIR}" binary_regex)
  set(own_regex "^(${source_regex}|${binary_regex})(/|$)")
  # The compiler's own folders (/usr/include) stay out, as in the Linux command.
  set(implicit_regex)
  foreach(implicit IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    tovra_regex_escape("${implicit}" implicit)
    list(APPEND implicit_regex "${implicit}")
  endforeach()
  tovra_regex_escape("${linux_mkspec}" linux_mkspec_regex)
  list(APPEND implicit_regex "${linux_mkspec_regex}")
  list(JOIN implicit_regex "|" implicit_regex)
  set(launcher)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()

  set(stamps)
  set(compiled "folder=${CMAKE_CURRENT_BINARY_DIR}\n")
  set(count 0)
  foreach(dir IN ITEMS engine platform src runner)
    tovra_collect_targets(${PROJECT_SOURCE_DIR}/${dir} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(target_dir ${target} SOURCE_DIR)
      get_target_property(binary_dir ${target} BINARY_DIR)
      get_target_property(sources ${target} SOURCES)
      get_target_property(windows_only ${target} TOVRA_WINDOWS_SOURCES)
      get_target_property(not_windows ${target} TOVRA_NOT_WINDOWS_SOURCES)
      get_target_property(automoc ${target} AUTOMOC)

      set(definitions "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
      if(not_windows_regex)
        set(definitions "$<FILTER:${definitions},EXCLUDE,^(${not_windows_regex})$>")
      endif()
      set(includes "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>>")
      set(own_includes "$<FILTER:${includes},INCLUDE,${own_regex}>")
      # Qt's Linux mkspec gives way to win32-g++ (in windows_flags).
      set(system_includes "$<FILTER:$<FILTER:${includes},EXCLUDE,${own_regex}>,EXCLUDE,^(${implicit_regex})/?$>")
      set(target_flags
        "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},$<SEMICOLON>-D>>"
        "$<$<BOOL:${own_includes}>:-I$<JOIN:${own_includes},$<SEMICOLON>-I>>"
        "$<$<BOOL:${system_includes}>:-isystem$<SEMICOLON>$<JOIN:${system_includes},$<SEMICOLON>-isystem$<SEMICOLON>>>"
        ${base_flags}
        "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>"
        ${standard})
      if(automoc)
        list(PREPEND target_flags -I${binary_dir}/${target}_autogen/include)
      endif()
      # The layer check reads each of our headers on its own as well: with the flags
      # of the library that holds the lower layer and the screens, one a line.
      if(target STREQUAL "tovra_app_lib")
        set(scan_flags
          "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},\n-D>>"
          "$<$<BOOL:${own_includes}>:-I$<JOIN:${own_includes},\n-I>>"
          "$<$<BOOL:${system_includes}>:-isystem\n$<JOIN:${system_includes},\n-isystem\n>>"
          ${base_flags} ${standard} ${windows_flags})
        list(JOIN scan_flags "\n" scan_text)
        file(GENERATE OUTPUT ${work}/header_scan.txt CONTENT "${TOVRA_MINGW_SYNTAX_CXX}\n${scan_text}\n"
          TARGET ${target})
        set(header_scan_written TRUE)
      endif()

      # The system headers the target's Linux compile precompiles are precompiled
      # once for the target here too, with its Windows flags, and each source
      # includes them first as its Linux compile does. -Winvalid-pch makes a header
      # that does not fit a source's flags a warning (an error under -Werror)
      # rather than a silent parse of the text. Only system headers are in it, so
      # each source's depfile still names every header of ours it reads.
      get_target_property(pch_headers ${target} TOVRA_PCH_HEADERS)
      set(pch_flags)
      set(pch_output)
      if(pch_headers)
        set(pch_header ${work}/pch/${target}.h)
        set(pch_output ${pch_header}.gch)
        list(TRANSFORM pch_headers PREPEND "#include ")
        list(JOIN pch_headers "\n" pch_text)
        file(CONFIGURE OUTPUT ${pch_header} CONTENT "${pch_text}\n" @ONLY)
        cmake_path(RELATIVE_PATH pch_output BASE_DIRECTORY ${CMAKE_BINARY_DIR} OUTPUT_VARIABLE pch_relative)
        add_custom_command(OUTPUT ${pch_output}
          COMMAND ${launcher} ${TOVRA_MINGW_SYNTAX_CXX} ${target_flags} ${windows_flags}
            -MD -MF ${pch_output}.d -MT ${pch_output} -x c++-header ${pch_header} -o ${pch_output}
          DEPENDS ${pch_header}
          DEPFILE ${pch_output}.d
          COMMAND_EXPAND_LISTS
          COMMENT "Precompiling ${pch_relative} for Windows"
          VERBATIM)
        set(pch_flags -Winvalid-pch -include ${pch_header})
      endif()

      # Built sources order on their own Linux object; Windows-only ones on the
      # first built source of their target.
      set(first_built)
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
          if(kind STREQUAL "built")
            tovra_linux_object(${target} ${source} order)
            if(NOT first_built)
              set(first_built ${order})
            endif()
          elseif(first_built)
            set(order ${first_built})
          else()
            message(FATAL_ERROR "The Windows compile of ${source} needs a built source in ${target}")
          endif()
          get_source_file_property(source_definitions ${source} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
          set(source_flags)
          if(source_definitions)
            list(TRANSFORM source_definitions PREPEND -D OUTPUT_VARIABLE source_flags)
          endif()
          cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
          set(stamp ${work}/checked/${relative}.stamp)
          cmake_path(GET stamp PARENT_PATH stamp_dir)
          file(MAKE_DIRECTORY ${stamp_dir})
          add_custom_command(OUTPUT ${stamp}
            COMMAND ${launcher} ${TOVRA_MINGW_SYNTAX_CXX} ${target_flags} ${source_flags} ${windows_flags}
              ${pch_flags} -MD -MF ${stamp}.d -MT ${stamp} -fsyntax-only ${source}
            COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
            DEPENDS ${source} ${order} ${pch_output}
            DEPFILE ${stamp}.d
            COMMAND_EXPAND_LISTS
            COMMENT "Compiling ${relative} for Windows"
            VERBATIM)
          list(APPEND stamps ${stamp})
          string(APPEND compiled "source=${relative}\n")
          math(EXPR count "${count} + 1")
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  if(NOT stamps)
    message(FATAL_ERROR "The Windows compile found no product sources")
  endif()
  if(NOT header_scan_written)
    message(FATAL_ERROR "The Windows compile found no tovra_app_lib for the flags of its headers")
  endif()
  file(WRITE ${work}/sources.txt "${compiled}")
  add_custom_target(tovra_windows_compile ALL DEPENDS ${stamps})
endfunction()
