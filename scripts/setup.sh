#!/usr/bin/env bash
# One idempotent set-up step for a fresh Debian machine: the packages the build and the tests
# need, and the Wine prefixes (96 and 120 pixels per inch) inside the build tree.
# Safe to run again: it installs only what is missing and keeps prefixes that exist.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 fonts-wine fonts-liberation xvfb xauth x11-utils xdotool imagemagick
  googletest libgtest-dev libbenchmark-dev libssl-dev libcli11-dev zlib1g-dev libz-mingw-w64-dev
  osslsigncode openssl zip unzip python3
  libdivsufsort-dev
  libcurl4-openssl-dev nginx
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

# 32-bit Wine for the shipped i686 loader. Some kernels refuse 32-bit Linux programs ("Exec
# format error"); there the i386 ELF format is registered with binfmt_misc for qemu's user-mode
# emulator (flag F: the kernel opens the emulator at registration, so it also works inside
# containers and chroots). Where 32-bit programs run natively nothing is registered.
# A 93-byte i386 ELF that only calls exit(0) tells which case this machine is.
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
probe=$(mktemp)
echo f0VMRgEBAQAAAAAAAAAAAAIAAwABAAAAVIAECDQAAAAAAAAAAAAAADQAIAABAAAAAAAAAAEAAAAAAAAAAIAECACABAhdAAAAXQAAAAUAAAAAEAAAMdu4AQAAAM2A \
  | base64 -d >"$probe"
chmod +x "$probe"
runs32=yes
if ! "$probe" 2>/dev/null; then
  if [ ! -x /usr/bin/qemu-i386-static ]; then
    echo "setup: this kernel runs no 32-bit programs; installing qemu-user-static"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends qemu-user-static >/dev/null
  fi
  binfmt=/proc/sys/fs/binfmt_misc
  # Without the right to mount or register (an unprivileged container) the i686 runs are skipped.
  [ -e $binfmt/register ] || $sudo mount -t binfmt_misc binfmt_misc $binfmt || true
  # The package may have registered qemu-i386 itself, without the F flag (then the emulator
  # is looked up by path at each start, which fails inside other mount namespaces): replace it.
  if [ -e $binfmt/qemu-i386 ] && ! grep -q '^flags:.*F' $binfmt/qemu-i386; then
    echo -1 | $sudo tee $binfmt/qemu-i386 >/dev/null || true
  fi
  if [ ! -e $binfmt/qemu-i386 ]; then
    echo "setup: registering i386 programs for /usr/bin/qemu-i386-static"
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      | $sudo tee $binfmt/register >/dev/null || true
  fi
  if ! "$probe"; then
    echo "setup: 32-bit programs do not run on this machine: no 32-bit Wine, no i686 tests" >&2
    runs32=
  fi
fi
rm -f "$probe"
if [ -n "$runs32" ] && [ ! -x /usr/lib/wine/wine ]; then
  echo "setup: installing 32-bit Wine (wine32:i386)"
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends wine32:i386 >/dev/null
fi

# Wine prefixes, all 64-bit: build/wineprefix and build/wineprefix120 for the x86_64 tests at 96
# and 120 pixels per inch, and build/wineprefix32 and build/wineprefix32-120 for the i686 tests. These are made with
# 32-bit Wine installed, so that it holds the 32-bit system (syswow64): only the test programs
# themselves then run as 32-bit processes, while Wine's own services stay 64-bit and native (a
# 32-bit-only prefix would run every one of them under the emulator too, each costing a minute at
# every start of its Wine server). Only the first prefix is booted; with 32-bit Wine installed that
# takes minutes, since part of it runs emulated. The others are copies of it with their own
# resolution, which take seconds.
. "$root/scripts/wine-env.sh"
set_dpi() {
  local prefix=$1 dpi=$2
  WINEPREFIX=$prefix "$QMX_WINE64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  WINEPREFIX=$prefix "$QMX_WINE64" reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -w
}
make_prefix() {
  local prefix=$1 dpi=$2 from=${3:-}
  if [ -f "$prefix/.qmx-ready" ]; then return; fi
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  if [ -n "$from" ] && [ -f "$from/.qmx-ready" ]; then
    echo "setup: preparing Wine prefix $prefix ($dpi pixels per inch) as a copy of $from"
    WINEPREFIX=$from wineserver -w
    cp -a "$from" "$prefix"
    rm -f "$prefix/.qmx-ready"
  else
    echo "setup: preparing Wine prefix $prefix ($dpi pixels per inch)"
    WINEPREFIX=$prefix "$QMX_WINE64" wineboot -i >/dev/null 2>&1 || true
  fi
  set_dpi "$prefix" "$dpi"
  touch "$prefix/.qmx-ready"
}
make_prefix "$root/build/wineprefix" 96
make_prefix "$root/build/wineprefix120" 120 "$root/build/wineprefix"
if [ -n "$QMX_WINE32" ]; then
  make_prefix "$root/build/wineprefix32" 96 "$root/build/wineprefix"
  make_prefix "$root/build/wineprefix32-120" 120 "$root/build/wineprefix32"
fi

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
if [ -n "$QMX_WINE32" ]; then
  add_fonts "$root/build/wineprefix32"
  add_fonts "$root/build/wineprefix32-120"
fi
