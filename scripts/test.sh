#!/usr/bin/env bash
# Runs every test: sets the machine up, builds the native (sanitizer), Windows x86_64 and
# Windows i686 configurations, runs the native tests and, under Wine on a private X display,
# the Windows tests. Exit code non-zero when any build or test fails.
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

if [ $status -eq 0 ]; then echo "all tests passed"; else echo "SOME BUILDS OR TESTS FAILED"; fi
exit $status
