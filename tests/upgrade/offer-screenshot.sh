#!/usr/bin/env bash
# Takes the picture of QMX Upgrade's offer of an update for the documentation
# (docs/upgrade-offer.png by default): the feed test's window after Check for updates, in a Wine
# virtual desktop of 800 x 600 pixels, with the test's feed served as in its CTest run. Build the
# win64 preset (and the native qmxtool) first; run it through scripts/with-display.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$(realpath -m "${1:-$root/docs/upgrade-offer.png}")
. "$root/scripts/wine-env.sh"
export WINEPREFIX="${QMX_WINEPREFIX:-$root/build/wineprefix}"
bin="$root/build/win64/tests/upgrade"
tool=$(sed -n 's/^QMX_NATIVE_QMXTOOL:FILEPATH=//p' "$root/build/win64/CMakeCache.txt")
bash "$root/tests/upgrade/feed-fixture.sh" start "$tool" "$root/keys/demo-upgrade-private.pem" "$bin/feedfix"
marker=$(mktemp -u /tmp/qmx-offer-shot.XXXXXX)
# The test holds its window until this file, which it creates once the offer is shown, is gone.
export QMX_OFFER_SHOT="Z:${marker//\//\\}"
log=$(mktemp)
trap 'rm -f "$marker" "$log"; bash "$root/tests/upgrade/feed-fixture.sh" stop "$bin/feedfix"' EXIT
"$QMX_WINE64" explorer /desktop=qmx,800x600 "Z:${bin//\//\\}\\upgrade_feed_tests.exe" \
  --gtest_filter='FeedUpdate.TheWindowOffersTheUpdate*' >"$log" 2>&1 &
program=$!
for _ in $(seq 600); do [ -e "$marker" ] && break; sleep 0.1; done
if [ ! -e "$marker" ]; then
  echo "screenshot: the offer did not appear" >&2
  cat "$log" >&2
  exit 1
fi
sleep 1
import -window root -crop 800x600+0+0 +repage "$out"
rm -f "$marker"
wait "$program" || true
echo "screenshot: $out"
