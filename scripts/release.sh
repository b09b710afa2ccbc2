#!/usr/bin/env bash
# Makes the release archive a publisher ships: build/release/QmxLoader-<version>.zip with the
# stripped i686 loader QmxStart.exe, the upgrade program QmxUpgrade.exe beside it, qmxtool.exe for
# Windows (i686, runs on 32- and 64-bit Windows), qmxtool for Linux, INSTALL.txt and SHA256SUMS (a
# SHA-256 list of those files). The debug symbols of the two programs go next to the archive, in
# QmxStart.exe.debug and QmxUpgrade.exe.debug, never into it.
#
#   scripts/release.sh [--demo-keys] [--out DIR] [-DSETTING=VALUE...]
#
# It configures its own builds, build/release-win32 and build/release-native, afresh on every run
# from the same settings (objects already built stay valid), so that the loader and both tools
# carry the same keys and nothing of an earlier configuration leaks in.
#
# Keys. The publisher's keys come from QMX_RELEASE_SETTINGS, a CMake script read with `cmake -C`
# that sets them (set(QMX_STORED_COPY_KEY "..." CACHE STRING "") and so on; keep it out of the
# repository), or from -D settings on the command line. A release whose keys are still the
# repository's demo values is refused, naming those settings; with --demo-keys it is made, and its
# archive's name and its INSTALL.txt say so (for the demo and the tests).
#
# Signing. With QMX_SIGN_PFX naming a code-signing certificate and its key (a PKCS#12 file), every
# shipped .exe is signed with Authenticode (SHA-256) by osslsigncode; the PFX's password comes from
# the file QMX_SIGN_PASSWORD_FILE or from QMX_SIGN_PASSWORD, is handed to osslsigncode in a file
# (never on a command line) and is never printed. QMX_SIGN_TIMESTAMP_URL names an RFC 3161 time
# stamp server whose time stamp is added. Without a certificate the release is unsigned, and the
# script says so loudly.
#
# Reproducible: two runs from clones of one commit, in folders of different names and at different
# times, give the same archive and the same debug file, byte for byte (before signing, which adds
# only the signature). Times come from SOURCE_DATE_EPOCH, by default the commit's time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Files named by the caller, as absolute paths (the script works from the repository's root).
absolute() { [ -z "$1" ] || [ "${1:0:1}" = / ] && echo "$1" || echo "$PWD/$1"; }
QMX_SIGN_PFX=$(absolute "${QMX_SIGN_PFX:-}")
QMX_SIGN_PASSWORD_FILE=$(absolute "${QMX_SIGN_PASSWORD_FILE:-}")
QMX_RELEASE_SETTINGS=$(absolute "${QMX_RELEASE_SETTINGS:-}")

# The password leaves the environment at once, so that no build step inherits it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passfile=
if [ -n "${QMX_SIGN_PASSWORD_FILE:-}" ]; then
  passfile=$QMX_SIGN_PASSWORD_FILE
elif [ -n "${QMX_SIGN_PASSWORD+set}" ]; then
  passfile=$work/password
  (umask 077 && printf '%s' "$QMX_SIGN_PASSWORD" >"$passfile")
fi
unset QMX_SIGN_PASSWORD

demo_keys=
out=$root/build/release
settings=()
while [ $# -gt 0 ]; do
  case $1 in
    --demo-keys) demo_keys=1 ;;
    --out) out=$(mkdir -p "$2" && cd "$2" && pwd) || exit 2; shift ;;
    -D*) settings+=("$1") ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "release: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "${QMX_RELEASE_SETTINGS:-}" ]; then
  [ -f "$QMX_RELEASE_SETTINGS" ] || { echo "release: QMX_RELEASE_SETTINGS names no file" >&2; exit 2; }
  settings=(-C "$QMX_RELEASE_SETTINGS" "${settings[@]}")
fi
if [ -n "${QMX_SIGN_PFX:-}" ]; then
  [ -f "$QMX_SIGN_PFX" ] || { echo "release: QMX_SIGN_PFX names no file" >&2; exit 2; }
  [ -z "$passfile" ] || [ -f "$passfile" ] || { echo "release: QMX_SIGN_PASSWORD_FILE names no file" >&2; exit 2; }
  command -v osslsigncode >/dev/null || { echo "release: signing needs osslsigncode (scripts/setup.sh installs it)" >&2; exit 1; }
fi
cd "$root"

# Every time written into the release is the commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
    echo "release: not a git checkout: set SOURCE_DATE_EPOCH to the sources' time (seconds since 1970)" >&2
    exit 2
  }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "release: note: the working tree has changes that are not committed; this release is not that of a commit" >&2
fi

export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache} CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
command -v ccache >/dev/null || unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
# The cache may only give back what the compiler itself would make from this command: no rewriting
# of paths to relative ones (they would reach the debug information and differ from a build without
# the cache) and no leniency about the time macros or about headers made during the build.
unset CCACHE_BASEDIR CCACHE_SLOPPINESS

win32=build/release-win32
native=build/release-native
configure() {
  local preset=$1 dir=$2
  shift 2
  rm -f "$dir/CMakeCache.txt"
  cmake "${settings[@]}" --preset "$preset" -B "$dir" -DQMX_BUILD_TESTS=OFF -DQMX_BUILD_BENCH=OFF "$@" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    echo "release: configuring $dir failed" >&2
    exit 1
  }
}
configure win32 "$win32" -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure native "$native" -DCMAKE_BUILD_TYPE=Release

