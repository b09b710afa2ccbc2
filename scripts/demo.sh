#!/usr/bin/env bash
# The loader's main job on the bundled demo. Sets the machine up, builds the loader and the demo
# QMX.EXE (Windows x86_64) and qmxtool (Linux), stages a directory with the loader, the demo
# application and stored copies that qmxtool enciphers from the plain sample data, runs the loader
# under Wine from another current directory, and tells what happened: that the application ran,
# and that the working copies are scrambled afterwards (deciphered with the scramble key they give
# what the application left in them).
#
# Without a display of your own, the run happens on a private Xvfb display inside a Wine virtual
# desktop, and a screenshot taken while the application runs is left in the staged directory.
# Settings (environment): QMX_DEMO_AUTOCLOSE seconds after which the demo application closes by
# itself (default 5; 0 waits for you to close it), QMX_DEMO_WIN64_BUILD and QMX_DEMO_NATIVE_BUILD
# the build directories (default build/win64 and build/demo-native, the latter a tool-only Linux
# build without tests or benchmarks), QMX_WINEPREFIX the Wine prefix.
#
# Then the upgrade: qmxtool packages the demo installation at version 2.0 (version 2.0 of the
# demo application, which travels as a delta, a changed stored copy and a new read-me) with the
# repository's demo upgrade key, `QmxUpgrade.exe /passive /log ...`
# upgrades the staged folder while pictures of its window are taken (docs/upgrade-passive.png is
# one), and the loader runs once more, on the new version.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh

win64=${QMX_DEMO_WIN64_BUILD:-build/win64}
native=${QMX_DEMO_NATIVE_BUILD:-build/demo-native}
log=$(mktemp /tmp/qmx-demo-build.XXXXXX.log)
build() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "demo: a build step failed (full log: $log)" >&2
    exit 1
  fi
}
echo "Building the loader, the demo application and qmxtool (log: $log)..."
[ -f "$win64/CMakeCache.txt" ] || build cmake --preset win64 -B "$win64"
build cmake --build "$win64" -j2 --target QmxStart QmxUpgrade qmx_demo qmx_demo_2
# The stored copies that qmxtool makes must be under the loader's keys: the tool's build takes
# them from the loader's build. Compared, never printed.
key_of() { sed -n "s/^$1:STRING=//p" "$2/CMakeCache.txt"; }
[ -f "$native/CMakeCache.txt" ] || build cmake --preset native -B "$native" -DQMX_BUILD_TESTS=OFF -DQMX_BUILD_BENCH=OFF \
  "-DQMX_STORED_COPY_KEY=$(key_of QMX_STORED_COPY_KEY "$win64")" "-DQMX_SCRAMBLE_KEY=$(key_of QMX_SCRAMBLE_KEY "$win64")"
build cmake --build "$native" -j2 --target qmxtool
for k in QMX_STORED_COPY_KEY QMX_SCRAMBLE_KEY; do
  if [ "$(key_of $k "$win64")" != "$(key_of $k "$native")" ]; then
    echo "demo: $win64 and $native are configured with different $k; configure both alike" >&2
    exit 1
  fi
done

tool=$native/tools/qmxtool
loader=$(find "$win64/loader" -name QmxStart.exe -print -quit)
demo_app=$win64/examples/demo/QMX.exe
demo_app_2=$win64/examples/demo/2.0/QMX.exe
stage=$(mktemp -d /tmp/qmx-demo.XXXXXX)
app=$stage/QMX
elsewhere=$stage/elsewhere
mkdir -p "$app" "$elsewhere"
cp "$loader" "$app/QmxStart.exe"
cp "$demo_app" "$app/QMX.EXE"
# The installation names its version in VERSION.TXT, which the upgrades carry along.
printf '1.0\r\n' >"$app/VERSION.TXT"
for ext in MTQ MTZ; do
  "$tool" encipher "examples/demo/data/QMXMAIN.$ext.txt" "$app/QMXMAIN.$ext"
  cp "$app/QMXMAIN.$ext" "$stage/QMXMAIN.$ext.as-shipped"
done
echo "Staged in $app: QmxStart.exe, QMX.EXE (demo), QMXMAIN.MTQ and QMXMAIN.MTZ (made by qmxtool)"

# The run itself, inside scripts/with-display.sh. The loader's current directory is another
# directory than its own; it must find its files next to its program file all the same.
export WINEPREFIX=${QMX_WINEPREFIX:-$root/build/wineprefix}
. "$root/scripts/wine-env.sh"
export QMX_DEMO_AUTOCLOSE=${QMX_DEMO_AUTOCLOSE:-5}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
runner=$stage/run.sh
if [ -n "${DISPLAY:-}" ]; then
  cat >"$runner" <<EOF
