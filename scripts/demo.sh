#!/usr/bin/env bash
# The main job on the bundled demo. Sets the machine up, builds what it needs, then stages the
# demo: the plain sample data is enciphered into stored copies by qmxtool under the configured
# stored-copy key, and deciphered back as the loader will do it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
[ -f build/native/CMakeCache.txt ] || cmake --preset native >/dev/null
cmake --build --preset native --target qmxtool >/dev/null
tool=build/native/tools/qmxtool
stage=$(mktemp -d /tmp/qmx-demo.XXXXXX)
for ext in MTQ MTZ; do
  "$tool" encipher "examples/demo/data/QMXMAIN.$ext.txt" "$stage/QMXMAIN.$ext"
  "$tool" decipher "$stage/QMXMAIN.$ext" "$stage/QMXMN.$ext"
  if cmp -s "examples/demo/data/QMXMAIN.$ext.txt" "$stage/QMXMN.$ext"; then
    echo "QMXMAIN.$ext: stored copy made ($(stat -c %s "$stage/QMXMAIN.$ext") bytes), working copy deciphers to the sample data"
  else
    echo "QMXMAIN.$ext: working copy differs from the sample data" >&2
    exit 1
  fi
done
echo "staged in $stage"
