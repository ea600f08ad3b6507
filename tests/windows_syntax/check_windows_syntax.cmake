# Compiles every product source syntax-only for Windows: each source's own command
# from compile_commands.json (a Windows-only source takes the command of a source of
# its target), with mingw-w64 instead of the Linux compiler, the win32-g++ mkspec
# instead of the Linux one and the definitions a Windows build has. Fails naming each
# source that does not compile, with the compiler's messages.
# Run as: cmake -DBUILD_DIR=... -DCOMPILER=... -DLINUX_MKSPEC=... -DMKSPEC=...
#   [-DNOT_WINDOWS_DEFINITIONS=a|b] -P <this>; TOVRA_WINDOWS_SYNTAX_JOBS caps the
#   compiles run side by side (default: every core).
cmake_minimum_required(VERSION 3.25)
foreach(name IN ITEMS BUILD_DIR COMPILER LINUX_MKSPEC MKSPEC)
  if(NOT ${name})
    message(FATAL_ERROR "${name} is required")
  endif()
endforeach()
set(work ${BUILD_DIR}/windows-syntax)
file(READ ${BUILD_DIR}/compile_commands.json database)
file(STRINGS ${work}/sources.txt entries)

# Source -> command, and target -> one command of it (from its object folder).
string(JSON count LENGTH "${database}")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON file GET "${database}" ${index} file)
  string(JSON command GET "${database}" ${index} command)
  string(SHA1 key "${file}")
  set(command_${key} "${command}")
  if(command MATCHES "CMakeFiles/([^/ ]+)\\.dir/")
    set(target_command_${CMAKE_MATCH_1} "${command}")
    set(target_file_${CMAKE_MATCH_1} "${file}")
  endif()
endforeach()

set(windows_definitions -DUNICODE -D_UNICODE -DWIN32 -DWIN64 -D_WIN64 -DMINGW_HAS_SECURE_API=1)
list(JOIN windows_definitions " " windows_definitions)
string(REPLACE "|" ";" not_windows "${NOT_WINDOWS_DEFINITIONS}")

set(lines)
set(missing)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 kind)
  list(GET fields 1 target)
  list(GET fields 2 source)
  string(SHA1 key "${source}")
  if(kind STREQUAL "built" AND DEFINED command_${key})
    set(command "${command_${key}}")
    set(file "${source}")
  elseif(kind STREQUAL "windows" AND DEFINED target_command_${target})
    set(command "${target_command_${target}}")
    set(file "${target_file_${target}}")
  else()
    list(APPEND missing "${source}")
    continue()
  endif()
  # The compiler, the object and the source are the Linux build's: drop them, keep
  # the definitions, include folders and warning flags between.
  string(FIND "${command}" " " first_space)
  string(SUBSTRING "${command}" ${first_space} -1 command)
  string(REPLACE " -c ${file}" "" command "${command}")
  string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -f(PIC|PIE)" "" command "${command}")
  string(REPLACE "${LINUX_MKSPEC}" "${MKSPEC}" command "${command}")
  foreach(definition IN LISTS not_windows)
    string(REGEX REPLACE " -D${definition}(=[^ ]*)?( |$)" " " command "${command}")
  endforeach()
  set(flags "${windows_definitions} -isystem ${work}/include -isystem ${work}/include-arch")
  string(APPEND lines "if ! out=$(${COMPILER} ${command} ${flags} -fsyntax-only ${source} 2>&1); "
    "then printf '%s\\n%s\\n' '--- ${source}' \"$out\"; exit 1; fi\n")
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "No compile command for these product sources (is the build configured?):\n  ${missing}")
endif()
file(WRITE ${work}/commands.txt "${lines}")

set(jobs "$ENV{TOVRA_WINDOWS_SYNTAX_JOBS}")
if(NOT jobs)
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
list(LENGTH entries total)
execute_process(COMMAND xargs -d "\n" -P ${jobs} -n 1 sh -c "eval \"$1\"" sh
  INPUT_FILE ${work}/commands.txt
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Some of the ${total} product sources do not compile for Windows (see above)")
endif()
message(STATUS "All ${total} product sources compile for Windows")
