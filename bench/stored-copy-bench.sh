#!/usr/bin/env bash
# What a data update of a stored copy costs against the same change of a plain file: the data
# pair of bench/make-data-pair.py (a table of text records and a year of edits), packaged and
# applied three ways, each as a folder of one file:
#   plain      QMXMAIN.TXT, the plain data (the yardstick)
#   stored     QMXMAIN.MTQ, the same data enciphered under the build's stored-copy key: the maker
#              deciphers both versions and packs the plain change; the applier deciphers the old
#              copy and enciphers what it rebuilds, in memory only
#   enciphered QMXMAIN.DAT, the same enciphered bytes under a name that is no stored copy: what a
#              stored copy cost before it travelled as its plain change
# Every step runs as a whole process under /usr/bin/time (`qmxtool package`, and `qmxtool upgrade`
# on a fresh copy of the old folder, the copy included in its timing); the figures are the best of
# RUNS runs (processor time user+sys, wall time, peak resident memory). Each upgrade's result is
# compared with the new file.
#
# usage: bench/stored-copy-bench.sh [WORKDIR]      (default build/bench-stored; the pair is kept)
# environment: SIZE (MiB of the old file, default 64), RUNS (default 3)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-$root/build/bench-stored}
runs=${RUNS:-3}
size=${SIZE:-64}
mkdir -p "$work"
[ -x /usr/bin/time ] || { apt-get update -qq && apt-get install -y -qq time >/dev/null; }

# The tool under test: the native release build, with the demo keys of a fresh configuration.
if [ ! -f "$root/build/native/build.ninja" ]; then cmake --preset native -S "$root" >/dev/null; fi
cmake --build "$root/build/native" --target qmxtool >/dev/null
qmxtool=$root/build/native/tools/qmxtool
demo_key=$root/keys/demo-upgrade-private.pem

pair=$work/pair-$size
if [ ! -f "$pair/old" ] || [ ! -f "$pair/new" ]; then
  mkdir -p "$pair"
  python3 "$root/bench/make-data-pair.py" "$pair/old" "$pair/new" "$size"
fi

best_of() {
  local best="" line cpu
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -f '%U %S %e %M' -o "$work/time.txt" "$@" >/dev/null 2>&1 || { cat "$work/time.txt" >&2; exit 1; }
    line=$(tail -1 "$work/time.txt")
    cpu=$(awk '{printf "%.2f", $1 + $2}' <<<"$line")
    line="$cpu $(awk '{print $3, $4}' <<<"$line")"
    if [ -z "$best" ] || awk -v a="$cpu" -v b="${best%% *}" 'BEGIN{exit !(a < b)}'; then best=$line; fi
  done
  echo "$best"
}

echo "# $(stat -c %s "$pair/old") -> $(stat -c %s "$pair/new") bytes: a table of text records, a year of edits"
printf '%-10s | %10s %7s %7s %8s | %7s %7s %8s\n' variant package make_s wall_s rss_KiB apply_s wall_s rss_KiB
for variant in plain stored enciphered; do
  d=$work/$variant
  rm -rf "$d" && mkdir -p "$d/old" "$d/new"
  case $variant in
    plain) name=QMXMAIN.TXT; cp "$pair/old" "$d/old/$name"; cp "$pair/new" "$d/new/$name" ;;
    *)
      name=QMXMAIN.MTQ
      [ $variant = enciphered ] && name=QMXMAIN.DAT
      "$qmxtool" encipher "$pair/old" "$d/old/$name" >/dev/null 2>&1
      "$qmxtool" encipher "$pair/new" "$d/new/$name" >/dev/null 2>&1
      ;;
  esac
  m=$(best_of "$qmxtool" package "$d/old" "$d/new" "$d/upgrade.qup" --key "$demo_key")
  a=$(best_of sh -c "rm -rf '$d/inst' && cp -a '$d/old' '$d/inst' && '$qmxtool' upgrade '$d/inst' '$d/upgrade.qup'")
  cmp -s "$d/inst/$name" "$d/new/$name" || { echo "the $variant package does not rebuild the new file" >&2; exit 1; }
  printf '%-10s | %10d %7s %7s %8s | %7s %7s %8s\n' $variant "$(stat -c %s "$d/upgrade.qup")" $m $a
  rm -rf "$d/inst"
done
