#!/usr/bin/env python3
"""Reruns the throughput table: each case beside its reference, in
alternating rounds, one --benchmark_filter per run, and prints the medians,
the ratio of the medians and the load average before and after.

  bench/ratios.py BUILD_DIR [ROUNDS] [PAIR ...]

BUILD_DIR is a Release build with -DVUSK_BENCH=ON (bench/vusk_bench in it).
PAIR names rows to run (load_fs, load_sqlite, roundtrip, pubsub, data,
page, get_fs, get_sqlite); all by default. ROUNDS defaults to 5. The machine's disk and other
load move the absolute figures; compare only ratios from the same run.
A case that reports the daemon's CPU per pair (cpu_ratio and the like)
also gets a line with the medians of those counters.
"""
import json
import os
import statistics
import subprocess
import sys
import time

# name: (case filter, reference filter, metric, how the ratio reads)
# metric "time" is real time per iteration (lower is better) and the ratio
# is case / reference; "items" and "bytes" are per-second counters and the
# ratio is case / reference too (higher is better).
PAIRS = {
    "load_fs": ("^BM_Vuskd_Load64/0/", "^BM_Probe_FsyncRename64/", "items",
                "64 clients STORE+GET, filesystem / 64-thread write+fsync+rename"),
    "load_sqlite": ("^BM_Vuskd_Load64/1/", "^BM_Probe_Sqlite64PerTxn/", "items",
                    "64 clients STORE+GET, SQLite / SQLite at 64 rows per transaction"),
    "roundtrip": ("^BM_Vusk_StoreGetRoundTrip$", "^BM_Vusk_Anchor_CryptoPlusFlush$", "time",
                  "one client STORE+GET / (3 signs + 3 verifies + one fsync'd rename)"),
    "pubsub": ("^BM_Streams_PubSub/", "^BM_Streams_TcpCopy/", "bytes",
               "publish -> subscribe of 256 MiB / TCP copy"),
    "data": ("^BM_Vusk_CliData100MiB/", "^BM_Vusk_Anchor_B3sum100MiB/", "time",
             "vusk data of 100 MiB / b3sum"),
    "page": ("^BM_Untolvd_Page/1/", "^BM_Untolvd_ClientGet/1/", "time",
             "untolvd page of 32 MiB - 64 KiB / the client's own GET"),
    "get_fs": ("^BM_Vuskd_GetLarge/0/", "^BM_Probe_ReadPlusTcp32MiB/", "time",
               "GET of 32 MiB - 64 KiB, filesystem / file read + TCP loopback copy"),
    "get_sqlite": ("^BM_Vuskd_GetLarge/1/", "^BM_Probe_ReadPlusTcp32MiB/", "time",
                   "GET of 32 MiB - 64 KiB, SQLite / file read + TCP loopback copy"),
}

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


# The case's own CPU and memory counters, where it reports them (cpu_ms
# and peak_rss_MiB: a program's CPU time per run and its peak memory).
CPU_COUNTERS = ("daemon_cpu_us_per_pair", "sig_us_per_pair", "cpu_ratio", "cpu_ms", "peak_rss_MiB")


# A run that reports an error is run again, at most this many times, and
# each retry is printed: the pub/sub case's subscriber is dropped, as the
# daemon's queue bound says, when a busy machine holds it back, and one
# such round should not end a comparison.
RETRIES = 2


def run_json(binary, pattern):
    """The first iteration entry of one --benchmark_filter run."""
    for attempt in range(RETRIES + 1):
        out = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_format=json"],
                             check=True, capture_output=True, text=True).stdout
        runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
        if not runs:
            raise SystemExit(f"no benchmark matched {pattern}")
        b = runs[0]
        if not b.get("error_occurred"):
            return b
        failure = f"{b['name']}: {b.get('error_message')}"
        if attempt < RETRIES:
            print(f"  retrying after a failed run: {failure}", flush=True)
    raise SystemExit(failure)


def run_case(binary, pattern, metric, counters=None):
    b = run_json(binary, pattern)
    if counters is not None:
        for name in CPU_COUNTERS:
            if name in b:
                counters.setdefault(name, []).append(b[name])
    if metric == "time":
        # A case that times each request itself reports their median.
        if "median_ms" in b:
            return b["median_ms"] * 1e-3
        return b["real_time"] * SCALE[b["time_unit"]]
    return b["items_per_second" if metric == "items" else "bytes_per_second"]


def show(value, metric):
    if metric == "time":
        return f"{value * 1e3:.3f} ms"
    if metric == "items":
        return f"{value:,.0f}/s"
    return f"{value / 2**20:,.1f} MiB/s"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.join(sys.argv[1], "bench", "vusk_bench")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    names = sys.argv[3:] or list(PAIRS)
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    for name in names:
        case, ref, metric, text = PAIRS[name]
        a, b = [], []
        counters = {}
        for r in range(rounds):
            # Alternate which goes first, so a drift in the machine's load
            # weighs on both alike.
            if r % 2 == 0:
                a.append(run_case(binary, case, metric, counters))
                b.append(run_case(binary, ref, metric))
            else:
                b.append(run_case(binary, ref, metric))
                a.append(run_case(binary, case, metric, counters))
        ratios = [x / y for x, y in zip(a, b)]
        ma, mb = statistics.median(a), statistics.median(b)
        spread = (max(a) - min(a)) / ma if ma else 0.0
        print(f"{name}: {text}\n  case median {show(ma, metric)}, reference median "
              f"{show(mb, metric)}, ratio of medians {ma / mb:.3f}, per-round ratios "
              f"{' '.join(f'{x:.3f}' for x in ratios)}, case spread {spread:.0%}, "
              f"load {os.getloadavg()[0]:.2f}", flush=True)
        if counters:
            print("  cpu: " + ", ".join(f"{k} median {statistics.median(v):.2f}"
                                        for k, v in counters.items()), flush=True)
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
