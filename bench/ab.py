#!/usr/bin/env python3
"""Compares two builds on rows of the throughput table: each round runs the
case and its reference of one build, then of the other, the builds'
order and the case's place before or after its reference alternating
from round to round, so a drift in the machine's load
or its disk weighs on both alike.

  bench/ab.py OLD_BUILD NEW_BUILD [ROUNDS] PAIR ...

Both builds are Release builds with -DVUSK_BENCH=ON; PAIR names rows of
bench/ratios.py. Prints, per build, the medians, the ratio of the medians,
the median of the per-round ratios and the CPU counters' medians.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ratios  # noqa: E402


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    builds = {"old": sys.argv[1], "new": sys.argv[2]}
    rest = sys.argv[3:]
    rounds = int(rest.pop(0)) if rest and rest[0].isdigit() else 5
    binaries = {k: os.path.join(v, "bench", "vusk_bench") for k, v in builds.items()}
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    for name in rest:
        case, ref, metric, text = ratios.PAIRS[name]
        runs = {k: {"case": [], "ref": [], "counters": {}} for k in builds}
        for r in range(rounds):
            for k in (["old", "new"] if r % 2 == 0 else ["new", "old"]):
                d = runs[k]
                # The case before its reference in even rounds, after it in odd.
                if r % 2 == 0:
                    d["case"].append(ratios.run_case(binaries[k], case, metric, d["counters"]))
                    d["ref"].append(ratios.run_case(binaries[k], ref, metric))
                else:
                    d["ref"].append(ratios.run_case(binaries[k], ref, metric))
                    d["case"].append(ratios.run_case(binaries[k], case, metric, d["counters"]))
        print(f"{name}: {text} (load {os.getloadavg()[0]:.2f})")
        for k, d in runs.items():
            per_round = [a / b for a, b in zip(d["case"], d["ref"])]
            ma, mb = statistics.median(d["case"]), statistics.median(d["ref"])
            cpu = ", ".join(f"{n} {statistics.median(v):.1f}" for n, v in d["counters"].items())
            print(f"  {k}: case {ratios.show(ma, metric)}, reference {ratios.show(mb, metric)}, "
                  f"ratio of medians {ma / mb:.3f}, median per-round ratio "
                  f"{statistics.median(per_round):.3f} ({' '.join(f'{x:.3f}' for x in per_round)})"
                  + (f"; {cpu}" if cpu else ""), flush=True)


if __name__ == "__main__":
    main()
