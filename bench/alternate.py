#!/usr/bin/env python3
"""Times two commands run in turn, A B B A A B ..., so that both see the same state of a shared
machine (whose speed drifts from minute to minute), and prints each one's median and best wall
time and their ratio. Run by hand, never by the test command; for example the delta's applier
against bspatch on the emulator's pair that bench/delta-bench.sh downloads:

  cd build/bench-pairs/qemu
  python3 ../../../bench/alternate.py \\
    "../../native/bench/qmx_delta undelta old qmx.delta /tmp/new" "bspatch old /tmp/new b.pat" 40

usage: alternate.py COMMAND_A COMMAND_B [RUNS]   (each command through /bin/sh, 40 runs each)
"""
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    commands = sys.argv[1:3]
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 40
    times = [[], []]
    for i in range(runs):
        for which in ((0, 1) if i % 2 == 0 else (1, 0)):
            start = time.perf_counter()
            subprocess.run(commands[which], shell=True, check=True, stdout=subprocess.DEVNULL)
            times[which].append(time.perf_counter() - start)
    for name, command, t in zip("AB", commands, times):
        print(f"{name}: median {statistics.median(t) * 1000:.1f} ms, best {min(t) * 1000:.1f} ms  ({command})")
    print(f"A/B: {statistics.median(times[0]) / statistics.median(times[1]):.2f} by the medians, "
          f"{min(times[0]) / min(times[1]):.2f} by the best")


if __name__ == "__main__":
    main()
