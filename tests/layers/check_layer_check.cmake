# Proves the layer check on small trees of its own: a clean tree passes, and each
# planted fault fails it with its own report. Run as:
# cmake -DCHECK=<check_layer_includes.cmake> -DWORK_DIR=... -DQT_INCLUDE_DIRS=a|b|c -DCOMPILER=<c++>
#   [-DWINDOWS_COMPILER=<mingw-w64 c++>] -P <this>
cmake_minimum_required(VERSION 3.25)

# One tree's check, run side by side with others: what it said goes to a file. A
# tree judged as the Windows compile reads it is first compiled for Windows as the
# build does it (one syntax-only compile a source with its depfile, run from the
# build folder with the paths relative to it, as ccache leaves them).
if(CASE_ROOT)
  set(windows_arguments)
  if(EXISTS ${CASE_ROOT}/windows)
    file(READ ${CASE_ROOT}/windows drop)
    set(build ${CASE_ROOT}/build)
    set(work ${build}/windows-syntax)
    file(GLOB_RECURSE sources RELATIVE ${CASE_ROOT} ${CASE_ROOT}/src/*.cpp)
    set(compiled "folder=${build}\n")
    foreach(relative IN LISTS sources)
      set(stamp ${work}/checked/${relative}.stamp)
      get_filename_component(stamp_dir ${stamp} DIRECTORY)
      file(MAKE_DIRECTORY ${stamp_dir})
      execute_process(
        COMMAND ${WINDOWS_COMPILER} -x c++ -std=c++20 -I../src -I.. -MD -MF ${stamp}.d -MT ${stamp}
                -fsyntax-only ../${relative}
        WORKING_DIRECTORY ${build} RESULT_VARIABLE compiled_result ERROR_VARIABLE compile_err)
      if(NOT compiled_result EQUAL 0)
        file(WRITE ${CASE_ROOT}/result "the Windows compile failed")
        file(WRITE ${CASE_ROOT}/said "${compile_err}")
        return()
      endif()
      file(TOUCH ${stamp})
      string(APPEND compiled "source=${relative}\n")
    endforeach()
    file(WRITE ${work}/sources.txt "${compiled}")
    file(WRITE ${work}/header_scan.txt "${WINDOWS_COMPILER}\n-std=c++20\n-I../src\n-I..\n")
    # Taken away, or left from before its source changed.
    if(drop MATCHES "^older (.*)$")
      execute_process(COMMAND touch -d "2000-01-01 00:00:00" ${work}/checked/src/${CMAKE_MATCH_1}.stamp)
    elseif(drop)
      file(REMOVE ${work}/checked/src/${drop}.stamp.d)
    endif()
    set(windows_arguments -DWINDOWS_READS=${work} -DBINARY_DIR=${build})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CASE_ROOT} "-DQT_INCLUDE_DIRS=${QT_INCLUDE_DIRS}" -DCOMPILER=${COMPILER} -DCOMPILER_ID=${COMPILER_ID}
            -DWORK_DIR=${CASE_ROOT}/scan ${windows_arguments} -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(WRITE ${CASE_ROOT}/result "${result}")
  file(WRITE ${CASE_ROOT}/said "${out}${err}")
  return()
endif()

if(NOT CHECK OR NOT WORK_DIR OR NOT QT_INCLUDE_DIRS OR NOT COMPILER)
  message(FATAL_ERROR "CHECK, WORK_DIR, QT_INCLUDE_DIRS and COMPILER are required")
endif()

# A small tree that keeps every rule: file, then the headers it includes ("-" for none).
set(clean_tree
  "core/api/client.h|-"
  "core/storage/store.h|core/api/client.h"
  "core/vpn/controller.h|core/api/client.h core/storage/store.h app/app_strings.h"
  "core/vpn/runtime/engine.h|core/vpn/controller.h"
  "app/app_strings.h|app/app_language.h"
  "app/app_strings.cpp|app/app_strings.h app/app_translation_table.h"
  "features/settings/data/state.h|core/vpn/controller.h app/app_strings.h"
  "features/home/data/home_state.h|features/settings/data/state.h core/vpn/controller.h"
  "features/home/presentation/home_screen.h|features/servers/presentation/servers_screen.h"
  "features/servers/data/repository.h|core/api/client.h"
  "shared/widgets/banner.h|core/vpn/controller.h app/app_strings.h")

# name | what is planted (file=headers, comma between files) | what the check must say ("" passes)
set(cases
  "a clean tree passes||"
  "core includes feature data|core/vpn/controller.cpp=features/servers/data/repository.h|core includes a feature.*src/core/vpn/controller.cpp: \"features/servers/data/repository.h\""
  "the texts include the settings|app/app_strings.cpp=app/app_strings.h features/settings/data/state.h|core includes a feature.*src/app/app_strings.cpp: \"features/settings/data/state.h\""
  "shared includes a screen of a feature|shared/widgets/banner.cpp=features/settings/presentation/updates_screen.h|shared includes a feature.*src/shared/widgets/banner.cpp: \"features/settings/presentation/updates_screen.h\""
  "a feature includes one the list does not name|features/servers/data/repository.cpp=features/home/data/home_state.h|allow list does not name.*\\(servers -> home\\)"
  "feature data includes a screen|features/servers/data/repository.cpp=features/servers/presentation/servers_screen.h|includes headers above it.*src/features/servers/data/repository.cpp: \"features/servers/presentation/servers_screen.h\""
  "core includes feature data in angle brackets|core/vpn/controller.cpp=<features/servers/data/repository.h>|core includes a feature.*src/core/vpn/controller.cpp: <features/servers/data/repository.h>"
  "core includes feature data from the project's root|core/vpn/controller.cpp=<src/features/servers/data/repository.h>|core includes a feature.*src/core/vpn/controller.cpp: <src/features/servers/data/repository.h>"
  "feature data includes a screen from the project's root|features/servers/data/repository.cpp=src/features/servers/presentation/servers_screen.h|includes headers above it.*src/features/servers/data/repository.cpp: \"src/features/servers/presentation/servers_screen.h\""
  "feature data includes a screen in angle brackets|features/servers/data/repository.cpp=<features/servers/presentation/servers_screen.h>|includes headers above it.*src/features/servers/data/repository.cpp: <features/servers/presentation/servers_screen.h>"
  "the lower layer includes a widget|core/api/client.cpp=<QtWidgets/QWidget>|includes headers above it.*src/core/api/client.cpp: <QtWidgets/QWidget>"
  "two core folders include each other|core/api/client.cpp=core/storage/store.h|include each other in a circle:.*core/api -> core/storage -> core/api"
  "a circle through three folders and the texts|core/api/client.cpp=app/app_strings.h,app/app_strings.cpp=core/storage/store.h|include each other in a circle:.*app -> core/storage"
  "a circle between feature data and core|core/storage/store.cpp=core/api/client.h features/home/data/home_state.h|core includes a feature.*include each other in a circle:.*core/storage -> features/home/data")

# Includes that the lines as written hide but the compiler reads (and CI's compile
# accepts): name | file | its whole text | what the check must say.
set(compiler_reads "\\(as the compiler reads it\\)")
set(core_reads_repository "core includes a feature.*src/core/vpn/controller.cpp: features/servers/data/repository.h ${compiler_reads}")
set(written_cases
  "a path through core's folder and back out|core/vpn/controller.cpp|#include <core/../features/servers/data/repository.h>\n|${core_reads_repository}"
  "a quoted path through core's folder|core/vpn/controller.cpp|#include \"core/../features/servers/data/repository.h\"\n|${core_reads_repository}"
  "a path from the current folder|core/vpn/controller.cpp|#include <./features/servers/data/repository.h>\n|${core_reads_repository}"
  "a comment inside the directive|core/vpn/controller.cpp|#include /* x */ <features/servers/data/repository.h>\n|${core_reads_repository}"
  "a comment across lines inside the directive|core/vpn/controller.cpp|#/*\n*/include <features/servers/data/repository.h>\n|${core_reads_repository}"
  "an include of a macro|core/vpn/controller.cpp|#define TOVRA_REPOSITORY <features/servers/data/repository.h>\n#include TOVRA_REPOSITORY\n|${core_reads_repository}"
  "a directive continued on the next line|core/vpn/controller.cpp|#include \"features/servers/\\\ndata/repository.h\"\n|${core_reads_repository}"
  "a directive in digraphs|core/vpn/controller.cpp|%:include <features/servers/data/repository.h>\n|${core_reads_repository}"
  "a feature included by a core header|core/api/client.h|#pragma once\n#include \"core/../features/servers/data/repository.h\"\n|core includes a feature.*src/core/api/client.h: features/servers/data/repository.h ${compiler_reads}"
  "feature data reaches its screen through its own folder|features/servers/data/repository.cpp|#include \"features/servers/data/../presentation/servers_screen.h\"\n|includes headers above it.*src/features/servers/data/repository.cpp: features/servers/presentation/servers_screen.h ${compiler_reads}"
  "a widget through QtCore's folder|core/api/client.cpp|#include <QtCore/../QtWidgets/QWidget>\n|includes headers above it.*src/core/api/client.cpp: <QtWidgets/QWidget> ${compiler_reads}"
  "a widget in a comment-split directive|core/api/client.cpp|#include/**/<QWidget>\n|includes headers above it.*src/core/api/client.cpp: <QWidget> ${compiler_reads}"
  "shared reaches a screen through its own folder|shared/widgets/banner.cpp|#include <shared/../features/settings/data/state.h>\n|shared includes a feature.*src/shared/widgets/banner.cpp: features/settings/data/state.h ${compiler_reads}"
  "a screen reaches a feature the list does not name through its own folder|features/servers/presentation/servers_screen.cpp|#include <features/servers/../home/presentation/home_screen.h>\n|allow list does not name.*src/features/servers/presentation/servers_screen.cpp: features/home/presentation/home_screen.h ${compiler_reads} \\(servers -> home\\)"
  "a circle that only the compiler sees|core/api/client.cpp|#include <./core/storage/store.h>\n|include each other in a circle:.*core/api -> core/storage -> core/api")

