#!/usr/bin/env python3
"""Writes the small seed inputs of the fuzz targets into fuzz/<part>/seeds/<target>/.

    fuzz/make-seeds.py QMXTOOL

QMXTOOL is a built qmxtool (a Linux build with the demo keys), which makes the patches of
patch_fuzz's seeds and the upgrade packages: package_fuzz's seeds and the fixture package
tests/components/upgrade/data/demo.qup (from data/old to data/new, signed with the demo key; its stored copy
QMXMAIN.MTQ travels as its plain change under the demo stored-copy key, in a payload enciphered
under the package's own key, and it holds every kind of entry, QMX.EXE and data/orders.txt as
deltas, the latter with every coder of the delta's streams), and tests/components/upgrade/data/loader.qup
(from data/loader/old to data/loader/new), which the loader's test stops half way. The seeds are kept in the
repository; run this again only when an input layout changes.
"""
import os
import struct
import subprocess
import sys
import tempfile

from seedfiles import write

here = os.path.dirname(os.path.abspath(__file__))


def bitmap(width, height, bits, colours=0, compression=0, masks=(), header=40, top_down=False):
    stride = (width * bits + 31) // 32 * 4
    pixels = bytes((i * 37 + 11) & 0xFF for i in range(stride * height))
    extra = b"".join(struct.pack("<I", m) for m in masks) if header == 40 else b""
    info = struct.pack("<IiiHHIIiiII", header, width, -height if top_down else height, 1, bits,
                       compression, len(pixels), 3780, 3780, colours, 0)
    if header > 40:
        tail = b"".join(struct.pack("<I", m) for m in (list(masks) + [0, 0, 0, 0])[:4])
        info += tail + bytes(header - 40 - len(tail))
    table = b"".join(struct.pack("<BBBB", i * 40 & 0xFF, i * 80 & 0xFF, i * 120 & 0xFF, 0) for i in range(colours))
    offset = 14 + len(info) + len(extra) + len(table)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + extra + table + pixels


def bitmaps():
    write("bitmap_fuzz", "1bit.bmp", bitmap(9, 3, 1, colours=2))
    write("bitmap_fuzz", "4bit.bmp", bitmap(5, 2, 4, colours=16))
    write("bitmap_fuzz", "8bit.bmp", bitmap(4, 3, 8, colours=5))
    write("bitmap_fuzz", "16bit-masks.bmp", bitmap(3, 2, 16, compression=3, masks=(0xF800, 0x07E0, 0x001F)))
    write("bitmap_fuzz", "24bit-top-down.bmp", bitmap(3, 2, 24, top_down=True))
    write("bitmap_fuzz", "32bit-v4.bmp", bitmap(2, 2, 32, compression=3, masks=(0xFF0000, 0xFF00, 0xFF), header=108))
    write("bitmap_fuzz", "32bit-v5.bmp", bitmap(2, 1, 32, header=124))


OLD = b"".join(b"record %04d: the quick brown fox\n" % i for i in range(60))
NEW = OLD[:500] + b"an inserted line\n" + OLD[520:1500] + OLD[1600:] + b"an appended line\n"


def diffs():
    # First byte: the maker's block size (0: 2 MiB, 1: 64, 2: 100, 3: 1,000 bytes); then the old
    # data's length, little-endian; then the old and the new data.
    for choice in range(4):
        write("diff_fuzz", "edits-%d" % choice, bytes([choice]) + struct.pack("<H", len(OLD)) + OLD + NEW)
    write("diff_fuzz", "empty-old", bytes([1, 0, 0]) + NEW[:300])
    write("diff_fuzz", "empty-new", bytes([2]) + struct.pack("<H", 300) + OLD[:300])


def patches(qmxtool):
    # First byte b: the patch part is the first (rest * b / 256) bytes of the rest, the old data the
    # others. Where no b splits exactly after the patch, a few filler bytes follow it (the reader
    # stops at the patch's end block).
    with tempfile.TemporaryDirectory() as tmp:
        for name, old, new in (("edits", OLD, NEW), ("same", OLD[:700], OLD[:700]), ("grown", OLD[:40], NEW[:900])):
            paths = [os.path.join(tmp, n) for n in ("old", "new", "patch")]
            for path, data in zip(paths, (old, new)):
                with open(path, "wb") as f:
                    f.write(data)
            subprocess.run([qmxtool, "diff", *paths], check=True, stdout=subprocess.DEVNULL)
            patch = open(paths[2], "rb").read()
            split, filler = next((b, f) for f in range(4096) for b in range(1, 256)
                                 if (len(patch) + f + len(old)) * b // 256 == len(patch) + f)
            write("patch_fuzz", name, bytes([split]) + patch + bytes(filler) + old)

def entry_kinds(qup):
    # The header's file list (docs/upgrade-package.md): after the fixed part of 64 bytes, the two
    # version texts, the count, the entries.
    at = 64
    for _ in range(2):
        at += 2 + struct.unpack_from("<H", qup, at)[0]
    count = struct.unpack_from("<I", qup, at)[0]
    at += 4
    kinds = []
    for _ in range(count):
        kind = qup[at]
        kinds.append(kind)
        at += 2
        at += 2 + struct.unpack_from("<H", qup, at)[0]
        at += (40 if kind != 3 else 0) + (48 if kind != 4 else 0)
    return kinds


def packages(qmxtool):
    root = os.path.dirname(here)
    data = os.path.join(root, "tests", "components", "upgrade", "data")
    def make(old, new, name):
        with tempfile.TemporaryDirectory() as tmp:
            package = os.path.join(tmp, name)
            subprocess.run([qmxtool, "package", os.path.join(data, old), os.path.join(data, new), package, "--key",
                            os.path.join(root, "keys", "demo-upgrade-private.pem"), "--from-version", "1.0",
                            "--to-version", "2.0"], check=True, stdout=subprocess.DEVNULL)
            qup = open(package, "rb").read()
        with open(os.path.join(data, name), "wb") as f:
            f.write(qup)
        return qup

    # The loader's fixture: the package that a stopped switch left, which the loader finishes.
    make(os.path.join("loader", "old"), os.path.join("loader", "new"), "loader.qup")
    qup = make("old", "new", "demo.qup")
    kinds = entry_kinds(qup)
    if sorted(set(kinds)) != [1, 2, 3, 4, 5]:
        sys.exit("demo.qup holds the entry kinds %s; its seed should hold all five" % sorted(set(kinds)))
    if b"QMXMAIN.MTQ" not in qup:
        sys.exit("demo.qup should hold the stored copy QMXMAIN.MTQ, whose entry is enciphered")
    write("package_fuzz", "demo.qup", qup)
    header_length = struct.unpack_from("<I", qup, 12)[0]
    write("package_fuzz", "header-only.bin", qup[:header_length])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bitmaps()
    diffs()
    patches(sys.argv[1])
    packages(sys.argv[1])
