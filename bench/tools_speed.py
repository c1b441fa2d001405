#!/usr/bin/env python3
"""Speed and peak memory of the streaming packet tools against b3sum.

Runs each tool and its reference alternately in one call, so both see the
same machine state, and prints medians of wall time and of CPU time (user
plus system, of the measured process alone; steadier on a busy machine),
their ratios and the tools' peak resident memory. Single-threaded b3sum reading with read() (no mmap) is the
reference; from a pipe both read through `cat`.

  bench/tools_speed.py BUILD_DIR [SIZE_MIB] [RUNS]

Needs b3sum on PATH. The data file lives in $TMPDIR (or /tmp) and is kept
between runs.
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

# A fixed signing key (hash of a fixed text); used only to measure.
KEY = "&.MumjAdZSYiWKuY6k3Cm458oa_vUNjj5b8~4WrC1q1u4.H3"
B3SUM = ["b3sum", "--num-threads", "1", "--no-mmap"]


def run_once(argv, data_path, pipe):
    """Wall seconds, CPU seconds and peak RSS (KiB) of one run's last process."""
    start = time.perf_counter()
    devnull = open(os.devnull, "wb")
    if pipe:
        cat = subprocess.Popen(["cat", data_path], stdout=subprocess.PIPE)
        proc = subprocess.Popen(argv, stdin=cat.stdout, stdout=devnull)
        cat.stdout.close()
    else:
        with open(data_path, "rb") as src:
            proc = subprocess.Popen(argv, stdin=src, stdout=devnull)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if pipe:
        cat.wait()
    elapsed = time.perf_counter() - start
    devnull.close()
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def compare(name, tool, reference, data_path, pipe, runs):
    tool_wall, tool_cpu, ref_wall, ref_cpu, rss = [], [], [], [], 0
    for _ in range(runs):
        wall, cpu, peak = run_once(tool, data_path, pipe)
        tool_wall.append(wall)
        tool_cpu.append(cpu)
        rss = max(rss, peak)
        wall, cpu, _ = run_once(reference, data_path, pipe)
        ref_wall.append(wall)
        ref_cpu.append(cpu)
    med = statistics.median
    print(f"{name:<26} {med(tool_wall) * 1000:8.0f} {med(ref_wall) * 1000:8.0f} "
          f"{med(tool_wall) / med(ref_wall):6.2f}x {med(tool_cpu) * 1000:8.0f} "
          f"{med(ref_cpu) * 1000:8.0f} {med(tool_cpu) / med(ref_cpu):6.2f}x "
          f"{rss / 1024:7.1f} MiB", flush=True)


def main():
    build = sys.argv[1]
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    pktmake = os.path.join(build, "tools/cli/pktmake")
    pktcheck = os.path.join(build, "tools/cli/pktcheck")
    tmp = os.environ.get("TMPDIR") or "/tmp"
    data = os.path.join(tmp, f"vusk-bench-{size_mib}m.bin")
    if not os.path.exists(data) or os.path.getsize(data) != size_mib << 20:
        with open(data, "wb") as out:
            for _ in range(size_mib):
                out.write(os.urandom(1 << 20))
    max_size = ["--max-size", f"{size_mib + 1}M"]
    tai = ["-t", "1700000037:000000001"]
    modes = {
        "blob": ["blob"],
        "plex": ["plex", "//g/a/l"] + tai,
        "seal": ["seal", "-k", KEY, "//g/a/l"] + tai,
    }
    print(f"{size_mib} MiB, {runs} paired runs, medians")
    print(f"{'case':<26} {'wall ms':>8} {'ref ms':>8} {'ratio':>7} {'cpu ms':>8} {'ref ms':>8} "
          f"{'ratio':>7} {'peak RSS':>11}")
    for mode, args in modes.items():
        compare(f"pktmake -S -f {mode}", [pktmake] + args + ["-S", "-f", data] + max_size,
                B3SUM + [data], data, False, runs)
    for mode, args in modes.items():
        compare(f"cat | pktmake -S {mode}", [pktmake] + args + ["-S"] + max_size, B3SUM,
                data, True, runs)
    # pktcheck reads at most one packet: a Seal of 32 MiB.
    with tempfile.TemporaryDirectory() as work:
        part = os.path.join(work, "part.bin")
        seal = os.path.join(work, "seal.vusk")
        with open(data, "rb") as src, open(part, "wb") as out:
            out.write(src.read(32 << 20))
        with open(seal, "wb") as out:
            subprocess.run([pktmake] + modes["seal"] + ["-f", part], stdout=out, check=True)
        compare("pktcheck < seal 32 MiB", [pktcheck], B3SUM, seal, False, runs)


if __name__ == "__main__":
    main()
