#!/usr/bin/env python3
"""The scale row: vuskd's per-store time on repositories filled to 1k, 10k
and 100k packets, per backend, and the ratio 100k / 1k (flat is 1.0).

  bench/scale.py BUILD_DIR [ROUNDS] [BACKEND ...]

BUILD_DIR is a Release build with -DVUSK_BENCH=ON (bench/vusk_bench in it).
Each round runs every size of one backend (BM_Vuskd_ScaleStore/<backend>/
<packets>), the sizes in turn, alternating their order from round to round
so a drift in the machine's load weighs on all alike; the figure per size
is the median of the rounds' per_store_us. ROUNDS defaults to 3; BACKEND
is 0 (filesystem) or 1 (SQLite), both by default. Prints the fill times
too, and the load average before and after.

The repositories go where VUSK_BENCH_DIR says (default /tmp). A filesystem
repository of 100k packets is millions of directory entries: on a disk
mounted with online discard, removing it afterwards takes far longer than
the case itself, so run that row on a tmpfs (VUSK_BENCH_DIR=/dev/shm) and
the disk's own share at 1k and 10k.
"""
import os
import statistics
import sys

from ratios import run_json

BACKENDS = {0: "filesystem", 1: "sqlite"}
SIZES = [1000, 10000, 100000]


def run_case(binary, backend, packets):
    b = run_json(binary, f"^BM_Vuskd_ScaleStore/{backend}/{packets}/")
    return b["per_store_us"], b["p90_store_us"], b["fill_s"]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.join(sys.argv[1], "bench", "vusk_bench")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    backends = [int(b) for b in sys.argv[3:]] or list(BACKENDS)
    print(f"repositories in {os.environ.get('VUSK_BENCH_DIR', '/tmp')}", flush=True)
    for backend in backends:
        name = BACKENDS[backend]
        per_store = {n: [] for n in SIZES}
        p90 = {n: [] for n in SIZES}
        fill = {n: [] for n in SIZES}
        for r in range(rounds):
            for n in (SIZES if r % 2 == 0 else list(reversed(SIZES))):
                median_us, p90_us, fill_s = run_case(binary, backend, n)
                per_store[n].append(median_us)
                p90[n].append(p90_us)
                fill[n].append(fill_s)
        medians = {n: statistics.median(per_store[n]) for n in SIZES}
        print(f"scale {name}:", flush=True)
        for n in SIZES:
            print(f"  {n:>6} packets: per-store {medians[n]:,.0f} us (rounds "
                  f"{' '.join(f'{x:,.0f}' for x in per_store[n])}), p90 "
                  f"{statistics.median(p90[n]):,.0f} us, fill {statistics.median(fill[n]):.1f} s",
                  flush=True)
        print(f"  ratio 100k / 1k: {medians[100000] / medians[1000]:.3f}, "
              f"load {os.getloadavg()[0]:.2f}", flush=True)
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
