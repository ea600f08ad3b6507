# cmake -DDIR=<stand-in folder> -P write_standin_settings.cmake
# Puts the two placeholder libraries beside the stand-in service host and writes
# build-settings.txt: the TOVRA_AWG3_* sizes and digests of the three files, as the
# packaging step sets them for the real ones. The tests give these to the controller.
file(WRITE ${DIR}/tunnel.dll "MZ tunnel library stand-in\n")
file(WRITE ${DIR}/wintun.dll "MZ wintun library stand-in\n")
set(text "")
foreach(entry IN ITEMS "SERVICE_HOST=tovra-awg3-service-host.exe" "TUNNEL_DLL=tunnel.dll" "WINTUN_DLL=wintun.dll")
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 key)
  list(GET pair 1 name)
  file(SIZE ${DIR}/${name} size)
  file(SHA256 ${DIR}/${name} digest)
  string(APPEND text "TOVRA_AWG3_${key}_SIZE=${size}\nTOVRA_AWG3_${key}_SHA256=${digest}\n")
endforeach()
file(WRITE ${DIR}/build-settings.txt "${text}")
