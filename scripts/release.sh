#!/usr/bin/env bash
# Makes the release archive a publisher ships: build/release/QmxLoader-<version>.zip with the
# stripped i686 loader QmxStart.exe, qmxtool.exe for Windows (i686, runs on 32- and 64-bit
# Windows), qmxtool for Linux, INSTALL.txt and SHA256SUMS (a SHA-256 list of those files). The
# loader's debug symbols go next to the archive, in QmxStart.exe.debug, never into it.
# It builds what it needs in build/win32 and build/native, configuring them from the presets if
# they are not yet. The keys are those of these two builds, which must agree (see the README).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache} CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
command -v ccache >/dev/null || unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER

for preset in win32 native; do
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
done
cmake --build build/win32 --target QmxStart qmxtool
cmake --build build/native --target qmxtool

# The stored copies the loader reads are enciphered by qmxtool: both must hold the same key.
# Compared here, never printed.
key_of() { grep "^$1:" "build/$2/CMakeCache.txt" | cut -d= -f2- | sha256sum; }
for k in QMX_STORED_COPY_KEY QMX_SCRAMBLE_KEY; do
  if [ "$(key_of $k win32)" != "$(key_of $k native)" ]; then
    echo "release: $k differs between build/win32 and build/native: configure both with the same keys" >&2
    exit 1
  fi
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
name=QmxLoader-$version
out=$root/build/release
stage=$out/$name
rm -rf "$stage" "$out/$name.zip" "$out/QmxStart.exe.debug"
mkdir -p "$stage"

# The debug information goes into its own file; the shipped exe keeps a link to it by name.
i686-w64-mingw32-objcopy --only-keep-debug build/win32/loader/QmxStart.exe "$out/QmxStart.exe.debug"
i686-w64-mingw32-objcopy --strip-all --add-gnu-debuglink="$out/QmxStart.exe.debug" \
  build/win32/loader/QmxStart.exe "$stage/QmxStart.exe"
i686-w64-mingw32-strip --strip-all -o "$stage/qmxtool.exe" build/win32/tools/qmxtool.exe
strip --strip-all -o "$stage/qmxtool" build/native/tools/qmxtool
cp docs/release-install.txt "$stage/INSTALL.txt"
sed -i "s/@VERSION@/$version/" "$stage/INSTALL.txt"
(cd "$stage" && sha256sum QmxStart.exe qmxtool.exe qmxtool INSTALL.txt >SHA256SUMS)

(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")
rm -rf "$stage"
echo "release: $out/$name.zip (symbols: $out/QmxStart.exe.debug)"
