#!/usr/bin/env bash
# The fuzz targets as a regression check: builds the fuzz preset whole (build/fuzz), then runs every
# fuzz target it lists (build/fuzz/fuzz/fuzz-targets.txt, one line per fuzz/<part>/*Fuzz.cpp) over its
# seed inputs from fuzz/<part>/seeds/<target>/ and then for QMX_FUZZ_SECONDS seconds (default 20) from
# them. A crash, a sanitizer finding, a time-out or a target without seeds fails the check, and the
# input that failed is kept in build/fuzz/regression/<target>/. Two targets run at a time
# (QMX_FUZZ_JOBS). Long runs: docs/fuzzing.md.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
seconds=${QMX_FUZZ_SECONDS:-20}
[ -f build/fuzz/CMakeCache.txt ] || cmake --preset fuzz >/dev/null || exit 1
cmake --build build/fuzz || { echo "fuzz-check: the fuzz build failed" >&2; exit 1; }
list=build/fuzz/fuzz/fuzz-targets.txt
[ -s "$list" ] || { echo "fuzz-check: no fuzz targets listed in $list" >&2; exit 1; }

# The work buffers that the targets keep between runs stay unfilled (see docs/fuzzing.md).
export ASAN_OPTIONS=max_malloc_fill_size=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Two targets run at a time (one per core); each one's result is printed when it ends.
jobs=${QMX_FUZZ_JOBS:-2}
check_target() {
  local target=$1 exe=$2 seeds=$3 out=build/fuzz/regression/$1 start runs
  rm -rf "$out"
  mkdir -p "$out/corpus"
  if ! ls "$seeds"/* >/dev/null 2>&1; then
    echo "fuzz-check: $target has no seed inputs: add a few small ones in ${seeds#"$root"/}/" >&2
    return 1
  fi
  start=$(date +%s)
  # Every seed once, then new inputs (into a scratch corpus, so that the seeds stay as they are).
  if ! "$exe" -runs=0 -timeout=10 -artifact_prefix="$out/" "$seeds" >"$out/seeds.log" 2>&1; then
    tail -n 40 "$out/seeds.log" >&2
    echo "fuzz-check: $target fails on one of its seeds (see $out/)" >&2
    return 1
  fi
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" "$seeds" >"$out/run.log" 2>&1; then
    tail -n 40 "$out/run.log" >&2
    echo "fuzz-check: $target found a failing input (kept in $out/)" >&2
    return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/run.log")
  echo "fuzz-check: $target: $(ls "$seeds" | wc -l) seeds pass, ${runs:-?} runs in $(($(date +%s) - start)) s without a finding"
}

status=0
running=0
while read -r target exe seeds; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  check_target "$target" "$exe" "$seeds" </dev/null &
  running=$((running + 1))
done <"$list"
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
