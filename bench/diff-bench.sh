#!/usr/bin/env bash
# Patch size and speed of `qmxtool diff` against xdelta3 (VCDIFF without secondary compression,
# `-e -S none`; the row xdelta3* is plain `xdelta3 -e` with its default secondary compression)
# and, for reference, bsdiff, on real version pairs:
#   libcrypto  libcrypto.so.3 of two libssl3 versions from Debian's archive (apt-get download)
#   loader     QmxStart.exe, stripped, built from two commits of this repository
#   data       a 64 MiB table of text records and its edited new version (bench/make-data-pair.py)
# Every tool runs as a whole process under /usr/bin/time; the figures are the best of RUNS runs
# (processor time user+sys, wall time, peak resident memory). Every patch of qmxtool is applied
# again and compared with the new file. bsdiff needs about 17 times the old file in memory and
# minutes for large files, so it is skipped above BSDIFF_MAX bytes.
#
# usage: bench/diff-bench.sh [WORKDIR]      (default build/bench-pairs; pairs are kept there)
# environment: RUNS (default 3), SSL_OLD / SSL_NEW (libssl3 versions; default the oldest and the
# newest that apt-cache madison lists), LOADER_OLD / LOADER_NEW (commits; default c3c380c, the message dialog, and 45352cd, twenty
# commits later),
# BSDIFF_MAX (default 16777216).
# A second table compares signed upgrade packages (`qmxtool package`, zlib-compressed patches,
# signed with the demo key) with plain `xdelta3 -e` on the same pairs, each pair as a folder of one
# file: package size, and apply time as a whole process (`qmxtool upgrade`: checks the signature
# and the old file, builds, checks and switches; `xdelta3 -d`: decodes), both on a fresh copy of
# the old folder (the copy is part of both timings).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-$root/build/bench-pairs}
runs=${RUNS:-3}
bsdiff_max=${BSDIFF_MAX:-16777216}
mkdir -p "$work"
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_NOHASHDIR=1

need=()
command -v xdelta3 >/dev/null || need+=(xdelta3)
command -v bsdiff >/dev/null || need+=(bsdiff)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The tool under test: the native release build.
if [ ! -f "$root/build/native/build.ninja" ]; then cmake --preset native -S "$root" >/dev/null; fi
cmake --build "$root/build/native" --target qmxtool >/dev/null
qmxtool=$root/build/native/tools/qmxtool

# --- the pairs -------------------------------------------------------------------------------
pairs=()

