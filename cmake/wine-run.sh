#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's test environment, so that CTest can run
# Windows tests like native ones. QMX_WINEPREFIX (or WINEPREFIX) names the prefix; DISPLAY must
# point at a running X server (scripts/session.sh starts Xvfb).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${QMX_WINEPREFIX:-${WINEPREFIX:-$here/build/wineprefix}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX (run scripts/setup.sh)" >&2
  exit 125
fi
exec wine "$@"
