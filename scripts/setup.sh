#!/usr/bin/env bash
# One idempotent set-up step for a fresh Debian machine: the packages the build and the tests
# need, and the Wine prefixes (96 and 120 pixels per inch) inside the build tree.
# Safe to run again: it installs only what is missing and keeps prefixes that exist.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 fonts-wine fonts-liberation xvfb xauth x11-utils xdotool imagemagick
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

# Fonts the prefixes lack, so that windows look as Windows draws them: Wine's own fonts (Marlett
# for the title-bar buttons, Tahoma for dialogs, ...) go into each prefix's Fonts folder, where
# Wine looks for them; prefixes made before the package was there have none. Wine's "MS Sans
# Serif" is left out: it has no size above 20 pixels, so the loader's 24-pixel caption would
# shrink to 12 points. That name is mapped instead to Liberation Sans, the metric match of
# Arial, whose bold caption measures 185 x 27 pixels against 180 x 29 for Windows' bitmap font
# and fits the window. Its own marker, so that prefixes made earlier get it too.
add_fonts() {
  local prefix=$1
  if [ ! -f "$prefix/.qmx-ready" ] || [ -f "$prefix/.qmx-fonts" ]; then return; fi
  echo "setup: adding fonts to Wine prefix $prefix"
  mkdir -p "$prefix/drive_c/windows/Fonts"
  for font in /usr/share/wine/fonts/*; do
    [ -f "$font" ] || continue
    case "${font##*/}" in sserif*.fon | ms_sans_serif.ttf) continue ;; esac
    cp -n "$font" "$prefix/drive_c/windows/Fonts/"
  done
  WINEPREFIX=$prefix "$QMX_WINE64" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
    /v 'MS Sans Serif' /t REG_SZ /d 'Liberation Sans' /f >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -w
  touch "$prefix/.qmx-fonts"
}
add_fonts "$root/build/wineprefix"
add_fonts "$root/build/wineprefix120"
