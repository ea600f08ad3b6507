# The origins fixed into the build (the backend's, the update service's) carry the
# sign-in tokens, passwords and update manifests: each must be https, or plain http
# only where nothing leaves the machine, a loopback host (127.0.0.0/8, [::1],
# localhost). An origin is a scheme, a host and an optional port, with at most one
# trailing "/": no user information, path, query or fragment, so that no spelling
# (user@host, a host that only starts like 127.0.0.1) can pass for loopback.
#
# tovra_origin_problem(<setting> <origin> <problem-var> <loopback-var>)
#   <problem-var>: empty when the origin may be built in, else the error text;
#   <loopback-var>: TRUE when its host is loopback.

function(tovra_origin_problem setting origin problem_var loopback_var)
  set(problem "")
  set(loopback FALSE)
  string(TOLOWER "${origin}" value)
  set(octet "(0|[1-9][0-9]?|1[0-9][0-9]|2[0-4][0-9]|25[0-5])")
  if(NOT value MATCHES "^(https?)://([a-z0-9.-]+|\\[[0-9a-f:.]+\\])(:([0-9]+))?/?$")
    set(problem "${setting} (${origin}) is not an origin: scheme://host[:port], without user, path, query or fragment")
  else()
    set(scheme "${CMAKE_MATCH_1}")
    set(host "${CMAKE_MATCH_2}")
    set(port "${CMAKE_MATCH_4}")
    if(host STREQUAL "localhost" OR host STREQUAL "[::1]" OR host MATCHES "^127\\.${octet}\\.${octet}\\.${octet}$")
      set(loopback TRUE)
    endif()
    string(LENGTH "${port}" port_digits)
    if(NOT port STREQUAL "" AND (port MATCHES "^0" OR port_digits GREATER 5 OR port GREATER 65535))
      set(problem "${setting} (${origin}) has an invalid port")
    elseif(scheme STREQUAL "http" AND NOT loopback)
      string(CONCAT problem "${setting} (${origin}) must be an https origin: plain http crosses the network in the "
                    "clear, and is allowed only on loopback (127.0.0.0/8, [::1], localhost)")
    endif()
  endif()
  set(${problem_var} "${problem}" PARENT_SCOPE)
  set(${loopback_var} ${loopback} PARENT_SCOPE)
endfunction()
