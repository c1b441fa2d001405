#!/usr/bin/env python3
"""Wall time and peak memory of `tolvd get` against its parts done by others.

Serves one file with python's http.server on 127.0.0.1, then alternates
  tolvd:      tolvd get --key K -o /dev/null <url>
  reference:  curl -o /dev/null <url>, then two single-threaded
              `b3sum --no-mmap` passes over the file (the two hashes the
              bridge makes of a chunked body)
and prints the medians, their ratio and tolvd's peak resident memory
against the body size.

  bench/tolvd_speed.py BUILD_DIR [SIZE_MIB] [RUNS]

Needs curl and b3sum on PATH. The data file lives in $TMPDIR (or /tmp).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

# A fixed signing key (hash of a fixed text); used only to measure.
KEY = "&.MumjAdZSYiWKuY6k3Cm458oa_vUNjj5b8~4WrC1q1u4.H3"
B3SUM = ["b3sum", "--num-threads", "1", "--no-mmap"]


def timed(argv):
    """Wall seconds and peak RSS (KiB) of one run."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as devnull:
        proc = subprocess.Popen(argv, stdout=devnull)
        _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return time.perf_counter() - start, usage.ru_maxrss


def main():
    build = sys.argv[1]
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tolvd = os.path.join(build, "services", "tolvd", "tolvd")
    root = tempfile.mkdtemp(prefix="vusk-tolvd-bench-")
    path = os.path.join(root, "body.bin")
    with open(path, "wb") as f:
        for _ in range(size_mib):
            f.write(os.urandom(1 << 20))
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else "python3"
    server = subprocess.Popen([python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
                              cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        port = int(line.split(" port ")[1].split()[0])
        url = f"http://127.0.0.1:{port}/body.bin"
        ours, refs, rss = [], [], []
        for _ in range(runs):
            wall, peak = timed([tolvd, "get", "--key", KEY, "-o", os.devnull, url])
            ours.append(wall)
            rss.append(peak)
            ref = timed(["curl", "-s", "-o", os.devnull, url])[0]
            ref += timed(B3SUM + [path])[0]
            ref += timed(B3SUM + [path])[0]
            refs.append(ref)
        t, r = statistics.median(ours), statistics.median(refs)
        body = size_mib << 20
        print(f"body {size_mib} MiB, {runs} runs, medians")
        print(f"tolvd get            {t:8.3f} s")
        print(f"curl + 2 x b3sum     {r:8.3f} s")
        print(f"ratio                {t / r:8.3f}   (goal <= 1.5)")
        print(f"tolvd peak RSS       {max(rss) / 1024:8.1f} MiB = {max(rss) * 1024 / body:.2f} x body"
              "   (goal <= 2.5)")
    finally:
        server.kill()
        server.wait()
        os.remove(path)
        os.rmdir(root)


if __name__ == "__main__":
    main()
