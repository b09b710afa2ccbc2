#!/usr/bin/env bash
# One idempotent set-up step for a fresh Debian machine: the packages the build and the tests
# need, and the Wine prefixes (96 and 120 pixels per inch) inside the build tree.
# Safe to run again: it installs only what is missing and keeps prefixes that exist.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 xvfb xauth x11-utils xdotool imagemagick
  googletest libgtest-dev libbenchmark-dev libssl-dev libcli11-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Wine prefixes. 64-bit only: this machine runs no 32-bit Linux programs, so no wine32.
. "$root/scripts/wine-env.sh"
make_prefix() {
  local prefix=$1 dpi=$2
  if [ -f "$prefix/.qmx-ready" ]; then return; fi
  echo "setup: preparing Wine prefix $prefix ($dpi pixels per inch)"
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  WINEPREFIX=$prefix "$QMX_WINE64" wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX=$prefix "$QMX_WINE64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  WINEPREFIX=$prefix "$QMX_WINE64" reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -w
  touch "$prefix/.qmx-ready"
}
make_prefix "$root/build/wineprefix" 96
make_prefix "$root/build/wineprefix120" 120
