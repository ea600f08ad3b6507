#!/bin/sh
# Runs a Windows program under Wine without a display: "wine" is $1, the program
# and its arguments follow. Uses the prefix scripts/wine-env prepared, else one
# inside the build folder.
set -eu
wine="$1"
shift
export WINEPREFIX="${WINEPREFIX:-$TOVRA_DEFAULT_WINEPREFIX}"
export WINEDEBUG="${WINEDEBUG:--all}"
mkdir -p "$WINEPREFIX"
# Windows are created by Wine's null display driver, so no X server is needed.
# A fresh prefix is made first, then restarted so that its desktop uses that driver.
if [ ! -f "$WINEPREFIX/.tovra-headless" ]; then
  wineboot -i >/dev/null 2>&1 || true
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  touch "$WINEPREFIX/.tovra-headless"
fi
exec "$wine" "$@"