cd "$elsewhere"
"$QMX_WINE64" "$(winpath "$app")\\QmxStart.exe"
echo \$? >"$stage/loader-exit-code"
EOF
else
  # A Wine virtual desktop draws the windows' frames; the loader runs from a batch file inside
  # it, which waits for it and keeps its exit code.
  printf '@echo off\r\n"%s\\QmxStart.exe"\r\n> "%s\\loader-exit-code" echo %%ERRORLEVEL%%\r\n' \
    "$(winpath "$app")" "$(winpath "$stage")" >"$stage/run.bat"
  cat >"$runner" <<EOF
cd "$elsewhere"
( sleep 3; import -window root "$stage/screenshot.png" 2>/dev/null ) &
"$QMX_WINE64" explorer /desktop=qmx,1024x768 cmd /c '$(winpath "$stage")\\run.bat'
wait
EOF
fi
echo "Running the loader under Wine from $elsewhere (the demo application closes after ${QMX_DEMO_AUTOCLOSE} s)..."
scripts/with-display.sh bash "$runner" >>"$log" 2>&1 || true

status=0
fail() { echo "FAILED: $*"; status=1; }
echo
code=$(tr -d '\r\n ' <"$stage/loader-exit-code" 2>/dev/null || echo none)
[ "$code" = 0 ] && echo "The loader ended with exit code 0." || fail "the loader's exit code is $code"
if [ -f "$app/QMXDEMO.LOG" ]; then
  echo "QMX.EXE ran; its record (QMXDEMO.LOG):"
  sed 's/\r$//; s/^/    /' "$app/QMXDEMO.LOG"
else
  fail "QMX.EXE did not run (no QMXDEMO.LOG)"
fi
for ext in MTQ MTZ; do
  sample=examples/demo/data/QMXMAIN.$ext.txt
  work=$app/QMXMN.$ext
  if [ ! -f "$work" ]; then fail "no working copy QMXMN.$ext"; continue; fi
  if grep -q "QMX demo data" "$work"; then fail "QMXMN.$ext is still plain text"; continue; fi
  "$tool" decipher --key scramble "$work" "$stage/QMXMN.$ext.deciphered"
  size=$(stat -c %s "$sample")
  added=$(tail -c +$((size + 1)) "$stage/QMXMN.$ext.deciphered")
  if cmp -s -n "$size" "$sample" "$stage/QMXMN.$ext.deciphered" && [[ "$added" == "Opened by the QMX demo at "* ]]; then
    echo "QMXMN.$ext is scrambled ($(stat -c %s "$work") bytes); deciphered with the scramble key it is"
    echo "    the sample data plus the line the application added: \"$added\""
  else
    fail "QMXMN.$ext does not decipher to what the application left in it"
  fi
  cmp -s "$app/QMXMAIN.$ext" "$stage/QMXMAIN.$ext.as-shipped" || fail "the stored copy QMXMAIN.$ext changed"
done
[ -f "$stage/screenshot.png" ] && echo "Screenshot taken while the application ran: $stage/screenshot.png"

# ---------------------------------------------------------------------------------------------
# The upgrade to version 2.0. The publisher's two folders: the installation as shipped, and the
# same with version 2.0 of the application, a new sample record in QMXMAIN.MTQ and a read-me added.
echo
echo "Packaging the demo installation at version 2.0 and upgrading it with QmxUpgrade.exe /passive..."
upgrader=$(find "$win64/upgrade" -name QmxUpgrade.exe -print -quit)
cp "$upgrader" "$app/QmxUpgrade.exe"
v1=$stage/QMX-1.0
v2=$stage/QMX-2.0
mkdir -p "$v1" "$v2"
for f in QmxStart.exe QmxUpgrade.exe QMX.EXE QMXMAIN.MTQ QMXMAIN.MTZ VERSION.TXT; do cp "$app/$f" "$v1/$f" && cp "$app/$f" "$v2/$f"; done
printf '2.0\r\n' >"$v2/VERSION.TXT"
{ cat examples/demo/data/QMXMAIN.MTQ.txt; printf 'Record added by version 2.0 of the demo data\n'; } >"$stage/QMXMAIN.MTQ-2.0.txt"
"$tool" encipher "$stage/QMXMAIN.MTQ-2.0.txt" "$v2/QMXMAIN.MTQ"
printf 'QMX 2.0: what is new\r\n' >"$v2/WHATSNEW.TXT"
cp "$demo_app_2" "$v2/QMX.EXE"
package=$stage/qmx-2.0.qup
"$tool" package "$v1" "$v2" "$package" --key keys/demo-upgrade-private.pem --from-version 1.0 --to-version 2.0 |
  tee "$stage/package.txt"
