#!/usr/bin/env bash
# Takes a picture of QMX Upgrade for the documentation, in a Wine virtual desktop of 800 x 600
# pixels:
#   screenshot.sh [window] [OUT]  the end-to-end test's upgrade, ready to start
#                                 (docs/upgrade-window.png by default)
#   screenshot.sh offer [OUT]     the feed test's offer of an update after Check for updates, with
#                                 the test's feed served as in its CTest run (docs/upgrade-offer.png)
# Build the win64 preset (for the offer, the native qmxtool too) first; run it through
# scripts/with-display.sh, which provides the X display and the Wine server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
what=window
if [ "${1:-}" = window ] || [ "${1:-}" = offer ]; then what=$1; shift; fi
. "$root/scripts/wine-env.sh"
export WINEPREFIX="${QMX_WINEPREFIX:-$root/build/wineprefix}"
bin="$root/build/win64/tests/upgrade"
marker=$(mktemp -u /tmp/qmx-upgrade-shot.XXXXXX)
log=$(mktemp)
cleanup() { rm -f "$marker" "$log"; }
# The test holds its window until the marker, which it creates once the window is ready, is gone.
if [ "$what" = offer ]; then
  out=$(realpath -m "${1:-$root/docs/upgrade-offer.png}")
  tool=$(sed -n 's/^QMX_NATIVE_QMXTOOL:FILEPATH=//p' "$root/build/win64/CMakeCache.txt")
  bash "$root/tests/upgrade/feed-fixture.sh" start "$tool" "$root/keys/demo-upgrade-private.pem" "$bin/feedfix"
  cleanup() { rm -f "$marker" "$log"; bash "$root/tests/upgrade/feed-fixture.sh" stop "$bin/feedfix"; }
  export QMX_OFFER_SHOT="Z:${marker//\//\\}"
  program=upgrade_feed_tests.exe filter='FeedUpdate.TheWindowOffersTheUpdate*'
else
  out=$(realpath -m "${1:-$root/docs/upgrade-window.png}")
  export QMX_UPGRADE_SHOT="Z:${marker//\//\\}"
  program=upgrade_ui_tests.exe filter='UpgradeWindow.UpgradesTheDemoInstallation*'
fi
trap cleanup EXIT
"$QMX_WINE64" explorer /desktop=qmx,800x600 "Z:${bin//\//\\}\\$program" --gtest_filter="$filter" >"$log" 2>&1 &
pid=$!
for _ in $(seq 600); do [ -e "$marker" ] && break; sleep 0.1; done
if [ ! -e "$marker" ]; then
  echo "screenshot: the $what did not appear" >&2
  cat "$log" >&2
  exit 1
fi
sleep 1
import -window root -crop 800x600+0+0 +repage "$out"
rm -f "$marker"
wait "$pid" || true
echo "screenshot: $out"
