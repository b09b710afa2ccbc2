#!/usr/bin/env bash
# Checks a release archive made by scripts/release.sh: exactly the shipped files in one folder,
# each matching SHA256SUMS; the loader is the i686 build, large-address-aware, stripped of its
# debug information, with its version resource and application manifest; qmxtool.exe is an i686
# Windows program and qmxtool a Linux one. Prints each failed check; exit code 1 if any failed.
set -uo pipefail
zip=${1:?usage: check-release.sh QmxLoader-VERSION.zip}
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-release: $*" >&2; failed=1; }

cd "$work" && cmake -E tar xf "$zip" || { echo "check-release: cannot unpack $zip" >&2; exit 1; }
name=$(basename "$zip" .zip)
[ -d "$name" ] || { echo "check-release: no folder $name in the archive" >&2; exit 1; }
cd "$name"
listing=$(cd "$work" && find . -mindepth 1 | sort | tr '\n' ' ')
expected=$(printf './%s ' "$name" "$name/INSTALL.txt" "$name/QmxStart.exe" "$name/SHA256SUMS" "$name/qmxtool" "$name/qmxtool.exe")
[ "$listing" = "$expected" ] || fail "the archive holds $listing instead of $expected"
sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not match the files"
[ "$(cut -c67- SHA256SUMS | sort | tr '\n' ' ')" = "INSTALL.txt QmxStart.exe qmxtool qmxtool.exe " ] ||
  fail "SHA256SUMS does not list every shipped file"

headers=$(i686-w64-mingw32-objdump -f -p QmxStart.exe 2>/dev/null)
grep -q 'file format pei-i386' <<<"$headers" || fail "QmxStart.exe is not an i686 program"
grep -q 'large address aware' <<<"$headers" || fail "QmxStart.exe is not large-address-aware"
grep -q 'Subsystem.*Windows GUI' <<<"$headers" || fail "QmxStart.exe is not a GUI program"
sections=$(i686-w64-mingw32-objdump -h QmxStart.exe)
grep -q '\.debug_' <<<"$sections" && fail "QmxStart.exe carries debug information"
# Resource types at the top of the resource directory: 16 version, 24 manifest.
types=$(awk '/Resource Directory section/{r=1} r && /^0[0-9a-f][0-9a-f]   Entry: ID:/{sub(",", "", $4); print $4}' <<<"$headers")
grep -qx '0x000010' <<<"$types" || fail "QmxStart.exe has no version resource"
grep -qx '0x000018' <<<"$types" || fail "QmxStart.exe has no manifest"
i686-w64-mingw32-objcopy -O binary --only-section=.rsrc QmxStart.exe "$work/rsrc"
strings -el "$work/rsrc" | grep -A1 -x ProductVersion | grep -qx '[0-9]*\.[0-9]*\.[0-9]*\.[0-9]*' ||
  fail "the version resource names no product version"
grep -q 'name="QmxLoader.QmxStart"' "$work/rsrc" || fail "the manifest is not the loader's"
size=$(stat -c %s QmxStart.exe)
[ "$size" -lt 2000000 ] || fail "QmxStart.exe is $size bytes: not stripped"

i686-w64-mingw32-objdump -f qmxtool.exe 2>/dev/null | grep -q 'file format pei-i386' ||
  fail "qmxtool.exe is not an i686 Windows program"
file_head=$(head -c 4 qmxtool | od -An -c | tr -d ' ')
[ "$file_head" = '177ELF' ] || fail "qmxtool is not a Linux program"
./qmxtool --help >/dev/null 2>&1 || fail "qmxtool does not run"
grep -q 'qmxtool encipher' INSTALL.txt || fail "INSTALL.txt does not say how to encipher the data files"

[ $failed -eq 0 ] && echo "check-release: $name.zip is complete"
exit $failed
