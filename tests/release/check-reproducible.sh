#!/usr/bin/env bash
# Checks that the release is reproducible: scripts/release.sh --demo-keys, run in two fresh clones
# of the commit (HEAD by default) in folders of different names and depths, one after the other
# and with a different time zone, umask and locale, gives the same archive and the same debug
# files, byte for byte. Where they differ it names the files inside the archive that differ.
#   check-reproducible.sh [--against ZIP] [COMMIT]
# With --against, one of the two builds is one already made (scripts/test.sh passes the release it
# has just built in an unchanged working tree of that commit, with its debug files beside it), and
# only one clone is built.
# Compilers run without ccache. Prints the time each build took. Exit code 1 if they differ.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
against_zip=''
if [ "${1:-}" = --against ]; then against_zip=$2; shift 2; fi
commit=$(git -C "$root" rev-parse "${1:-HEAD}") || exit 1
work=$(mktemp -d /tmp/qmx-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER SOURCE_DATE_EPOCH
export CMAKE_CXX_COMPILER_LAUNCHER='' CMAKE_C_COMPILER_LAUNCHER=''

# build FOLDER TZ UMASK: a release of the commit from a fresh clone in FOLDER, into FOLDER.out.
build() {
  local dir=$1 tz=$2 mask=$3 start
  start=$(date +%s)
  git clone --quiet --no-checkout "$root" "$dir" && git -C "$dir" checkout --quiet "$commit" || return 1
  if ! (cd "$dir" && umask "$mask" && TZ=$tz LANG=C.UTF-8 bash scripts/release.sh --demo-keys --out "$dir.out") \
    >"$dir.log" 2>&1; then
    tail -n 30 "$dir.log" >&2
    echo "check-reproducible: the release build in $dir failed" >&2
    return 1
  fi
  echo "check-reproducible: release build in $dir: $(($(date +%s) - start)) s"
}

first=$work/a
second=$work/second-clone-in-a/deeper-folder
mkdir -p "$(dirname "$second")"
if [ -n "$against_zip" ]; then
  mkdir -p "$first.out"
  cp "$against_zip" "$(dirname "$against_zip")"/*.exe.debug "$first.out/" || exit 1
else
  build "$first" UTC 022 || exit 1
fi
build "$second" America/New_York 077 || exit 1

status=0
for f in $(cd "$second.out" && ls); do
  if [ ! -f "$first.out/$f" ]; then
    echo "check-reproducible: $f was made by one build only" >&2
    status=1
  elif ! cmp -s "$first.out/$f" "$second.out/$f"; then
    echo "check-reproducible: $f differs between the two builds" >&2
    status=1
    if [[ $f == *.zip ]]; then
      mkdir -p "$work/x1" "$work/x2"
      (cd "$work/x1" && unzip -q "$first.out/$f")
      (cd "$work/x2" && unzip -q "$second.out/$f")
      diff -r "$work/x1" "$work/x2" >&2
      zipinfo -v "$first.out/$f" >"$work/z1"
      zipinfo -v "$second.out/$f" >"$work/z2"
      diff "$work/z1" "$work/z2" | head -n 20 >&2
    else
      cmp -l "$first.out/$f" "$second.out/$f" | head -n 10 >&2
    fi
  fi
done
[ "$(cd "$first.out" && ls | sort)" = "$(cd "$second.out" && ls | sort)" ] ||
  { echo "check-reproducible: the two builds made different files" >&2; status=1; }
[ $status -eq 0 ] && echo "check-reproducible: the release of ${commit:0:12} is reproducible ($(cd "$second.out" && ls | tr '\n' ' '))"
exit $status
