# Proves that no compile the cache keys on names a path of the checkout or the build
# folder where ccache cannot make it relative: ccache (CCACHE_BASEDIR, set by the
# build's launcher) rewrites paths below the checkout that stand as an argument of
# their own or behind -I, -isystem and -iquote, and leaves -fdebug-prefix-map out of
# the hash; a path inside a definition (-DX="<checkout>/...") or another option is
# hashed as it is, so every such compile misses the cache in a clone at another path.
# Every compile goes through the launcher: the object rules' DEFINES, INCLUDES and
# FLAGS, and each custom command that starts ccache (the Windows compile, the fuzz
# targets, the Windows checks).
# Run as: cmake -DBUILD_NINJA=<build>/build.ninja -DSOURCE_DIR=... -DBINARY_DIR=... -P <this>
#     or: cmake -DSELF_TEST=1 -P <this>   (the rule's own cases)
cmake_minimum_required(VERSION 3.25)

# The tokens of `line` that name `dir` where ccache cannot rewrite it, into `out`.
function(unrewritable_paths line dir out)
  set(found)
  string(REPLACE "$ " "@blank@" line "${line}") # ninja's escaped blank
  string(REPLACE " " ";" tokens "${line}")
  foreach(token IN LISTS tokens)
    string(FIND "${token}" "${dir}" at)
    if(at EQUAL -1)
      continue()
    endif()
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" bare "${token}")
    # (CCACHE_BASEDIR= is the launcher's setting, not an argument of the compile)
    if(bare MATCHES "^(-I|-isystem|-iquote)?${dir_regex}(/|$)" OR bare MATCHES "^(-fdebug-prefix-map|CCACHE_BASEDIR)=")
      continue()
    endif()
    string(REPLACE "@blank@" " " token "${token}")
    list(APPEND found "${token}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(set_dir_regex dir)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" escaped "${dir}")
  set(dir_regex "${escaped}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  set(dir /work/clone)
  set_dir_regex(${dir})
  # line | the tokens found, comma-separated ("" for none)
  set(cases
    "  DEFINES = -DQT_CORE_LIB -DTOVRA_SOURCE_DIR=\\\"/work/clone\\\"|-DTOVRA_SOURCE_DIR=\\\"/work/clone\\\""
    "  DEFINES = -DQT_TESTCASE_BUILDDIR=\\\"/work/clone/build/tests\\\"|-DQT_TESTCASE_BUILDDIR=\\\"/work/clone/build/tests\\\""
    "  FLAGS = -O2 -fdebug-prefix-map=/work/clone=. -include /work/clone/build/x/cmake_pch.hxx|"
    "  INCLUDES = -I/work/clone -I/work/clone/src -isystem /usr/include/qt6|"
    "  COMMAND = ccache g++ -isystem /work/clone/build/win/include -MF /work/clone/build/a.d -c /work/clone/src/a.cpp|"
    "  COMMAND = ccache clang++ -fprofile-list=/work/clone/list.txt -c a.cpp|-fprofile-list=/work/clone/list.txt"
    "  COMMAND = ccache g++ -I/work/cloned/src -c a.cpp|-I/work/cloned/src")
  set(failures)
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 line)
    list(LENGTH parts count)
    set(expected)
    if(count GREATER 1)
      list(GET parts 1 expected)
      string(REPLACE "," ";" expected "${expected}")
    endif()
    unrewritable_paths("${line}" "${dir}" found)
    if(NOT "${found}" STREQUAL "${expected}")
      list(APPEND failures "'${line}': found '${found}', expected '${expected}'")
    endif()
  endforeach()
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "the relocatable-compile rule misjudges:\n  ${text}")
  endif()
  message(STATUS "the relocatable-compile rule judges its cases")
  return()
endif()

if(NOT BUILD_NINJA OR NOT SOURCE_DIR OR NOT BINARY_DIR)
  message(FATAL_ERROR "BUILD_NINJA, SOURCE_DIR and BINARY_DIR are required")
endif()
file(STRINGS ${BUILD_NINJA} lines REGEX "^  (DEFINES|INCLUDES|FLAGS|COMMAND) = ")
set(failures)
set(compiles 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^  COMMAND = " AND NOT line MATCHES "ccache")
    continue() # not a compile the cache keys on
  endif()
  math(EXPR compiles "${compiles} + 1")
  foreach(dir IN ITEMS ${BINARY_DIR} ${SOURCE_DIR})
    set_dir_regex(${dir})
    unrewritable_paths("${line}" "${dir}" found)
    foreach(token IN LISTS found)
      if(NOT token IN_LIST failures)
        list(APPEND failures "${token}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(compiles LESS 100)
  message(FATAL_ERROR "found only ${compiles} compile lines in ${BUILD_NINJA}: the scan missed them")
endif()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "compiles name the checkout's or the build folder's path where the cache keys on it "
    "(a clone at another path misses the cache for each):\n  ${text}")
endif()
message(STATUS "${compiles} compile lines name no path of the checkout the cache keys on")
