#!/usr/bin/env bash
# Checks the release's signing with a throwaway self-signed code-signing certificate: the signed
# release's programs carry valid Authenticode signatures (osslsigncode verify, with the certificate
# as the trusted root), a program with one byte changed after signing fails that check, the
# password appears nowhere in the script's output, and signing changed nothing but the signature:
# each signed program, with its signature removed, is the unsigned one of UNSIGNED_ZIP (apart from
# the header's checksum and the padding the signature was aligned with).
#   check-signing.sh UNSIGNED_ZIP
# It runs scripts/release.sh --demo-keys again, into a folder of its own (its builds are already
# there, so only the packing is redone). Exit code 1 if a check failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
unsigned=${1:?usage: check-signing.sh UNSIGNED_ZIP}
unsigned=$(cd "$(dirname "$unsigned")" && pwd)/$(basename "$unsigned")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-signing: $*" >&2; failed=1; }

cd "$work" || exit 1
password="throwaway-$RANDOM-$RANDOM"
(umask 077 && printf '%s' "$password" >password)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=QMX release test publisher" \
  -addext "extendedKeyUsage=codeSigning" -keyout key.pem -out cert.pem 2>/dev/null &&
  openssl pkcs12 -export -inkey key.pem -in cert.pem -out cert.pfx -passout file:password ||
  { echo "check-signing: cannot make a test certificate" >&2; exit 1; }
rm key.pem

# Once with the password in a file, once in the environment.
for how in file environment; do
  if [ $how = file ]; then
    QMX_SIGN_PFX=$work/cert.pfx QMX_SIGN_PASSWORD_FILE=$work/password \
      bash "$root/scripts/release.sh" --demo-keys --out "$work/out-$how" >"$how.log" 2>&1
  else
    QMX_SIGN_PFX=$work/cert.pfx QMX_SIGN_PASSWORD=$password \
      bash "$root/scripts/release.sh" --demo-keys --out "$work/out-$how" >"$how.log" 2>&1
  fi || { cat "$how.log" >&2; fail "the signed release (password from the $how) failed"; continue; }
  grep -q "$password" "$how.log" && fail "the release printed the password"
  grep -q UNSIGNED "$how.log" && fail "a signed release calls itself unsigned"
  zip=$(ls "$work/out-$how"/*.zip)
  bash "$root/tests/release/check-release.sh" --signed cert.pem "$zip" || fail "the signed release fails its check"
done

mkdir signed plain
(cd signed && unzip -q "$(ls "$work"/out-file/*.zip)") && (cd plain && unzip -q "$unsigned") ||
  { echo "check-signing: cannot unpack the releases" >&2; exit 1; }
for exe in $(cd plain/* && ls ./*.exe); do
  exe=${exe#./}
  s=$(echo signed/*/"$exe")
  # One byte changed in the middle of the signed program.
  cp "$s" tampered.exe
  size=$(stat -c %s tampered.exe)
  byte=$(od -An -tu1 -j $((size / 2)) -N1 tampered.exe | tr -d ' ')
  printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of=tampered.exe bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
  osslsigncode verify -CAfile cert.pem -in tampered.exe >/dev/null 2>&1 && fail "$exe with a changed byte still verifies"
  osslsigncode remove-signature -in "$s" -out removed.exe >/dev/null 2>&1 || fail "cannot remove the signature of $exe"
  python3 - plain/*/"$exe" removed.exe <<'EOF' || fail "signing changed more of $exe than its signature"
import struct, sys
def normal(path):
    data = bytearray(open(path, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    data[pe + 24 + 64 : pe + 24 + 68] = b"\0\0\0\0"  # the optional header's checksum
    return bytes(data)
a, b = normal(sys.argv[1]), normal(sys.argv[2])
sys.exit(0 if b[: len(a)] == a and set(b[len(a):]) <= {0} and len(b) - len(a) < 8 else 1)
EOF
  rm -f tampered.exe removed.exe
done

[ $failed -eq 0 ] && echo "check-signing: signed releases verify, a changed byte does not, signing adds only the signature"
exit $failed
