# The update service's origin and the public key its manifests are checked with,
# both fixed into the build.
#
# Release builds pass TOVRA_UPDATE_PUBLIC_KEY (the update service's signing key,
# 44 Base64 characters or 64 hex digits). A build whose update origin is on
# loopback may leave it empty: it then gets a development key pair made once in
# <build>/dev-update-key/ (never in the source tree), whose private half the
# development backend signs its manifests with.

if(TOVRA_UPDATE_ORIGIN)
  set(TOVRA_UPDATE_ORIGIN_IN_BUILD "${TOVRA_UPDATE_ORIGIN}")
else()
  set(TOVRA_UPDATE_ORIGIN_IN_BUILD "${TOVRA_BACKEND_ORIGIN}")
endif()

tovra_origin_problem(TOVRA_UPDATE_ORIGIN "${TOVRA_UPDATE_ORIGIN_IN_BUILD}" _problem _tovra_loopback_origin)
if(_problem)
  message(FATAL_ERROR "${_problem}")
endif()

if(TOVRA_UPDATE_PUBLIC_KEY)
  set(TOVRA_UPDATE_PUBLIC_KEY_IN_BUILD "${TOVRA_UPDATE_PUBLIC_KEY}")
elseif(_tovra_loopback_origin)
  set(_key_dir "${CMAKE_BINARY_DIR}/dev-update-key")
  set(_private "${_key_dir}/update-signing-key.pem")
  set(_public "${_key_dir}/update-public-key.der")
  find_program(TOVRA_OPENSSL_PROGRAM openssl REQUIRED)
  if(NOT EXISTS "${_private}")
    file(MAKE_DIRECTORY "${_key_dir}")
    execute_process(COMMAND "${TOVRA_OPENSSL_PROGRAM}" genpkey -algorithm ED25519 -out "${_private}"
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not make the development update key in ${_key_dir}")
    endif()
    file(CHMOD "${_private}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(COMMAND "${TOVRA_OPENSSL_PROGRAM}" pkey -in "${_private}" -pubout -outform DER -out "${_public}"
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "could not read the development update key in ${_key_dir}")
  endif()
  # The DER form ends with the 32 raw key bytes.
  file(READ "${_public}" _der HEX)
  string(LENGTH "${_der}" _der_length)
  math(EXPR _key_start "${_der_length} - 64")
  string(SUBSTRING "${_der}" ${_key_start} 64 TOVRA_UPDATE_PUBLIC_KEY_IN_BUILD)
  message(STATUS "Update manifests: development key from ${_key_dir}")
else()
  message(FATAL_ERROR "TOVRA_UPDATE_PUBLIC_KEY is required for the update origin ${TOVRA_UPDATE_ORIGIN_IN_BUILD}")
endif()
