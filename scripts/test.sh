#!/usr/bin/env bash
# Runs every test: sets the machine up, builds the native (sanitizer), Windows x86_64 and
# Windows i686 configurations, runs the native tests and, under Wine on a private X display,
# the Windows tests of both builds (the i686 ones under 32-bit Wine), then makes the release
# archive and checks it. Exit code non-zero when any build or test fails. Where 32-bit programs
# cannot run at all the i686 runs are skipped with a loud note; QMX_REQUIRE_I686=1 (set by
# .ci/run) makes that a failure.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1

status=0
step() { echo "== $*"; "$@" || { echo "!! failed: $*"; status=1; }; }

for preset in native-asan native win64 win32; do
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    step cmake --preset "$preset" >/dev/null || continue
  fi
  step cmake --build --preset "$preset" || continue
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step ctest --preset native-asan
step scripts/with-display.sh ctest --preset win64

# The shipped i686 build: its chosen set under 32-bit Wine (through qemu where the kernel runs no
# 32-bit programs: about a minute per process), then the release archive made from it.
. scripts/wine-env.sh
if [ -n "$QMX_WINE32" ] && [ -f build/wineprefix32/.qmx-ready ]; then
  step scripts/with-display.sh ctest --preset win32
else
  echo "!! 32-bit Wine cannot run on this machine: the i686 tests were NOT run" >&2
  [ -n "${QMX_REQUIRE_I686:-}" ] && status=1
fi
step bash scripts/release.sh
step bash tests/release/check-release.sh "build/release/QmxLoader-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt).zip"

if [ $status -eq 0 ]; then echo "all tests passed"; else echo "SOME BUILDS OR TESTS FAILED"; fi
exit $status
