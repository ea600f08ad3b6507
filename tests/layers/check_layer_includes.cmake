# Fails when a file of the application's lower layer (src/core/, src/features/*/data/)
# includes something above it: a widget or other Qt header outside Core, Network and
# Concurrent, the engine's view or widget kit, a Gui/Widgets platform implementation,
# a screen, a shared widget, or app/ beyond its texts. The link line alone misses
# header-only includes. Run as: cmake -DSOURCE_DIR=... -DQT_INCLUDE_DIRS=a|b|c -P <this>
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT QT_INCLUDE_DIRS)
  message(FATAL_ERROR "SOURCE_DIR and QT_INCLUDE_DIRS are required")
endif()
string(REPLACE "|" ";" qt_dirs "${QT_INCLUDE_DIRS}")
set(allowed_modules QtCore QtNetwork QtConcurrent)
set(module_dirs)
foreach(dir IN LISTS qt_dirs)
  get_filename_component(name ${dir} NAME)
  if(name IN_LIST allowed_modules)
    list(APPEND module_dirs ${dir})
  endif()
endforeach()

# The headers of the layer itself and those below it that it may use.
set(allowed_quoted_patterns
  "^core/"
  "^features/[a-z_]+/data/"
  "^engine/async/"
  "^engine/[a-z_]+\\.h$"
  "^platform/[a-z_]+\\.h$"
  "^app/app_strings\\.h$"
  "^app/app_translation_table\\.h$")
# ...except these, which stand on widgets.
set(denied_quoted_patterns
  "^engine/engine\\.h$"
  "^engine/engine_view\\.h$"
  "^platform/(qt_clipboard|qt_file_picker|qt_screen_info|qt_window_control|window_control|desktop_url_launcher|real_platform)\\.h$")

file(GLOB_RECURSE files ${SOURCE_DIR}/src/core/*.h ${SOURCE_DIR}/src/core/*.cpp)
file(GLOB data_dirs LIST_DIRECTORIES true ${SOURCE_DIR}/src/features/*/data)
foreach(dir IN LISTS data_dirs)
  file(GLOB_RECURSE found ${dir}/*.h ${dir}/*.cpp)
  list(APPEND files ${found})
endforeach()
if(NOT files)
  message(FATAL_ERROR "no lower-layer files under ${SOURCE_DIR}/src")
endif()

set(violations)
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header ${CMAKE_MATCH_1})
      if(NOT header MATCHES "/")
        continue() # beside the file itself
      endif()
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
        list(APPEND violations "${shown}: \"${header}\"")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header ${CMAKE_MATCH_1})
      if(NOT header MATCHES "^Q" OR header MATCHES "^QCoro")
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
        list(APPEND violations "${shown}: <${header}>")
      endif()
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "the lower layer includes headers above it:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "lower layer: ${count} files, no include above it")
