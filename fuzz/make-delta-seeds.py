#!/usr/bin/env python3
"""Writes the seed inputs of delta_fuzz, x86_filter_fuzz and range_coder_fuzz into fuzz/codec/seeds/.

    fuzz/make-delta-seeds.py QMX_DELTA

QMX_DELTA is a built bench program qmx_delta (native preset), whose maker makes the deltas of
delta_fuzz's seeds. The seeds are kept in the repository; run this again only when the delta's
format or an input layout changes.
"""
import os
import random
import subprocess
import sys
import tempfile

from seedfiles import write


def leb(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def code(n, seed, gap=0):
    rng = random.Random(seed)
    out = bytearray(rng.randbytes(300)) + bytes([0xCC]) * gap
    for _ in range(n):
        rel = (rng.randrange(300) - (len(out) + 5)) & 0xFFFFFFFF
        out += bytes([0xE8]) + rel.to_bytes(4, "little") + bytes([0x48 + rng.randrange(4)])
    return bytes(out)


def deltas(tool):
    rng = random.Random(24)
    base = rng.randbytes(1500)
    edited = bytearray(base)
    edited[700:710] = b"0123456789"
    pairs = {
        "empty": (b"", b""),
        "equal": (base, base),
        "edits": (base, bytes(edited[:1200]) + rng.randbytes(40) + bytes(edited[1200:])),
        "new-only": (b"", rng.randbytes(200)),
        "code": (b"MZ" + code(150, 1), b"MZ" + code(150, 1, gap=13)),
    }
    with tempfile.TemporaryDirectory() as tmp:
        for name, (old, new) in pairs.items():
            for mode in (["--x86=on"] if name == "code" else ["--x86=off"]):
                paths = [os.path.join(tmp, n) for n in ("old", "new", "delta")]
                for path, data in zip(paths, (old, new)):
                    with open(path, "wb") as f:
                        f.write(data)
                subprocess.run([tool, "delta", *paths, mode], check=True)
                with open(paths[2], "rb") as f:
                    delta = f.read()
                # The delta's length in two bytes, the delta, then the old file.
                assert len(delta) < 65536
                write("delta_fuzz", name, len(delta).to_bytes(2, "little") + delta + old)


def others():
    write("x86_filter_fuzz", "code", b"\x00\x01" + code(40, 2))
    write("x86_filter_fuzz", "edge", b"\x00\x00" + bytes([0x90]) * 65531 + b"\xe8\x10\x00\x00\x00\xe9\x00")
    write("x86_filter_fuzz", "plain", b"\x12\x34" + bytes(range(256)))
    write("range_coder_fuzz", "zeros", b"\x01\x00" + bytes(300))
    write("range_coder_fuzz", "text", b"\x00\x40" + b"the launcher truncates the command line " * 4)
    write("range_coder_fuzz", "random", b"\x00\x80" + random.Random(3).randbytes(200))
    write("range_coder_fuzz", "steps", b"\x00\x20" + b"".join(leb(v) for v in [0, 0, 40, 20000, 5, 12, 3, 0, 0] * 6))


if __name__ == "__main__":
    deltas(sys.argv[1])
    others()
