# The origins a build may fix in: https anywhere, plain http only on a loopback host,
# and nothing that merely looks like one. Run with -P; fails listing every row that
# came out otherwise.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TovraOrigin.cmake)

# origin | accepted | loopback
set(rows
  "https://api.tovra.app|yes|no"
  "https://api.tovra.app/|yes|no"
  "https://api.tovra.app:8443|yes|no"
  "HTTPS://API.TOVRA.APP|yes|no"
  "https://[2001:db8::7]:443|yes|no"
  "https://127.0.0.1:18480|yes|yes"
  "http://127.0.0.1:18480|yes|yes"
  "http://127.0.0.1|yes|yes"
  "http://127.0.0.1/|yes|yes"
  "http://127.1.2.254:80|yes|yes"
  "http://127.255.255.255|yes|yes"
  "http://localhost:8080|yes|yes"
  "HTTP://LOCALHOST|yes|yes"
  "http://[::1]:18480|yes|yes"
  "http://[::1]|yes|yes"
  "http://[::1]/|yes|yes"
  "Http://127.0.0.1:18480|yes|yes"
  "http://LocalHost:18480|yes|yes"
  "HTTP://[::1]|yes|yes"
  "http://api.tovra.app|no|no"
  "http://203.0.113.7:18480|no|no"
  "http://127.0.0.1.evil.example|no|no"
  "http://127.0.0.1.evil.com|no|no"
  "HTTP://127.0.0.1.evil.com|no|no"
  "http://[::2]|no|no"
  "http://[::1]evil.example|no|no"
  "http://::1|no|no"
  "http://127.0.0.1.|no|no"
  "http://localhost.evil.example|no|no"
  "http://evil.example.localhost|no|no"
  "http://user@127.0.0.1|no|no"
  "http://127.0.0.1@evil.example|no|no"
  "http://127.0.0.1:80@evil.example|no|no"
  "http://evil.example#@127.0.0.1|no|no"
  "http://evil.example/127.0.0.1|no|no"
  "http://evil.example?127.0.0.1|no|no"
  "http://127.0.0.1\\@evil.example|no|no"
  "http://127.256.0.1|no|no"
  "http://127.0.0.01|no|no"
  "http://127.0.0|no|no"
  "http://2130706433|no|no"
  "http://0x7f000001|no|no"
  "http://0.0.0.0|no|no"
  "http://[::ffff:127.0.0.1]|no|no"
  "http://[0:0:0:0:0:0:0:1]|no|no"
  "http://127.0.0.1:99999|no|yes"
  "http://127.0.0.1:123456789012345678901|no|yes"
  "http://127.0.0.1:0|no|yes"
  "http://127.0.0.1:|no|no"
  "https://user:secret@api.tovra.app|no|no"
  "https://api.tovra.app/api|no|no"
  "https://api.tovra.app//|no|no"
  " https://api.tovra.app|no|no"
  "ftp://127.0.0.1|no|no"
  "127.0.0.1:18480|no|no"
  "|no|no"
)

set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 origin)
  list(GET fields 1 accepted)
  list(GET fields 2 loopback)
  tovra_origin_problem(TOVRA_BACKEND_ORIGIN "${origin}" problem is_loopback)
  set(got_accepted no)
  if(problem STREQUAL "")
    set(got_accepted yes)
  endif()
  set(got_loopback no)
  if(is_loopback)
    set(got_loopback yes)
  endif()
  if(NOT got_accepted STREQUAL accepted OR NOT got_loopback STREQUAL loopback)
    string(APPEND failures "\n  '${origin}': accepted ${got_accepted}, loopback ${got_loopback} (${problem})")
  endif()
endforeach()

# A refused plain-http origin says why, and where plain http is allowed.
tovra_origin_problem(TOVRA_BACKEND_ORIGIN "http://api.tovra.app" problem is_loopback)
set(expected "TOVRA_BACKEND_ORIGIN (http://api.tovra.app) must be an https origin: plain http crosses the network in the clear, and is allowed only on loopback (127.0.0.0/8, [::1], localhost)")
if(NOT problem STREQUAL expected)
  string(APPEND failures "\n  the refusal reads: ${problem}")
endif()

if(failures)
  message(FATAL_ERROR "origins judged otherwise than expected:${failures}")
endif()