# The stored copies the loader reads are enciphered by qmxtool, and QmxUpgrade.exe enciphers the
# stored copies it rebuilds from the plain changes that qmxtool packs: all of them must hold the same
# keys (the loader and QmxUpgrade.exe share the win32 build's). Compared here, never printed.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
for k in QMX_STORED_COPY_KEY QMX_SCRAMBLE_KEY QMX_UPGRADE_PUBLIC_KEY; do
  if [ "$(cache_value $k $win32 | sha256sum)" != "$(cache_value $k $native | sha256sum)" ]; then
    echo "release: $k differs between $win32 and $native" >&2
    exit 1
  fi
done

# Keys still at the repository's demo values (the builds list them, see cmake/Keys.cmake).
demo_settings=$( (cache_value QMX_DEMO_KEY_SETTINGS $win32; cache_value QMX_DEMO_KEY_SETTINGS $native) |
  tr ';' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//')
version=$(cache_value CMAKE_PROJECT_VERSION $win32)
name=QmxLoader-$version
if [ -n "$demo_settings" ]; then
  if [ -z "$demo_keys" ]; then
    cat >&2 <<EOF
release: refused: these key settings still hold the repository's demo values, which anyone can read:
release:   $demo_settings
release: Give your own for each, in a CMake script named by QMX_RELEASE_SETTINGS, for example
release:   set($(echo "$demo_settings" | cut -d' ' -f1) "..." CACHE STRING "")
release: or as -D settings. A demo release, with the demo keys and named so, needs --demo-keys.
EOF
    exit 1
  fi
  name=$name-DEMO-KEYS
  echo "release: DEMO release with the repository's demo keys ($demo_settings): not for shipping" >&2
fi

cmake --build "$win32" --target QmxStart QmxUpgrade qmxtool
cmake --build "$native" --target qmxtool

stage=$out/$name
rm -rf "$stage" "$out/$name.zip" "$out/QmxStart.exe.debug" "$out/QmxUpgrade.exe.debug"
mkdir -p "$stage"

# The debug information goes into its own file; the shipped exe keeps a link to it by name (and
# its CRC, which is thus as reproducible as the debug file).
for program in loader/QmxStart upgrade/QmxUpgrade; do
  exe=$(basename "$program").exe
  i686-w64-mingw32-objcopy --only-keep-debug "$win32/$program.exe" "$out/$exe.debug"
  i686-w64-mingw32-objcopy --strip-all --add-gnu-debuglink="$out/$exe.debug" "$win32/$program.exe" "$stage/$exe"
done
i686-w64-mingw32-strip --strip-all -o "$stage/qmxtool.exe" "$win32/tools/qmxtool.exe"
strip --strip-all -o "$stage/qmxtool" "$native/tools/qmxtool"

# INSTALL.txt: the version, and for a demo release a notice at the top.
notice=$work/notice
: >"$notice"
if [ -n "$demo_settings" ]; then
  cat >"$notice" <<EOF

*** DEMO RELEASE: NOT FOR SHIPPING ***
This release carries the demo keys from the QMX Loader repository, which anyone can read:
data files enciphered with it are not protected. Settings at their demo values:
  $demo_settings
Make your release with your own keys (see "Releasing" in the repository's README).
EOF
fi
sed "s/@VERSION@/$version/" docs/release-install.txt |
  awk -v notice="$notice" '$0 == "@NOTICE@" { while ((getline line < notice) > 0) print line; next } { print }' \
    >"$stage/INSTALL.txt"

if [ -n "${QMX_SIGN_PFX:-}" ]; then
  for exe in "$stage"/*.exe; do
    args=(sign -pkcs12 "$QMX_SIGN_PFX" -h sha256 -n "QMX Loader")
    [ -n "$passfile" ] && args+=(-readpass "$passfile")
    [ -n "${QMX_SIGN_TIMESTAMP_URL:-}" ] && args+=(-ts "$QMX_SIGN_TIMESTAMP_URL")
    if ! osslsigncode "${args[@]}" -in "$exe" -out "$exe.signed" >"$work/sign.log" 2>&1; then
      cat "$work/sign.log" >&2
      echo "release: signing $(basename "$exe") failed" >&2
      exit 1
    fi
    mv "$exe.signed" "$exe"
    echo "release: signed $(basename "$exe") (Authenticode, SHA-256${QMX_SIGN_TIMESTAMP_URL:+, time-stamped})"
  done
  signed=1
else
  signed=
  cat >&2 <<'EOF'
release: ************************************************************************
release: *  UNSIGNED RELEASE: no code-signing certificate was given (QMX_SIGN_PFX).
release: *  Windows SmartScreen will warn users away from its programs.
release: ************************************************************************
EOF
fi

# The archive: entries in a fixed order, with fixed modes and the commit's time, without the extra
# fields that carry owners and further times.
(cd "$stage" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | sort | xargs sha256sum >SHA256SUMS)
chmod 0755 "$stage" "$stage"/*.exe "$stage/qmxtool"
chmod 0644 "$stage/INSTALL.txt" "$stage/SHA256SUMS"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$out" && find "$name" | sort | zip -q -X -@ "$name.zip")
rm -rf "$stage"
echo "release: $out/$name.zip${signed:+ (signed)} (symbols: $out/QmxStart.exe.debug, $out/QmxUpgrade.exe.debug)"
