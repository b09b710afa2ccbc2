#!/usr/bin/env bash
# The delta (components/codec/KX_Delta*, through bench program qmx_delta) against xdelta3 -e -9, bsdiff
# and zstd --patch-from --ultra -22 --long=27, side by side on real pairs:
#   qemu     qemu-i386-static of two Debian versions of qemu-user-static (apt-get download;
#            QEMU_OLD / QEMU_NEW, default the oldest and the newest that apt-cache madison lists)
#   data     16 MiB of random bytes and the same with 800 scattered edits of 1 to 16 bytes
#   loader   QmxStart.exe (x86_64, stripped) built from two commits of this repository
#            (LOADER_OLD / LOADER_NEW, default c3c380c and 45352cd; a few minutes to build)
#   text1 text4 text16 text16x
#            text-like data: words of a small alphabet in lines, 1, 4 and 16 MiB, with 50, 200,
#            800 and 8,000 scattered edits (words replaced, inserted and deleted)
#   table    16 MiB table of text records and the same after a year of edits (make-data-pair.py),
#            the kind of file QMX keeps in its stored copies
#   tzdata   /usr/share/zoneinfo/tzdata.zi of the oldest and the newest tzdata that apt-cache
#            madison lists (TZDATA_OLD / TZDATA_NEW), a real data file of the time zone rules
# For every tool: delta bytes, make time (wall, user+sys) and peak memory, apply time and peak
# memory, each as a whole process under /usr/bin/time -v; every delta is applied and compared
# with the new file. Run by hand, never by the test command:
#   bash bench/delta-bench.sh [WORKDIR]        (default build/bench-pairs; PAIRS="qemu data loader")
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-$root/build/bench-pairs}
pairs=${PAIRS:-qemu data loader text1 text4 text16 text16x table tzdata}
mkdir -p "$work"

need=()
command -v xdelta3 >/dev/null || need+=(xdelta3)
command -v bsdiff >/dev/null || need+=(bsdiff)
command -v zstd >/dev/null || need+=(zstd)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ ! -f "$root/build/native/build.ninja" ]; then cmake --preset native -S "$root" >/dev/null; fi
cmake --build "$root/build/native" --target qmx_delta >/dev/null
qmx_delta=$root/build/native/bench/qmx_delta

