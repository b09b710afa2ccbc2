#!/bin/sh
# What the tool tests need outside themselves, set up (up) and taken down (down) in DIR:
#   DIR/small-disk    a 1 MiB tmpfs that the tool fills (only where mounting is permitted: as root)
#   DIR/second-drive  mapped to drive Q: in the Wine prefix, when a prefix is given, so that one
#                     folder has two drive letters
# Usage: tool-fixture.sh up|down DIR [WINEPREFIX]
set -u
action=$1
dir=$2
prefix=${3:-}
case $action in
up)
  mkdir -p "$dir/small-disk" "$dir/second-drive"
  if ! mountpoint -q "$dir/small-disk"; then
    mount -t tmpfs -o size=1m qmx-small-disk "$dir/small-disk" 2>/dev/null ||
      echo "tool-fixture: cannot mount a small disk at $dir/small-disk (not root?)" >&2
  fi
  if [ -n "$prefix" ]; then
    ln -sfn "$dir/second-drive" "$prefix/dosdevices/q:"
  fi
  ;;
down)
  if mountpoint -q "$dir/small-disk"; then umount "$dir/small-disk"; fi
  if [ -n "$prefix" ] && [ -L "$prefix/dosdevices/q:" ]; then rm -f "$prefix/dosdevices/q:"; fi
  ;;
esac
exit 0
