# The application's two modules hold apart: the first (what the first frame draws)
# needs no Qt Network, and no function or object of ours is in both, where the
# second module would work on copies of its own (a second settings state, a second
# set of platform services) instead of the first module's.
#   cmake -DFIRST=data/app.so -DSECOND=data/app_screens.so -DREADELF=... -DNM=...
#     -P check_app_modules.cmake
foreach(var FIRST SECOND READELF NM)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_app_modules: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -d ${FIRST} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "check_app_modules: cannot read ${FIRST}")
endif()
string(REGEX MATCHALL "\\[[^]]*Network[^]]*\\]" network "${dynamic}")
if(network)
  message(FATAL_ERROR "the first module ${FIRST} needs ${network}: a file it links reaches the screens after the splash")
endif()

# Strong definitions (text, data, read-only data, bss) of tovra:: names. Names in an
# anonymous namespace and the compiler's clones (coroutine frames of templates) are
# left out: those are per file or per instance, and a file in both modules shows
# anyway by its other functions.
function(strong_definitions file out)
  execute_process(COMMAND ${NM} --defined-only -C ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "check_app_modules: cannot list the symbols of ${file}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "\\(anonymous namespace\\)|\\[clone ")
      continue()
    endif()
    if(line MATCHES "^[0-9a-f]+ [TtDdRrBb] (tovra::.*)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

strong_definitions(${FIRST} first)
strong_definitions(${SECOND} second)
if(NOT first OR NOT second)
  message(FATAL_ERROR "check_app_modules: no tovra:: definitions found (a stripped build?)")
endif()
set(both ${second})
list(REMOVE_ITEM second ${first})
list(REMOVE_ITEM both ${second})
list(REMOVE_DUPLICATES both)
if(both)
  list(LENGTH both count)
  list(SUBLIST both 0 10 shown)
  list(JOIN shown "\n  " shown)
  message(FATAL_ERROR "${count} definitions are in both modules, among them:\n  ${shown}")
endif()
