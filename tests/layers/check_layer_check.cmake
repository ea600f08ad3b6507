# Proves the layer check on small trees of its own: a clean tree passes, and each
# planted fault fails it with its own report. Run as:
# cmake -DCHECK=<check_layer_includes.cmake> -DWORK_DIR=... -DQT_INCLUDE_DIRS=a|b|c -P <this>
cmake_minimum_required(VERSION 3.25)
if(NOT CHECK OR NOT WORK_DIR OR NOT QT_INCLUDE_DIRS)
  message(FATAL_ERROR "CHECK, WORK_DIR and QT_INCLUDE_DIRS are required")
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

function(write_tree root entries)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 headers)
    set(text "")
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

set(failures)
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 planted)
  list(GET parts 2 expected)
  math(EXPR index "${index} + 1")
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
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} "-DQT_INCLUDE_DIRS=${QT_INCLUDE_DIRS}" -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" " " said "${out}${err}")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      list(APPEND failures "${name}: the check failed:\n${out}${err}")
    endif()
  elseif(result EQUAL 0)
    list(APPEND failures "${name}: the check passed")
  elseif(NOT said MATCHES "${expected}")
    list(APPEND failures "${name}: the check said something else:\n${out}${err}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH cases count)
message(STATUS "the layer check: ${count} planted trees judged as expected")
