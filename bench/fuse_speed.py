#!/usr/bin/env python3
"""vusk_fuse through a real mount against a running vuskd.

  bench/fuse_speed.py BUILD_DIR [SIZE_MIB] [RUNS]

Must run as root (direct mount). Prints, as medians over RUNS:
- `cp` of a SIZE_MIB file into the mount, the commit included, with the
  program's peak resident memory over the file size;
- `cat` of that chunked file through a fresh mount (first read) and again
  (warm), each over `vusk data` of it from the home;
- `ls -l` of a directory of 1,000 small files, second run.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

RING0 = "ring1:ring0|quaz"


def timed(argv, **kw):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


class Home:
    def __init__(self, build, tmp):
        self.proc = subprocess.Popen(
            [os.path.join(build, "services/vuskd/vuskd"), "--path", os.path.join(tmp, "repo"),
             "--bind", "tcp+127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            m = re.match(r"VUSKD_LISTEN=(\S+)", line)
            if m:
                self.endpoint = m.group(1).split(",")[0]
                break
        # Keep draining the log so the daemon never blocks on it.
        subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Mount:
    def __init__(self, build, home, point):
        self.point = point
        self.proc = subprocess.Popen(
            [os.path.join(build, "services/fuse/vusk_fuse"), "--home", home.endpoint, "--signer", RING0,
             "--root", "//g", "--rw", "--mount", point],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            if "vusk-fuse mounted on" in line:
                break
        subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def peak_rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        subprocess.run(["umount", self.point], check=True)
        self.proc.wait()


def main():
    build = sys.argv[1]
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    vusk = os.path.join(build, "tools/cli/vusk")
    med = statistics.median
    with tempfile.TemporaryDirectory(prefix="vusk-fuse-speed-") as tmp:
        home = Home(build, tmp)
        env = dict(os.environ, VUSK_HOME=home.endpoint, VUSK_SIGNER=RING0, HOME=tmp, VUSK_CONFIG=tmp)
        subprocess.run([vusk, "add", "//g/a/keep"], input=b"k", env=env, check=True,
                       stdout=subprocess.DEVNULL)
        data = os.path.join(tmp, "data.bin")
        with open(data, "wb") as out:
            for _ in range(size_mib):
                out.write(os.urandom(1 << 20))
        point = os.path.join(tmp, "m")
        os.mkdir(point)

        cp, peaks, first, warm, ref = [], [], [], [], []
        for i in range(runs):
            m = Mount(build, home, point)
            cp.append(timed(["cp", data, f"{point}/a/big{i}"]))
            peaks.append(m.peak_rss())
            m.stop()
            m = Mount(build, home, point)
            os.listdir(f"{point}/a")  # the listing fetches the chunk packets
            first.append(timed(["cat", f"{point}/a/big{i}"]))
            warm.append(timed(["cat", f"{point}/a/big{i}"]))
            m.stop()
            ref.append(timed([vusk, "data", f"//g/a/big{i}"], env=env))
        print(f"cp {size_mib} MiB in, commit included: {med(cp) * 1000:.0f} ms; "
              f"peak RSS / size {med(peaks) / (size_mib << 20):.2f}")
        print(f"cat first {med(first) * 1000:.0f} ms, warm {med(warm) * 1000:.0f} ms, "
              f"vusk data {med(ref) * 1000:.0f} ms: first {med(first) / med(ref):.2f}x, "
              f"warm {med(warm) / med(ref):.2f}x")

        m = Mount(build, home, point)
        os.mkdir(f"{point}/a/many")
        for n in range(1000):
            with open(f"{point}/a/many/f{n:04d}", "w") as f:
                f.write("x")
        m.stop()
        m = Mount(build, home, point)
        timed(["ls", "-l", f"{point}/a/many"])
        second = [timed(["ls", "-l", f"{point}/a/many"]) for _ in range(runs)]
        m.stop()
        print(f"ls -l of 1,000 files, second run: {med(second) * 1000:.0f} ms")
        home.stop()


if __name__ == "__main__":
    main()
