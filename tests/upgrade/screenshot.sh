#!/usr/bin/env bash
# Takes the upgrade window's picture for the documentation (docs/upgrade-window.png by default):
# the end-to-end test's upgrade, ready to start, in a Wine virtual desktop of 800 x 600 pixels.
# Build the win64 preset first; run it through scripts/with-display.sh, which provides the X
# display and the Wine server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$(realpath -m "${1:-$root/docs/upgrade-window.png}")
. "$root/scripts/wine-env.sh"
export WINEPREFIX="${QMX_WINEPREFIX:-$root/build/wineprefix}"
bin="$root/build/win64/tests/upgrade"
marker=$(mktemp -u /tmp/qmx-upgrade-shot.XXXXXX)
# The test holds its window until this file, which it creates once the window is ready, is gone.
export QMX_UPGRADE_SHOT="Z:${marker//\//\\}"
log=$(mktemp)
trap 'rm -f "$marker" "$log"' EXIT
"$QMX_WINE64" explorer /desktop=qmx,800x600 "Z:${bin//\//\\}\\upgrade_ui_tests.exe" \
  --gtest_filter='UpgradeWindow.UpgradesTheDemoInstallation*' >"$log" 2>&1 &
program=$!
for _ in $(seq 600); do [ -e "$marker" ] && break; sleep 0.1; done
if [ ! -e "$marker" ]; then
  echo "screenshot: the upgrade window did not appear" >&2
  cat "$log" >&2
  exit 1
fi
sleep 1
import -window root -crop 800x600+0+0 +repage "$out"
rm -f "$marker"
wait "$program" || true
echo "screenshot: $out"
