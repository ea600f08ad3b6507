# Holds the application's layers by its include lines (the link line alone misses
# header-only includes). Fails when
# - a file of the lower layer (src/core/, src/features/*/data/ and the texts in app/)
#   includes something above it: a widget or other Qt header outside Core, Network
#   and Concurrent, the engine's view or widget kit, a Gui/Widgets platform
#   implementation, a screen, a shared widget, or app/ beyond its texts;
# - core or the texts include a feature: what they need of one is an interface of
#   their own, which the feature implements;
# - shared includes a feature: a shared widget is given what it needs by its owner;
# - a feature includes another one that the allow list below does not name;
# - folders of the lower layer include each other in a circle.
# Run as: cmake -DSOURCE_DIR=... -DQT_INCLUDE_DIRS=a|b|c -P <this>
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT QT_INCLUDE_DIRS)
  message(FATAL_ERROR "SOURCE_DIR and QT_INCLUDE_DIRS are required")
endif()

# Which features a feature may include (data or screens), and nothing else. A new
# line here is a decision about the design, not a way to quiet the check.
set(feature_allow_list
  "auth -> shell"
  "home -> servers settings subscription support"
  "notifications -> auth settings support"
  "profile -> auth notifications settings subscription support"
  "settings -> servers split_tunneling"
  "shell -> auth home notifications profile settings subscription"
  "splash -> auth shell"
  "subscription -> auth settings"
  "support -> notifications settings")

# The texts stand at the bottom of the lower layer: core uses them.
set(text_files app/app_language.h app/app_strings.h app/app_strings.cpp
  app/app_translation_table.h app/app_translation_table.cpp)

string(REPLACE "|" ";" qt_dirs "${QT_INCLUDE_DIRS}")
set(allowed_modules QtCore QtNetwork QtConcurrent)
set(module_dirs)
foreach(dir IN LISTS qt_dirs)
  get_filename_component(name ${dir} NAME)
  if(name IN_LIST allowed_modules)
    list(APPEND module_dirs ${dir})
  endif()
endforeach()

# The headers of the lower layer itself and those below it that it may use.
set(allowed_quoted_patterns
  "^core/"
  "^features/[a-z_]+/data/"
  "^engine/async/"
  "^engine/[a-z_]+\\.h$"
  "^platform/[a-z_]+\\.h$"
  "^app/app_language\\.h$"
  "^app/app_strings\\.h$"
  "^app/app_translation_table\\.h$")
# ...except these, which stand on widgets.
set(denied_quoted_patterns
  "^engine/engine\\.h$"
  "^engine/engine_view\\.h$"
  "^platform/(qt_clipboard|qt_file_picker|qt_screen_info|qt_window_control|window_control|desktop_url_launcher|real_platform)\\.h$")

set(src ${SOURCE_DIR}/src)
file(GLOB_RECURSE core_files ${src}/core/*.h ${src}/core/*.cpp)
set(texts)
foreach(text IN LISTS text_files)
  if(EXISTS ${src}/${text})
    list(APPEND texts ${src}/${text})
  endif()
endforeach()
set(data_files)
file(GLOB data_dirs LIST_DIRECTORIES true ${src}/features/*/data)
foreach(dir IN LISTS data_dirs)
  file(GLOB_RECURSE found ${dir}/*.h ${dir}/*.cpp)
  list(APPEND data_files ${found})
endforeach()
set(lower_files ${core_files} ${texts} ${data_files})
if(NOT lower_files)
  message(FATAL_ERROR "no lower-layer files under ${src}")
endif()
file(GLOB_RECURSE feature_files ${src}/features/*.h ${src}/features/*.cpp)
file(GLOB_RECURSE shared_files ${src}/shared/*.h ${src}/shared/*.cpp)

# A header's folder in the search for circles, or "" when it is not of the lower layer.
function(lower_folder_of header out)
  set(folder "")
  if(header IN_LIST text_files)
    set(folder "app")
  elseif(header MATCHES "^(core/.*|features/[a-z_]+/data.*)/[^/]+$")
    set(folder ${CMAKE_MATCH_1})
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# The includes of `file` that name one of the project's headers, in either form: a
# header of ours included as <core/...> compiles as well as "core/...", and so does
# one spelled from the project's root (src/core/...), since that is a search folder
# too; all are held to the rules. `out` gets the headers as seen from src/,
# `spelled_out` each as it is written.
set(project_roots src core features app shared engine platform runner)
list(JOIN project_roots "|" project_root_pattern)
function(project_includes file out spelled_out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*(\"[^\"]*/[^\"]*\"|<(${project_root_pattern})/[^>]*>)")
  set(headers)
  set(spelled)
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(written "\"${CMAKE_MATCH_1}\"")
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(written "<${CMAKE_MATCH_1}>")
    else()
      continue()
    endif()
    string(REGEX REPLACE "^src/" "" header "${CMAKE_MATCH_1}")
    list(APPEND headers ${header})
    list(APPEND spelled "${written}")
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
  set(${spelled_out} ${spelled} PARENT_SCOPE)
endfunction()

set(above)
set(core_to_feature)
set(folders)
foreach(file IN LISTS lower_files)
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
  file(RELATIVE_PATH in_src ${src} ${file})
  set(in_core FALSE)
  if(in_src MATCHES "^core/" OR in_src IN_LIST text_files)
    set(in_core TRUE)
  endif()
  lower_folder_of(${in_src} from)
  list(APPEND folders ${from})
  string(MAKE_C_IDENTIFIER "${from}" from_id)

  project_includes(${file} headers spellings)
  foreach(header spelled IN ZIP_LISTS headers spellings)
    set(ok FALSE)
    foreach(pattern IN LISTS allowed_quoted_patterns)
      if(header MATCHES "${pattern}")
        set(ok TRUE)
      endif()
    endforeach()
    foreach(pattern IN LISTS denied_quoted_patterns)
      if(header MATCHES "${pattern}")
        set(ok FALSE)
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND above "${shown}: ${spelled}")
    endif()
    if(in_core AND header MATCHES "^features/")
      list(APPEND core_to_feature "${shown}: ${spelled}")
    endif()
    lower_folder_of(${header} to)
    if(to AND NOT to STREQUAL from)
      string(MAKE_C_IDENTIFIER "${to}" to_id)
      list(APPEND out_${from_id} ${to})
      if(NOT DEFINED example_${from_id}__${to_id})
        set(example_${from_id}__${to_id} "${shown}: ${spelled}")
      endif()
    endif()
  endforeach()

  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<Q")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      continue()
    endif()
    set(header ${CMAKE_MATCH_1})
    if(header MATCHES "^QCoro")
      continue() # not Qt
    endif()
    set(ok FALSE)
    if(header MATCHES "^(Qt[A-Za-z]+)/")
      if(CMAKE_MATCH_1 IN_LIST allowed_modules)
        set(ok TRUE)
      endif()
    else()
      foreach(dir IN LISTS module_dirs)
        if(EXISTS ${dir}/${header})
          set(ok TRUE)
        endif()
      endforeach()
    endif()
    if(NOT ok)
      list(APPEND above "${shown}: <${header}>")
    endif()
  endforeach()