# The new program travels as a delta of the old one (the package keeps the smallest form).
grep -Eq '^changed files: [1-9][0-9]* as deltas' "$stage/package.txt" || fail "the package carries no delta"
echo "Package: $(stat -c %s "$package") bytes, for a QMX.EXE of $(stat -c %s "$v2/QMX.EXE") bytes"
upgrade_log=$stage/upgrade.log
shots=$stage/upgrade-shots
mkdir -p "$shots"
runner=$stage/upgrade.sh
if [ -n "${DISPLAY:-}" ]; then
  cat >"$runner" <<EOF
cd "$elsewhere"
"$QMX_WINE64" "$(winpath "$app")\\QmxUpgrade.exe" /passive /log "$(winpath "$upgrade_log")" "$(winpath "$package")"
echo \$? >"$stage/upgrade-exit-code"
EOF
else
  # /passive shows its progress and, for two seconds, its outcome; pictures are taken meanwhile
  # and the fullest one (the window with its text, not the empty desktop) is kept.
  printf '@echo off\r\nstart /wait "" "%s\\QmxUpgrade.exe" /passive /log "%s" "%s"\r\n> "%s\\upgrade-exit-code" echo %%ERRORLEVEL%%\r\n' \
    "$(winpath "$app")" "$(winpath "$upgrade_log")" "$(winpath "$package")" "$(winpath "$stage")" >"$stage/upgrade.bat"
  cat >"$runner" <<EOF
cd "$elsewhere"
"$QMX_WINE64" explorer /desktop=qmx,640x400 cmd /c '$(winpath "$stage")\\upgrade.bat' &
program=\$!
i=0
while kill -0 \$program 2>/dev/null && [ \$i -lt 200 ]; do
  import -window root -crop 640x400+0+0 +repage "$shots/\$i.png" 2>/dev/null || true
  i=\$((i + 1)); sleep 0.3
done
wait \$program
EOF
fi
scripts/with-display.sh bash "$runner" >>"$log" 2>&1 || true
code=$(tr -d '\r\n ' <"$stage/upgrade-exit-code" 2>/dev/null || echo none)
[ "$code" = 0 ] && echo "QmxUpgrade.exe /passive ended with exit code 0 (upgraded)." || fail "QmxUpgrade.exe's exit code is $code"
if [ -f "$upgrade_log" ]; then
  echo "Its log ($upgrade_log):"
  sed 's/\r$//; s/^/    /' "$upgrade_log"
fi
for f in QMXMAIN.MTQ WHATSNEW.TXT QMX.EXE QmxStart.exe; do
  cmp -s "$app/$f" "$v2/$f" || fail "$f is not the one of version 2.0"
done
shot=$(ls -S "$shots"/*.png 2>/dev/null | head -n 1 || true)
if [ -n "$shot" ]; then
  cp "$shot" "$stage/upgrade-passive.png"
  echo "Screenshot of QmxUpgrade.exe /passive: $stage/upgrade-passive.png"
fi

# The loader once more, now on version 2.0: its working copy holds the new record.
rm -f "$stage/loader-exit-code" "$app/QMXDEMO.LOG"
echo "Running the loader again, on version 2.0..."
if [ -n "${DISPLAY:-}" ]; then
  runner=$stage/run.sh
else
  runner=$stage/run2.sh
  cat >"$runner" <<EOF
cd "$elsewhere"
"$QMX_WINE64" explorer /desktop=qmx,1024x768 cmd /c '$(winpath "$stage")\\run.bat'
EOF
fi
scripts/with-display.sh bash "$runner" >>"$log" 2>&1 || true
code=$(tr -d '\r\n ' <"$stage/loader-exit-code" 2>/dev/null || echo none)
[ "$code" = 0 ] && echo "The loader ended with exit code 0." || fail "the loader's exit code is $code"
if grep -q "QMX demo 2.0 ran" "$app/QMXDEMO.LOG" 2>/dev/null; then
  echo "QMX.EXE 2.0, rebuilt from its delta, ran."
else
  fail "QMX.EXE 2.0 did not run"
fi
"$tool" decipher --key scramble "$app/QMXMN.MTQ" "$stage/QMXMN.MTQ-2.0.deciphered"
if grep -q "Record added by version 2.0" "$stage/QMXMN.MTQ-2.0.deciphered"; then
  echo "QMXMN.MTQ, deciphered with the scramble key, holds the record of version 2.0."
else
  fail "the working copy does not hold version 2.0's data"
fi

echo "Staged directory: $stage"
[ $status -eq 0 ] && echo "Demo finished: the loader made the working copies, ran QMX.EXE and scrambled them again; QMX Upgrade upgraded the folder to 2.0 and the loader ran the new version."
exit $status