make_qemu() {
  local d=$work/qemu
  [ -f "$d/old" ] && [ -f "$d/new" ] && return
  mkdir -p "$d"
  mapfile -t versions < <(apt-cache madison qemu-user-static | awk '{print $3}' | sort -V)
  local old=${QEMU_OLD:-${versions[0]}} new=${QEMU_NEW:-${versions[-1]}}
  if [ "$old" = "$new" ]; then echo "only one version of qemu-user-static is available" >&2; return 1; fi
  (cd "$d" && rm -rf x-old x-new ./*.deb &&
    apt-get download "qemu-user-static=$old" >/dev/null 2>&1 && mv qemu-user-static_*.deb old.deb &&
    apt-get download "qemu-user-static=$new" >/dev/null 2>&1 && mv qemu-user-static_*.deb new.deb &&
    dpkg -x old.deb x-old && dpkg -x new.deb x-new &&
    cp x-old/usr/bin/qemu-i386-static old && cp x-new/usr/bin/qemu-i386-static new &&
    rm -rf x-old x-new old.deb new.deb && echo "qemu-i386-static $old -> $new" >what)
}

make_data() {
  local d=$work/data
  [ -f "$d/old" ] && [ -f "$d/new" ] && return
  mkdir -p "$d"
  python3 - "$d/old" "$d/new" <<'PY'
import random, sys
rng = random.Random(800)
old = bytearray(rng.randbytes(16 << 20))
new = bytearray(old)
for _ in range(800):
    n = rng.randint(1, 16)
    p = rng.randrange(len(new) - n)
    new[p:p + n] = rng.randbytes(n)
open(sys.argv[1], "wb").write(old)
open(sys.argv[2], "wb").write(new)
PY
  echo "16 MiB of random bytes, 800 scattered edits of 1 to 16 bytes" >"$d/what"
}

# make_text NAME MiB EDITS: lines of words made of a small alphabet, and the same with EDITS
# scattered edits, each replacing, inserting or deleting a few words.
make_text() {
  local d=$work/$1
  [ -f "$d/old" ] && [ -f "$d/new" ] && return
  mkdir -p "$d"
  python3 - "$d/old" "$d/new" "$2" "$3" <<'PY'
import random, sys
old_name, new_name, mib, edits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(mib * 1000 + edits)
words = ["".join(rng.choice("etaoinshrdlu") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
out, size = [], 0
while size < mib << 20:
    line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + "\n"
    out.append(line)
    size += len(line)
old = "".join(out)[: mib << 20]
tokens = old.split(" ")
for _ in range(edits):
    i = rng.randrange(len(tokens))
    kind = rng.randrange(3)
    if kind == 0:
        tokens[i : i + rng.randint(1, 3)] = [rng.choice(words) for _ in range(rng.randint(1, 3))]
    elif kind == 1:
        tokens[i:i] = [rng.choice(words) for _ in range(rng.randint(1, 4))]
    else:
        del tokens[i : i + rng.randint(1, 4)]
open(old_name, "w").write(old)
open(new_name, "w").write(" ".join(tokens))
PY
  echo "$2 MiB of words from a small alphabet, $3 scattered edits" >"$d/what"
}
make_text1() { make_text text1 1 50; }
make_text4() { make_text text4 4 200; }
make_text16() { make_text text16 16 800; }
make_text16x() { make_text text16x 16 8000; }

make_table() {
  local d=$work/table
  [ -f "$d/old" ] && [ -f "$d/new" ] && return
  mkdir -p "$d"
  python3 "$root/bench/make-data-pair.py" "$d/old" "$d/new" 16
  echo "16 MiB table of text records, a year of edits" >"$d/what"
}

make_tzdata() {
  local d=$work/tzdata
  [ -f "$d/old" ] && [ -f "$d/new" ] && return
  mkdir -p "$d"
  mapfile -t versions < <(apt-cache madison tzdata | awk '{print $3}' | sort -uV)
  local old=${TZDATA_OLD:-${versions[0]}} new=${TZDATA_NEW:-${versions[-1]}} side v
  if [ "$old" = "$new" ]; then echo "only one version of tzdata is available" >&2; return 1; fi
  for side in old new; do
    v=$old
    [ $side = new ] && v=$new
    (cd "$d" && rm -rf x ./*.deb && apt-get download "tzdata=$v" >/dev/null 2>&1 && dpkg -x tzdata_*.deb x &&
      cp x/usr/share/zoneinfo/tzdata.zi "$side" && rm -rf x ./*.deb)
  done
  echo "tzdata.zi of tzdata $old -> $new" >"$d/what"
}

make_loader() {
  local d=$work/loader
  [ -f "$d/old" ] && [ -f "$d/new" ] && return
  mkdir -p "$d"
  local side commit src
  for side in old new; do
    commit=$(git -C "$root" rev-parse --short "${LOADER_OLD:-c3c380c}")
    [ $side = new ] && commit=$(git -C "$root" rev-parse --short "${LOADER_NEW:-45352cd}")
    src=$d/src-$side
    rm -rf "$src" && mkdir -p "$src"
    git -C "$root" archive "$commit" | tar -x -C "$src"
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMX_BUILD_TESTS=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake" >/dev/null
    cmake --build "$src/build" --target QmxStart >/dev/null
    x86_64-w64-mingw32-strip -o "$d/$side" "$(find "$src/build" -name QmxStart.exe | head -1)"
    echo "$commit" >"$d/commit-$side"
    rm -rf "$src"
  done
  echo "QmxStart.exe (x86_64, stripped) $(cat "$d/commit-old") -> $(cat "$d/commit-new")" >"$d/what"
}

# measure OUTFILE CMD...: runs CMD under /usr/bin/time -v; prints "wall cpu peakKiB".
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  awk -F': ' '/Elapsed \(wall/ { n = split($2, t, ":"); w = t[n] + (n > 1 ? t[n-1] * 60 : 0) + (n > 2 ? t[n-2] * 3600 : 0) }
    /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
    END { printf "%.2f %.2f %d", w, u + s, m }' "$work/time.txt"
}

row() {  # pair tool delta-file make apply
  printf '%-7s %-8s %10d | %7s %7s %8s | %7s %7s %8s\n' "$1" "$2" "$(stat -c %s "$3")" $4 $5
}

printf '%-7s %-8s %10s | %7s %7s %8s | %7s %7s %8s\n' pair tool bytes make_s cpu_s KiB apply_s cpu_s KiB
for p in $pairs; do
  "make_$p"
  d=$work/$p
  echo "# $p: $(cat "$d/what"): $(stat -c %s "$d/old") -> $(stat -c %s "$d/new") bytes"
  m=$(measure "$qmx_delta" delta "$d/old" "$d/new" "$d/qmx.delta")
  a=$(measure "$qmx_delta" undelta "$d/old" "$d/qmx.delta" "$d/rebuilt")
  cmp -s "$d/rebuilt" "$d/new" || { echo "qmx_delta did not rebuild $p" >&2; exit 1; }
  row "$p" qmx_delta "$d/qmx.delta" "$m" "$a"
  m=$(measure xdelta3 -e -9 -f -s "$d/old" "$d/new" "$d/x.vcdiff")
  a=$(measure xdelta3 -d -f -s "$d/old" "$d/x.vcdiff" "$d/rebuilt")
  cmp -s "$d/rebuilt" "$d/new" || { echo "xdelta3 did not rebuild $p" >&2; exit 1; }
  row "" xdelta3 "$d/x.vcdiff" "$m" "$a"
  m=$(measure bsdiff "$d/old" "$d/new" "$d/b.pat")
  a=$(measure bspatch "$d/old" "$d/rebuilt" "$d/b.pat")
  cmp -s "$d/rebuilt" "$d/new" || { echo "bspatch did not rebuild $p" >&2; exit 1; }
  row "" bsdiff "$d/b.pat" "$m" "$a"
  m=$(measure zstd -q -f --patch-from="$d/old" --ultra -22 --long=27 "$d/new" -o "$d/z.zst")
  a=$(measure zstd -q -f -d --patch-from="$d/old" --long=27 "$d/z.zst" -o "$d/rebuilt")
  cmp -s "$d/rebuilt" "$d/new" || { echo "zstd did not rebuild $p" >&2; exit 1; }
  row "" zstd "$d/z.zst" "$m" "$a"
  rm -f "$d/rebuilt"
done

# qmxtool package on the same pairs: the old file as QMX.EXE of an installation folder, the new
# one as QMX.EXE of the next version; the package (which keeps the smallest of the library patch,
# the delta and the whole file) made by the native tool with the demo key, applied natively with
# `qmxtool upgrade` to a copy of the old folder, and compared with the new file.
package_rows() {
  cmake --build "$root/build/native" --target qmxtool >/dev/null
  local tool=$root/build/native/tools/qmxtool p d m a
  for p in $pairs; do
    d=$work/$p/package
    rm -rf "$d" && mkdir -p "$d/old" "$d/new"
    cp "$work/$p/old" "$d/old/QMX.EXE" && cp "$work/$p/new" "$d/new/QMX.EXE"
    m=$(measure "$tool" package "$d/old" "$d/new" "$d/upgrade.qup" --key "$root/keys/demo-upgrade-private.pem")
    cp -r "$d/old" "$d/inst"
    a=$(measure "$tool" upgrade "$d/inst" "$d/upgrade.qup")
    cmp -s "$d/inst/QMX.EXE" "$work/$p/new" || { echo "qmxtool upgrade did not rebuild $p" >&2; exit 1; }
    row "$p" package "$d/upgrade.qup" "$m" "$a"
    rm -rf "$d"
  done
}
package_rows