# What only a Windows compile reads (a branch a Linux compile leaves out), judged from
# the depfiles of the tree's Windows compile: name | planted (as in `cases`) | file |
# its whole text | a source whose depfile is then taken away (or, as "older <source>",
# whose compile is then dated before its source changed) | what the check must say.
set(windows_reads "\\(as the Windows compile reads it\\)")
set(windows_only_repository "#ifdef _WIN32\n#define TOVRA_REPOSITORY <features/servers/data/repository.h>\n#include TOVRA_REPOSITORY\n#endif\n")
set(windows_cases
  "a clean tree passes as the Windows compile reads it|||||"
  "a macro include in core's Windows-only branch||core/vpn/controller.cpp|${windows_only_repository}||core includes a feature.*src/core/vpn/controller.cpp: features/servers/data/repository.h ${windows_reads}"
  "a continued include line in core's Windows-only branch||core/vpn/controller.cpp|#if defined(_WIN32)\n#include \"features/servers/\\\ndata/repository.h\"\n#endif\n||core includes a feature.*src/core/vpn/controller.cpp: features/servers/data/repository.h ${windows_reads}"
  "a core header's Windows-only branch, read through its source|core/api/client.cpp=core/api/client.h|core/api/client.h|#pragma once\n${windows_only_repository}||core includes a feature.*src/core/api/client.cpp: features/servers/data/repository.h ${windows_reads}"
  "a core header's Windows-only branch, read only through a feature's screen|features/settings/presentation/settings_screen.cpp=core/vpn/tunnel_plan.h|core/vpn/tunnel_plan.h|#pragma once\n${windows_only_repository}||core includes a feature.*src/core/vpn/tunnel_plan.h: features/servers/data/repository.h ${windows_reads}"
  "a shared header's Windows-only branch, read only through the feature it reaches|features/settings/presentation/settings_screen.cpp=shared/widgets/tile.h|shared/widgets/tile.h|#pragma once\n#ifdef _WIN32\n#define TOVRA_STATE \"features/settings/data/state.h\"\n#include TOVRA_STATE\n#endif\n||shared includes a feature.*src/shared/widgets/tile.h: features/settings/data/state.h ${windows_reads}"
  "shared reaches a feature in its Windows-only branch||shared/widgets/banner.cpp|#ifdef _WIN32\n#define TOVRA_STATE \"features/settings/data/state.h\"\n#include TOVRA_STATE\n#endif\n||shared includes a feature.*src/shared/widgets/banner.cpp: features/settings/data/state.h ${windows_reads}"
  "a feature reaches one the list does not name in its Windows-only branch||features/servers/presentation/servers_screen.cpp|#ifdef _WIN32\n#define TOVRA_HOME <features/home/presentation/home_screen.h>\n#include TOVRA_HOME\n#endif\n||allow list does not name.*src/features/servers/presentation/servers_screen.cpp: features/home/presentation/home_screen.h ${windows_reads} \\(servers -> home\\)"
  "a source the Windows compile has not read||core/vpn/controller.cpp|#include \"core/vpn/controller.h\"\n|core/vpn/controller.cpp|the Windows compile has not read these yet.*src/core/vpn/controller.cpp"
  "a source the Windows compile read before it changed||core/vpn/controller.cpp|#include \"core/vpn/controller.h\"\n|older core/vpn/controller.cpp|the Windows compile has not read these yet.*src/core/vpn/controller.cpp \\(src/core/vpn/controller.cpp changed since\\)"
  "a source the Windows compile read before a header it reads changed||core/vpn/controller.cpp|#include \"core/vpn/controller.h\"\n|older app/app_strings.cpp|the Windows compile has not read these yet.*src/app/app_strings.cpp")

