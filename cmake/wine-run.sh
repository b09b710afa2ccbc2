#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's test environment, so that CTest can run
# Windows tests like native ones. The prefix is QMX_WINEPREFIX (default build/wineprefix), or
# QMX_WINEPREFIX120 (default build/wineprefix120) when QMX_DPI is 120. DISPLAY must point at a
# running X server (scripts/with-display.sh starts one).
# With --i686 first, the program is a 32-bit one: it runs through 32-bit Wine in the 32-bit
# prefix QMX_WINEPREFIX32 (default build/wineprefix32; QMX_WINEPREFIX32_120, default
# build/wineprefix32-120, when QMX_DPI is 120), and QMX_EMULATED is set to 1 where that
# Wine runs under an emulator, so that tests stretch their waits (see tests/support/TestTime.h).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
i686=
if [ "${1:-}" = --i686 ]; then i686=1; shift; fi
if [ -n "$i686" ] && [ "${QMX_DPI:-96}" = 120 ]; then
  export WINEPREFIX="${QMX_WINEPREFIX32_120:-$here/build/wineprefix32-120}"
elif [ -n "$i686" ]; then
  export WINEPREFIX="${QMX_WINEPREFIX32:-$here/build/wineprefix32}"
elif [ "${QMX_DPI:-96}" = 120 ]; then
  export WINEPREFIX="${QMX_WINEPREFIX120:-$here/build/wineprefix120}"
else
  export WINEPREFIX="${QMX_WINEPREFIX:-$here/build/wineprefix}"
fi
. "$here/scripts/wine-env.sh"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX (run scripts/setup.sh)" >&2
  exit 125
fi
if [ -z "$i686" ]; then
  loader=$QMX_WINE64
else
  if [ -z "$QMX_WINE32" ]; then
    echo "wine-run: 32-bit Wine is not installed (run scripts/setup.sh)" >&2
    exit 125
  fi
  # The prefix says its own architecture; Wine picks the loader of each process it starts from
  # the program's, by the name of the one running (wine or wine64).
  unset WINEARCH WINELOADER
  export QMX_EMULATED="${QMX_EMULATED:-$QMX_WINE32_EMULATED}"
  loader=$QMX_WINE32
fi
# A Wine background process that the program happens to start (the desktop, a service) lives on
# after it and would inherit its output; CTest waits for every holder of its pipe to close it, so
# the test would hang until its time-out. The program writes into a file instead, which is copied
# to our output as it grows and until the program has ended.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$loader" "$@" <&0 >"$out" 2>&1 &
program=$!
trap 'kill "$program" 2>/dev/null' INT TERM HUP
tail -s 0.2 -n +1 -f --pid="$program" "$out" &
copier=$!
rc=0
wait "$program" || rc=$?
wait "$copier" || true
exit "$rc"
