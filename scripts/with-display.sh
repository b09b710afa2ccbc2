#!/usr/bin/env bash
# Runs a command with a private Xvfb display and a persistent wineserver for each Wine prefix,
# and stops them afterwards whatever the command's outcome. Exit code: the command's.
# A display that is already set is used as it is. QMX_WINEPREFIX and QMX_WINEPREFIX120 choose
# other prefixes (copies of the standard ones), so that several runs can go on side by side;
# QMX_WINEPREFIX32 and QMX_WINEPREFIX32_120 those of the 32-bit runs.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/wine-env.sh"

xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number itself and writes it once it accepts connections, so that
  # runs started side by side never take the same one.
  number=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$number" ] && break; sleep 0.1; done
  export DISPLAY=":$(tr -dc '0-9' <"$number")"
  rm -f "$number"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
servers=()
keepers=()
for prefix in "${QMX_WINEPREFIX:-$root/build/wineprefix}" "${QMX_WINEPREFIX120:-$root/build/wineprefix120}" \
  "${QMX_WINEPREFIX32:-$root/build/wineprefix32}" "${QMX_WINEPREFIX32_120:-$root/build/wineprefix32-120}"; do
  if [ -f "$prefix/.qmx-ready" ]; then
    WINEPREFIX=$prefix wineserver -p >/dev/null 2>&1 &
    servers+=("$prefix")
    # Wine ends its desktop process (explorer) about a second after the prefix's last program has
    # ended, and a test program that starts while that desktop is going away cannot create a
    # window; one that starts after it has gone starts a new desktop process, which inherits the
    # test's output pipe and keeps CTest waiting for it until the test times out. So a command
    # interpreter that waits on an empty pipe for the whole run is started first and keeps one
    # program, and with it the desktop, alive from the start; it ends when the pipe closes below
    # or its Wine server is stopped.
    keep=$(mktemp -u)
    mkfifo "$keep"
    WINEPREFIX=$prefix "$QMX_WINE64" cmd.exe <"$keep" >/dev/null 2>&1 &
    exec {fd}>"$keep"
    rm -f "$keep"
    # A program run to its end here returns once Wine's own background processes and the desktop
    # are up, all started detached from our output.
    WINEPREFIX=$prefix "$QMX_WINE64" cmd.exe /c exit </dev/null >/dev/null 2>&1
    keepers+=("$fd")
  fi
done
cleanup() {
  for fd in "${keepers[@]}"; do exec {fd}>&-; done
  for prefix in "${servers[@]}"; do WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
"$@"