ssl_dir=$work/libcrypto
if [ ! -f "$ssl_dir/old" ] || [ ! -f "$ssl_dir/new" ]; then
  mkdir -p "$ssl_dir"
  mapfile -t versions < <(apt-cache madison libssl3 | awk '{print $3}' | sort -V)
  ssl_old=${SSL_OLD:-${versions[0]}}
  ssl_new=${SSL_NEW:-${versions[-1]}}
  (cd "$ssl_dir" && rm -rf x-old x-new ./*.deb &&
    apt-get download "libssl3=$ssl_old" >/dev/null && mv libssl3_*.deb old.deb &&
    apt-get download "libssl3=$ssl_new" >/dev/null && mv libssl3_*.deb new.deb &&
    dpkg -x old.deb x-old && dpkg -x new.deb x-new &&
    cp "$(find x-old -name libcrypto.so.3)" old && cp "$(find x-new -name libcrypto.so.3)" new &&
    echo "libssl3 $ssl_old -> $ssl_new" >what)
fi
pairs+=(libcrypto)

loader_dir=$work/loader
if [ ! -f "$loader_dir/old" ] || [ ! -f "$loader_dir/new" ]; then
  mkdir -p "$loader_dir"
  loader_old=$(git -C "$root" rev-parse --short "${LOADER_OLD:-c3c380c}")
  loader_new=$(git -C "$root" rev-parse --short "${LOADER_NEW:-45352cd}")
  for side in old new; do
    commit=$loader_old
    [ $side = new ] && commit=$loader_new
    src=$loader_dir/src-$side
    rm -rf "$src" && mkdir -p "$src"
    git -C "$root" archive "$commit" | tar -x -C "$src"
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMX_BUILD_TESTS=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake" >/dev/null
    cmake --build "$src/build" --target QmxStart >/dev/null
    x86_64-w64-mingw32-strip -o "$loader_dir/$side" "$(find "$src/build" -name QmxStart.exe | head -1)"
    rm -rf "$src"
  done
  echo "QmxStart.exe (x86_64, stripped) $loader_old -> $loader_new" >"$loader_dir/what"
fi
pairs+=(loader)

data_dir=$work/data
if [ ! -f "$data_dir/old" ] || [ ! -f "$data_dir/new" ]; then
  mkdir -p "$data_dir"
  python3 "$root/bench/make-data-pair.py" "$data_dir/old" "$data_dir/new" 64
  echo "64 MiB table of text records, a year of edits (bench/make-data-pair.py)" >"$data_dir/what"
fi
pairs+=(data)

# --- measuring -------------------------------------------------------------------------------
# best_of CMD...: runs the command RUNS times; prints "cpu wall rss" of the run with the least
# processor time (seconds, seconds, KiB).
best_of() {
  local best="" line cpu
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -f '%U %S %e %M' -o "$work/time.txt" "$@" >/dev/null 2>&1
    line=$(tail -1 "$work/time.txt")
    cpu=$(awk '{printf "%.2f", $1 + $2}' <<<"$line")
    line="$cpu $(awk '{print $3, $4}' <<<"$line")"
    if [ -z "$best" ] || awk -v a="$cpu" -v b="${best%% *}" 'BEGIN{exit !(a < b)}'; then best=$line; fi
  done
  echo "$best"
}

printf '%-10s %10s %10s | %-8s %10s %7s %7s %8s\n' pair old new tool patch cpu_s wall_s rss_KiB
for p in "${pairs[@]}"; do
  d=$work/$p
  old_size=$(stat -c %s "$d/old")
  new_size=$(stat -c %s "$d/new")
  echo "# $p: $(cat "$d/what")"
  q=$(best_of "$qmxtool" diff "$d/old" "$d/new" "$d/qmx.pat")
  "$qmxtool" apply "$d/old" "$d/qmx.pat" "$d/rebuilt" >/dev/null 2>&1
  cmp -s "$d/rebuilt" "$d/new" || { echo "qmxtool patch of $p does not rebuild the new file" >&2; exit 1; }
  rm -f "$d/rebuilt"
  x=$(best_of xdelta3 -e -S none -f -s "$d/old" "$d/new" "$d/xdelta.vcdiff")
  qs=$(stat -c %s "$d/qmx.pat")
  xs=$(stat -c %s "$d/xdelta.vcdiff")
  printf '%-10s %10d %10d | %-8s %10d %7s %7s %8s\n' "$p" "$old_size" "$new_size" qmxtool "$qs" $q
  printf '%-10s %10s %10s | %-8s %10d %7s %7s %8s\n' "" "" "" xdelta3 "$xs" $x
  # Plain `xdelta3 -e`, its default secondary compression included, for its speed.
  xd=$(best_of xdelta3 -e -f -s "$d/old" "$d/new" "$d/xdelta-default.vcdiff")
  printf '%-10s %10s %10s | %-8s %10d %7s %7s %8s\n' "" "" "" "xdelta3*" "$(stat -c %s "$d/xdelta-default.vcdiff")" $xd
  if [ "$old_size" -le "$bsdiff_max" ]; then
    b=$(best_of bsdiff "$d/old" "$d/new" "$d/bsdiff.pat")
    printf '%-10s %10s %10s | %-8s %10d %7s %7s %8s\n' "" "" "" bsdiff "$(stat -c %s "$d/bsdiff.pat")" $b
  else
    printf '%-10s %10s %10s | %-8s %10s\n' "" "" "" bsdiff "skipped"
  fi
  awk -v q="$qs" -v x="$xs" -v qc="${q%% *}" -v xc="${x%% *}" -v qm="${q##* }" -v xm="${x##* }" \
    'BEGIN { printf "%-10s size qmxtool/xdelta3 %.2f, cpu %.2f, peak memory %.2f\n", "", q / x, qc / xc, qm / xm }'
done

# --- upgrade packages ------------------------------------------------------------------------
demo_key=$root/keys/demo-upgrade-private.pem
echo
printf '%-10s | %-8s %10s %7s %7s %8s | %-14s %7s %7s %8s\n' pair tool size make_s wall_s rss_KiB apply apply_s wall_s rss_KiB
for p in "${pairs[@]}"; do
  d=$work/$p
  rm -rf "$d/pkg-old" "$d/pkg-new" && mkdir -p "$d/pkg-old" "$d/pkg-new"
  cp "$d/old" "$d/pkg-old/$p.bin" && cp "$d/new" "$d/pkg-new/$p.bin"
  m=$(best_of "$qmxtool" package "$d/pkg-old" "$d/pkg-new" "$d/upgrade.qup" --key "$demo_key")
  a=$(best_of sh -c "rm -rf '$d/inst' && cp -a '$d/pkg-old' '$d/inst' && '$qmxtool' upgrade '$d/inst' '$d/upgrade.qup'")
  cmp -s "$d/inst/$p.bin" "$d/new" || { echo "the package of $p does not rebuild the new file" >&2; exit 1; }
  xm=$(best_of xdelta3 -e -f -s "$d/old" "$d/new" "$d/xdelta-default.vcdiff")
  xa=$(best_of sh -c "rm -rf '$d/inst' && cp -a '$d/pkg-old' '$d/inst' && xdelta3 -d -f -s '$d/inst/$p.bin' '$d/xdelta-default.vcdiff' '$d/inst/$p.new'")
  ps=$(stat -c %s "$d/upgrade.qup")
  xs=$(stat -c %s "$d/xdelta-default.vcdiff")
  printf '%-10s | %-8s %10d %7s %7s %8s | %-14s %7s %7s %8s\n' "$p" package "$ps" $m "qmxtool upgrade" $a
  printf '%-10s | %-8s %10d %7s %7s %8s | %-14s %7s %7s %8s\n' "" "xdelta3*" "$xs" $xm "xdelta3 -d" $xa
  awk -v a="$ps" -v b="$xs" 'BEGIN { printf "%-10s size package/xdelta3* %.2f\n", "", a / b }'
  rm -rf "$d/inst"
done
