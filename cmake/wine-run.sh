#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's test environment, so that CTest can run
# Windows tests like native ones. The prefix is QMX_WINEPREFIX (default build/wineprefix), or
# QMX_WINEPREFIX120 (default build/wineprefix120) when QMX_DPI is 120. DISPLAY must point at a
# running X server (scripts/with-display.sh starts one).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${QMX_DPI:-96}" = 120 ]; then
  export WINEPREFIX="${QMX_WINEPREFIX120:-$here/build/wineprefix120}"
else
  export WINEPREFIX="${QMX_WINEPREFIX:-$here/build/wineprefix}"
fi
. "$here/scripts/wine-env.sh"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX (run scripts/setup.sh)" >&2
  exit 125
fi
exec "$QMX_WINE64" "$@"