endforeach()

set(shared_to_feature)
foreach(file IN LISTS shared_files)
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
  project_includes(${file} headers spellings)
  foreach(header spelled IN ZIP_LISTS headers spellings)
    if(header MATCHES "^features/")
      list(APPEND shared_to_feature "${shown}: ${spelled}")
    endif()
  endforeach()
endforeach()

foreach(entry IN LISTS feature_allow_list)
  string(REPLACE " -> " ";" parts "${entry}")
  list(GET parts 0 from)
  list(GET parts 1 targets)
  string(REPLACE " " ";" allowed_from_${from} "${targets}")
endforeach()
set(unlisted)
foreach(file IN LISTS feature_files)
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
  file(RELATIVE_PATH in_src ${src} ${file})
  string(REGEX REPLACE "^features/([a-z_]+)/.*" "\\1" from "${in_src}")
  project_includes(${file} headers spellings)
  foreach(header spelled IN ZIP_LISTS headers spellings)
    if(header MATCHES "^features/([a-z_]+)/")
      set(to ${CMAKE_MATCH_1})
      if(NOT to STREQUAL from AND NOT to IN_LIST allowed_from_${from})
        list(APPEND unlisted "${shown}: ${spelled} (${from} -> ${to})")
      endif()
    endif()
  endforeach()
endforeach()

# Circles: take away, again and again, the folders that include no folder left;
# whatever stays includes another that stays, and following such includes from
# any of them runs into a circle.
list(REMOVE_DUPLICATES folders)
list(REMOVE_ITEM folders "")
set(left ${folders})
set(changed TRUE)
while(changed)
  set(changed FALSE)
  set(kept)
  foreach(folder IN LISTS left)
    string(MAKE_C_IDENTIFIER "${folder}" id)
    set(leaf TRUE)
    foreach(to IN LISTS out_${id})
      if(to IN_LIST left)
        set(leaf FALSE)
        break()
      endif()
    endforeach()
    if(leaf)
      set(changed TRUE)
    else()
      list(APPEND kept ${folder})
    endif()
  endforeach()
  set(left ${kept})
endwhile()
set(circle)
if(left)
  list(GET left 0 at)
  set(path)
  while(NOT at IN_LIST path)
    list(APPEND path ${at})
    string(MAKE_C_IDENTIFIER "${at}" id)
    foreach(to IN LISTS out_${id})
      if(to IN_LIST left)
        set(next ${to})
        break()
      endif()
    endforeach()
    set(at ${next})
  endwhile()
  list(FIND path ${at} start)
  list(SUBLIST path ${start} -1 ring)
  list(APPEND ring ${at})
  list(JOIN ring " -> " ring_text)
  list(APPEND circle "${ring_text}")
  list(LENGTH ring count)
  math(EXPR last "${count} - 2")
  foreach(i RANGE 0 ${last})
    math(EXPR j "${i} + 1")
    list(GET ring ${i} a)
    list(GET ring ${j} b)
    string(MAKE_C_IDENTIFIER "${a}" a_id)
    string(MAKE_C_IDENTIFIER "${b}" b_id)
    list(APPEND circle "  ${example_${a_id}__${b_id}}")
  endforeach()
endif()

set(report)
foreach(kind IN ITEMS above core_to_feature shared_to_feature unlisted circle)
  if(NOT ${kind})
    continue()
  endif()
  if(kind STREQUAL "above")
    set(title "the lower layer includes headers above it")
  elseif(kind STREQUAL "core_to_feature")
    set(title "core includes a feature (give core an interface of its own instead)")
  elseif(kind STREQUAL "shared_to_feature")
    set(title "shared includes a feature (let the owner hand it in)")
  elseif(kind STREQUAL "unlisted")
    set(title "a feature includes another that the allow list does not name")
  else()
    set(title "folders of the lower layer include each other in a circle")
  endif()
  list(JOIN ${kind} "\n  " text)
  string(APPEND report "${title}:\n  ${text}\n")
endforeach()
if(report)
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH lower_files lower_count)
list(LENGTH folders folder_count)
message(STATUS "layers: ${lower_count} lower-layer files in ${folder_count} folders, no include above them and no circle; "
               "core and shared include no feature; features include only what the allow list names")