# A compile needs every header it includes: those the clean tree only names.
set(windows_tree_headers
  "app/app_language.h|-"
  "app/app_translation_table.h|-"
  "features/servers/presentation/servers_screen.h|-")

function(write_tree root entries)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 headers)
    set(text "")
    if(path MATCHES "\\.h$")
      set(text "#pragma once\n")
    endif()
    if(NOT headers STREQUAL "-")
      string(REPLACE " " ";" headers "${headers}")
      foreach(header IN LISTS headers)
        if(header MATCHES "^<")
          string(APPEND text "#include ${header}\n")
        else()
          string(APPEND text "#include \"${header}\"\n")
        endif()
      endforeach()
    endif()
    file(WRITE ${root}/src/${path} "${text}")
  endforeach()
endfunction()

# Writes the clean tree and what `planted` says (file=headers, comma between files)
# or, given `written`, the file `written` with the text `text`.
set(trees)
function(plant_case planted written text)
  list(LENGTH trees index)
  set(root ${WORK_DIR}/case_${index})
  file(REMOVE_RECURSE ${root})
  write_tree(${root} "${clean_tree}")
  if(planted)
    string(REPLACE "," ";" planted "${planted}")
    set(planted_entries)
    foreach(plant IN LISTS planted)
      string(REPLACE "=" "|" plant "${plant}")
      list(APPEND planted_entries "${plant}")
    endforeach()
    write_tree(${root} "${planted_entries}")
  endif()
  if(written)
    file(WRITE ${root}/src/${written} "${text}")
  endif()
  list(APPEND trees ${root})
  set(trees ${trees} PARENT_SCOPE)
  set(root ${root} PARENT_SCOPE)
