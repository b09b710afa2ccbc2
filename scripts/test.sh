#!/usr/bin/env bash
# Runs every test: sets the machine up, builds the native (sanitizer), Windows x86_64 and
# Windows i686 configurations, runs the native tests (beside the x86_64 Windows tests) and, under
# Wine on a private X display, the Windows tests of both builds (the i686 ones under 32-bit Wine);
# makes the release archive (with the demo keys) and checks it, checks that a second build of the
# release in a fresh clone gives the same bytes and that signing works; builds every fuzz target
# and runs each over its seeds and briefly beyond. Exit code non-zero when any build or test fails.
# Where 32-bit programs cannot run at all the i686 runs are skipped with a loud note;
# QMX_REQUIRE_I686=1 (set by .ci/run) makes that a failure. Each step says how long it took.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
bash scripts/setup.sh || exit 1

# A compiler cache kept outside the clone (ccache's own folder, ~/.cache/ccache unless CCACHE_DIR
# says otherwise): on a machine that has built before, every configuration, the release among them,
# compiles only what changed, whichever folder the clone lies in; on a fresh machine it costs
# nothing, and the release's programs still come from the cache of the i686 build just made. The
# reproducibility check builds without it.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  # The Windows tests' precompiled headers are made in the same build that uses them.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

status=0
step() {
  local start=$SECONDS rc=0
  echo "== $*"
  "$@" || rc=$?
  [ $rc -eq 0 ] || { echo "!! failed: $*"; status=1; }
  echo "   ($((SECONDS - start)) s)"
  return $rc
}

# Waits for a job that ran beside the other steps, prints its output (kept in LOG) and counts its
# failure: collect PID LOG WHAT.
collect() {
  local start=$SECONDS rc=0
  wait "$1" || rc=$?
  cat "$2"
  rm -f "$2"
  echo "   (waited $((SECONDS - start)) s more for $3)"
  [ $rc -eq 0 ] || { echo "!! failed: $3"; status=1; }
}

build_preset() {
  local preset=$1
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    step cmake --preset "$preset" >/dev/null || return 1
  fi
  step cmake --build --preset "$preset"
}

# The i686 build first: its tests take longest, and they start as soon as it is built, while the
# other configurations build beside them.
build_preset win32

# The shipped i686 build runs its chosen set under 32-bit Wine (through qemu where the kernel runs
# no 32-bit programs: about a minute of processor time per process). It runs beside the native and
# x86_64 tests, which mostly wait on windows, on its own display and in its own prefix (the other
# runs' prefixes are hidden from each, so that neither stops the other's Wine servers), at a lower
# priority, since its waits are stretched for emulation and theirs are not. Its output follows theirs.
. scripts/wine-env.sh
i686_pid=
if [ -n "$QMX_WINE32" ] && [ -f build/wineprefix32/.qmx-ready ] && [ -f build/wineprefix32-120/.qmx-ready ] &&
  [ -f build/win32/CTestTestfile.cmake ]; then
  i686_log=$(mktemp /tmp/qmx-i686-tests.XXXXXX.log)
  QMX_WINEPREFIX=/nonexistent QMX_WINEPREFIX120=/nonexistent \
    nice -n 5 scripts/with-display.sh ctest --preset win32 >"$i686_log" 2>&1 </dev/null &
  i686_pid=$!
else
  echo "!! 32-bit Wine cannot run on this machine: the i686 tests were NOT run" >&2
  [ -n "${QMX_REQUIRE_I686:-}" ] && status=1
fi

for preset in native-asan win64; do build_preset "$preset"; done

# The native tests are mostly processor work, the x86_64 Windows tests mostly wait for windows: the
# native ones run beside them at a lower priority, followed by the build of the benchmarks (the
# native preset). Their output follows that of the Windows tests.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
native_log=$(mktemp /tmp/qmx-native-tests.XXXXXX.log)
(
  rc=0
  step nice -n 10 ctest --preset native-asan || rc=1
  build_preset native || rc=1
  exit $rc
) >"$native_log" 2>&1 </dev/null &
native_pid=$!
step env QMX_WINEPREFIX32=/nonexistent QMX_WINEPREFIX32_120=/nonexistent scripts/with-display.sh ctest --preset win64
collect "$native_pid" "$native_log" "the native tests and the native build"

# The release, as a demo release (the repository's keys), and what it must be. These build while
# the i686 tests run: those wait for the emulator with stretched limits, the x86_64 ones are done.
release_log=$(mktemp /tmp/qmx-release.XXXXXX.log)
step bash -o pipefail -c 'bash scripts/release.sh --demo-keys 2>&1 | tee "$1"' release "$release_log"
grep -q 'UNSIGNED RELEASE' "$release_log" || { echo "!! an unsigned release did not say so"; status=1; }
rm -f "$release_log"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release-win32/CMakeCache.txt)
zip=build/release/QmxLoader-$version-DEMO-KEYS.zip
step bash tests/release/check-release.sh "$zip"
# A second build of the release in a fresh clone, at another path and time, must give the same
# bytes. The release just made is the first build where the working tree is the commit unchanged;
# otherwise two clones of the commit are built.
if [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  step bash tests/release/check-reproducible.sh --against "$zip"
else
  echo "   (the working tree has changes: the reproducibility check builds two clones of HEAD)"
  step bash tests/release/check-reproducible.sh
fi
step bash tests/release/check-signing.sh "$zip"
step bash scripts/fuzz-check.sh

if [ -n "$i686_pid" ]; then
  echo "== scripts/with-display.sh ctest --preset win32 (i686 under 32-bit Wine)"
  collect "$i686_pid" "$i686_log" "ctest --preset win32"
fi

echo "whole run: $((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ $status -eq 0 ]; then echo "all tests passed"; else echo "SOME BUILDS OR TESTS FAILED"; fi
exit $status
