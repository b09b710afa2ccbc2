#!/usr/bin/env python3
"""Writes an old and a new version of a data file for the patch benchmark.

The old file is a table of text records (an order book: id, date, customer, item, quantity,
price, a free-text note), the kind of file QMX keeps. The new file is the old one after a year of
edits: records changed in place (a price, a quantity, a note rewritten), records inserted and
deleted all over, a run of records sorted to another place, one large stretch deleted and one
large stretch appended. Everything comes from a fixed seed, so the pair is the same on every run.

usage: make-data-pair.py OLD NEW [MiB]
"""
import random
import sys

def main():
    old_name, new_name = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    rng = random.Random(20240601)
    words = ("delivery urgent repeat order invoice sent paid partly back ordered customer called "
             "discount agreed samples returned damaged replaced warehouse north south express "
             "pallet carton boxes kg net gross vat exempt reduced export").split()
    customers = ["%s %s Ltd" % (rng.choice(["Ashby", "Brook", "Carver", "Dale", "Eden", "Frost", "Grey",
                                            "Hale", "Irwin", "Jude", "Keane", "Lowe"]),
                                rng.choice(["Trading", "Supplies", "Metals", "Foods", "Textiles", "Parts"]))
                 for _ in range(400)]

    def record(i):
        note = " ".join(rng.choice(words) for _ in range(rng.randint(0, 12)))
        return "%08d;2023-%02d-%02d;%s;ITEM-%05d;%d;%d.%02d;%s\r\n" % (
            i, rng.randint(1, 12), rng.randint(1, 28), rng.choice(customers), rng.randint(0, 99999),
            rng.randint(1, 500), rng.randint(0, 9999), rng.randint(0, 99), note)

    records = []
    total = 0
    while total < size << 20:
        r = record(len(records))
        records.append(r)
        total += len(r)
    with open(old_name, "w", newline="") as f:
        f.writelines(records)

    new = list(records)
    n = len(new)
    # One large stretch (about 3 MiB) deleted from the middle.
    cut = n // 2
    del new[cut:cut + (3 * n) // size]
    # A run of 2,000 records moved a little further on.
    at = len(new) // 5
    run = new[at:at + 2000]
    del new[at:at + 2000]
    new[at + 3000:at + 3000] = run
    # Edits everywhere: changed fields, deleted and inserted records.
    next_id = n
    i = 0
    out = []
    while i < len(new):
        roll = rng.random()
        r = new[i]
        if roll < 0.004:
            fields = r.split(";")
            fields[5] = "%d.%02d" % (rng.randint(0, 9999), rng.randint(0, 99))
            out.append(";".join(fields))
        elif roll < 0.006:
            fields = r.split(";")
            fields[6] = " ".join(rng.choice(words) for _ in range(rng.randint(1, 12))) + "\r\n"
            out.append(";".join(fields))
        elif roll < 0.007:
            pass  # deleted
        elif roll < 0.008:
            out.append(r)
            for _ in range(rng.randint(1, 5)):
                out.append(record(next_id))
                next_id += 1
        else:
            out.append(r)
        i += 1
    # About 2 MiB of new records at the end.
    extra = 0
    while extra < 2 << 20:
        r = record(next_id)
        next_id += 1
        out.append(r)
        extra += len(r)
    with open(new_name, "w", newline="") as f:
        f.writelines(out)

if __name__ == "__main__":
    main()