endfunction()

# Each tree's case name and expectation, by the tree's folder.
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 1 planted)
  plant_case("${planted}" "" "")
  list(GET parts 0 name_${root})
  list(GET parts 2 expected_${root})
endforeach()
foreach(case IN LISTS written_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 1 file)
  list(GET parts 2 text)
  plant_case("" "${file}" "${text}")
  list(GET parts 0 name_${root})
  list(GET parts 3 expected_${root})
endforeach()

if(WINDOWS_COMPILER)
  foreach(case IN LISTS windows_cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 1 planted)
    list(GET parts 2 file)
    list(GET parts 3 text)
    plant_case("${planted}" "${file}" "${text}")
    write_tree(${root} "${windows_tree_headers}")
    list(GET parts 4 drop)
    file(WRITE ${root}/windows "${drop}")
    list(GET parts 0 name_${root})
    list(GET parts 5 expected_${root})
  endforeach()
endif()

# The trees are judged four at a time, each check on its own.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
set(group 4)
if(cores LESS group)
  set(group ${cores})
endif()
list(LENGTH trees count)
set(start 0)
while(start LESS count)
  list(SUBLIST trees ${start} ${group} running)
  set(commands)
  foreach(root IN LISTS running)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DCASE_ROOT=${root} -DCHECK=${CHECK}
         "-DQT_INCLUDE_DIRS=${QT_INCLUDE_DIRS}" -DCOMPILER=${COMPILER} -DCOMPILER_ID=${COMPILER_ID}
         -DWINDOWS_COMPILER=${WINDOWS_COMPILER} -P ${CMAKE_CURRENT_LIST_FILE})
  endforeach()
  execute_process(${commands})
  math(EXPR start "${start} + ${group}")
endwhile()

set(failures)
foreach(root IN LISTS trees)
  set(name "${name_${root}}")
  set(expected "${expected_${root}}")
  set(result "no result")
  set(said "")
  if(EXISTS ${root}/result)
    file(READ ${root}/result result)
    file(READ ${root}/said said)
  endif()
  string(REPLACE "\n" " " flat "${said}")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      list(APPEND failures "${name}: the check failed:\n${said}")
    endif()
  elseif(result EQUAL 0)
    list(APPEND failures "${name}: the check passed")
  elseif(NOT flat MATCHES "${expected}")
    list(APPEND failures "${name}: the check said something else:\n${said}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
set(windows_note "")
if(NOT WINDOWS_COMPILER)
  set(windows_note " (no mingw-w64 compiler: none as the Windows compile reads it)")
endif()
message(STATUS "the layer check: ${count} planted trees judged as expected${windows_note}")
