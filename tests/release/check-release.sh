#!/usr/bin/env bash
# Checks a release archive made by scripts/release.sh: exactly the shipped files in one folder,
# each matching SHA256SUMS; the loader is the i686 build, large-address-aware, stripped of its
# debug information, with its version resource and application manifest; qmxtool.exe is an i686
# Windows program and qmxtool a Linux one. One version everywhere: the project's (CMakeLists.txt),
# the archive's name, the version resources of the loader and the upgrade program (their numbers
# and texts), their manifests and INSTALL.txt. A demo-key release says so in its name and its INSTALL.txt, and only such a one.
#   check-release.sh [--signed CAFILE] QmxLoader-VERSION[-DEMO-KEYS].zip
# With --signed, every .exe must carry a valid Authenticode signature whose chain ends in CAFILE.
# Prints each failed check; exit code 1 if any failed.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cafile=
if [ "${1:-}" = --signed ]; then cafile=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2; fi
zip=${1:?usage: check-release.sh [--signed CAFILE] QmxLoader-VERSION.zip}
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-release: $*" >&2; failed=1; }

cd "$work" && unzip -q "$zip" || { echo "check-release: cannot unpack $zip" >&2; exit 1; }
name=$(basename "$zip" .zip)
[ -d "$name" ] || { echo "check-release: no folder $name in the archive" >&2; exit 1; }
cd "$name" || exit 1
listing=$(cd "$work" && find . -mindepth 1 | sort | tr '\n' ' ')
expected=$(printf './%s ' "$name" "$name/INSTALL.txt" "$name/QmxStart.exe" "$name/QmxUpgrade.exe" "$name/SHA256SUMS" \
  "$name/qmxtool" "$name/qmxtool.exe")
[ "$listing" = "$expected" ] || fail "the archive holds $listing instead of $expected"
sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not match the files"
[ "$(cut -c67- SHA256SUMS | sort | tr '\n' ' ')" = "INSTALL.txt QmxStart.exe QmxUpgrade.exe qmxtool qmxtool.exe " ] ||
  fail "SHA256SUMS does not list every shipped file"

# Both programs: i686, large-address-aware, GUI, stripped (naming their debug file), with their
# version resource and a manifest that requests no execution level (so that they get the same
# file virtualisation as QMX.EXE).
check_program() {
  local exe=$1 headers sections types
  headers=$(i686-w64-mingw32-objdump -f -p "$exe" 2>/dev/null)
  grep -q 'file format pei-i386' <<<"$headers" || fail "$exe is not an i686 program"
  grep -q 'large address aware' <<<"$headers" || fail "$exe is not large-address-aware"
  grep -q 'Subsystem.*Windows GUI' <<<"$headers" || fail "$exe is not a GUI program"
  sections=$(i686-w64-mingw32-objdump -h "$exe")
  grep -q '\.debug_' <<<"$sections" && fail "$exe carries debug information"
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "$exe does not name its debug file"
  # Resource types at the top of the resource directory: 16 version, 24 manifest.
  types=$(awk '/Resource Directory section/{r=1} r && /^0[0-9a-f][0-9a-f]   Entry: ID:/{sub(",", "", $4); print $4}' <<<"$headers")
  grep -qx '0x000010' <<<"$types" || fail "$exe has no version resource"
  grep -qx '0x000018' <<<"$types" || fail "$exe has no manifest"
  grep -q 'requestedExecutionLevel' "$exe" && fail "$exe requests an execution level"
  i686-w64-mingw32-objdump -t "$exe" | grep -qx 'no symbols' || fail "$exe has a symbol table: not stripped"
}
check_program QmxStart.exe
check_program QmxUpgrade.exe

# One version: the project's, in the archive's name, the version resource, the manifest and
# INSTALL.txt.
project=$(sed -n 's/^project(QmxLoader VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[[ $name =~ ^QmxLoader-([0-9]+\.[0-9]+\.[0-9]+)(-DEMO-KEYS)?$ ]] || fail "the archive's name $name names no version"
named=${BASH_REMATCH[1]:-}
[ "$named" = "$project" ] || fail "the archive's name says $named, the project is $project"
for exe in QmxStart.exe QmxUpgrade.exe; do
i686-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$work/rsrc"
# The fixed part of the version resource (after its signature 0xFEEF04BD: file and product
# version as two 32-bit halves each), its texts, and the manifest's assembly version.
resource=$(python3 - "$work/rsrc" "${exe%.exe}" <<'EOF'
import re, struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no VS_FIXEDFILEINFO")
_, _, fms, fls, pms, pls = struct.unpack_from("<6I", data, at)
v = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
text = data.decode("utf-16-le", "ignore")
def value(key):
    m = re.search(key + "\x00+([^\x00]*)\x00", text)
    return m.group(1) if m else "none"
m = re.search(rb'name="QmxLoader\.' + sys.argv[2].encode() + rb'" version="([^"]*)"', data)
print("fixed-file", v(fms, fls))
print("fixed-product", v(pms, pls))
print("FileVersion", value("FileVersion"))
print("ProductVersion", value("ProductVersion"))
print("manifest", m.group(1).decode() if m else "none")
EOF
) || fail "cannot read the version resource"
while read -r what found; do
  [ "$found" = "$project.0" ] || fail "$exe's $what version is $found, the project's is $project.0"
done <<<"$resource"
done
[ "$(head -n 1 INSTALL.txt)" = "QMX Loader $project" ] || fail "INSTALL.txt does not begin with the version $project"

# Demo keys: named in the archive and in INSTALL.txt, or in neither.
if [[ $name == *-DEMO-KEYS ]]; then
  grep -q 'DEMO RELEASE' INSTALL.txt || fail "a demo-key release whose INSTALL.txt does not say so"
else
  grep -q 'DEMO RELEASE' INSTALL.txt && fail "INSTALL.txt speaks of demo keys in a release not named so"
fi

i686-w64-mingw32-objdump -f qmxtool.exe 2>/dev/null | grep -q 'file format pei-i386' ||
  fail "qmxtool.exe is not an i686 Windows program"
file_head=$(head -c 4 qmxtool | od -An -c | tr -d ' ')
[ "$file_head" = '177ELF' ] || fail "qmxtool is not a Linux program"
./qmxtool --help >/dev/null 2>&1 || fail "qmxtool does not run"
grep -q 'qmxtool encipher' INSTALL.txt || fail "INSTALL.txt does not say how to encipher the data files"
# The glibc version INSTALL.txt names is the newest one the Linux tool needs.
needs=$(objdump -T qmxtool | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1 | cut -d_ -f2)
grep -q "glibc $needs or later" INSTALL.txt || fail "INSTALL.txt does not say that qmxtool needs glibc $needs or later"

if [ -n "$cafile" ]; then
  for exe in *.exe; do
    osslsigncode verify -CAfile "$cafile" -in "$exe" >"$work/verify.log" 2>&1 ||
      { cat "$work/verify.log" >&2; fail "$exe carries no valid signature"; }
  done
fi

[ $failed -eq 0 ] && echo "check-release: $name.zip is complete"
exit $failed
