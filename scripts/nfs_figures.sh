#!/usr/bin/env bash
# Speed figures of vusk_nfs against a local vuskd, all on 127.0.0.1, from
# a Release tree (default build/rel; build the targets vusk_nfs vuskd vusk
# vusk_fuse there first). Needs libnfs-utils; the FUSE row needs /dev/fuse.
#
#   1. nfs-cp of 100 MiB into the export (--rw, commit included) against
#      `vusk chunk` of the same file (goal <= 2), and the server's peak RSS
#      over the file size;
#   2. nfs-cat of that chunked file, warm, against `vusk data` of it and
#      against cat through a vusk_fuse mount of the same home, also warm
#      (goal nfs-cat / FUSE cat <= 1.5);
#   3. 16 parallel nfs-cat of small files: runs per second.
#
# The warm reads are timed RUNS times (default 3) and their median shown;
# the machine is shared, so a single run says little.
#
# Usage: [RUNS=n] scripts/nfs_figures.sh [build-dir]
set -euo pipefail

bin=$(realpath "${1:-build/rel}")
work=$(mktemp -d /tmp/vusk-nfs-figures.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if mountpoint -q "$work/mnt" 2>/dev/null; then fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" || true; fi
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
repeat=${RUNS:-3}
# Median wall time in seconds of `repeat` runs of the command, output dropped.
median_time() {
  local times=()
  for _ in $(seq "$repeat"); do
    local t0 t1
    t0=$(now); "$@" >/dev/null; t1=$(now)
    times+=("$(elapsed "$t0" "$t1")")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((repeat + 1) / 2))p"
}

# Waits (at most 60 s) for a line beginning with $2 in file $1; prints its rest.
line_of() {
  for _ in $(seq 600); do
    if grep -q "^$2" "$1" 2>/dev/null; then grep -m1 "^$2" "$1" | cut -c$((${#2} + 1))-; return; fi
    sleep 0.1
  done
  echo "no '$2' in $1" >&2
  exit 1
}

"$bin/services/vuskd/vuskd" --path "$work/repo" --bind tcp+127.0.0.1:0 >"$work/vuskd.out" 2>&1 &
pids+=($!)
home=$(line_of "$work/vuskd.out" "VUSKD_LISTEN=" | tr ',' '\n' | grep -m1 '^tcp+')
export VUSK_HOME=$home VUSK_SIGNER="ring1:ring0|quaz" HOME=$work VUSK_CONFIG=$work
vusk="$bin/tools/cli/vusk"

"$bin/services/nfs/vusk_nfs" --home "$home" --signer "$VUSK_SIGNER" --root //g/a/l --rw \
  --bind 127.0.0.1:0 >"$work/nfs.out" 2>"$work/nfs.log" &
nfs_pid=$!
pids+=($nfs_pid)
port=$(line_of "$work/nfs.out" "vusk-nfs listening on 127.0.0.1:")
q="?nfsport=$port&mountport=$port&version=3"

echo "load: $(uptime)"

# 1. Copy in.
head -c $((100 << 20)) /dev/urandom >"$work/big.bin"
t0=$(now)
nfs-cp "$work/big.bin" "nfs://127.0.0.1//big.bin$q" >/dev/null
t1=$(now)
cp_s=$(elapsed "$t0" "$t1")
hwm_kib=$(awk '/VmHWM/ {print $2}' "/proc/$nfs_pid/status")
t0=$(now); "$vusk" chunk "$work/big.bin" //g/a/l/ref.bin >/dev/null; t1=$(now)
chunk_s=$(elapsed "$t0" "$t1")
echo "nfs-cp 100 MiB (commit included): ${cp_s} s; vusk chunk: ${chunk_s} s; ratio $(ratio "$cp_s" "$chunk_s"); server peak RSS $((hwm_kib / 1024)) MiB = $(ratio "$hwm_kib" $((100 << 10))) x file size"

# 2. Read back once the manifest has come back through the sync task.
for _ in $(seq 300); do
  if nfs-cat "nfs://127.0.0.1//big.bin$q" 2>/dev/null | cmp -s - "$work/big.bin"; then break; fi
  sleep 0.2
done
nfs_cat_s=$(median_time nfs-cat "nfs://127.0.0.1//big.bin$q")
"$vusk" data //g/a/l/big.bin >/dev/null
data_s=$(median_time "$vusk" data //g/a/l/big.bin)
echo "nfs-cat 100 MiB chunked, warm (median of $repeat): ${nfs_cat_s} s; vusk data: ${data_s} s; ratio $(ratio "$nfs_cat_s" "$data_s")"

mkdir "$work/mnt"
if [ -e /dev/fuse ]; then
  "$bin/services/fuse/vusk_fuse" --home "$home" --signer "$VUSK_SIGNER" --root //g/a/l \
    --mount "$work/mnt" >"$work/fuse.out" 2>"$work/fuse.log" &
  pids+=($!)
  for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  if mountpoint -q "$work/mnt" && cmp -s "$work/mnt/big.bin" "$work/big.bin"; then
    fuse_s=$(median_time cat "$work/mnt/big.bin")
    echo "cat through the FUSE mount, warm: ${fuse_s} s; nfs-cat / FUSE cat $(ratio "$nfs_cat_s" "$fuse_s")"
  else
    echo "FUSE mount not usable here: row skipped"
  fi
fi

# 3. Small files, 16 readers at once.
for i in $(seq 16); do echo "small file $i" | "$vusk" add "//g/a/l/s$i.txt" >/dev/null; done
for i in $(seq 16); do
  for _ in $(seq 100); do
    [ "$(nfs-cat "nfs://127.0.0.1//s$i.txt$q" 2>/dev/null)" = "small file $i" ] && break
    sleep 0.1
  done
done
rounds=20
t0=$(now)
for _ in $(seq $rounds); do
  readers=()
  for i in $(seq 16); do nfs-cat "nfs://127.0.0.1//s$i.txt$q" >/dev/null & readers+=($!); done
  wait "${readers[@]}"
done
t1=$(now)
runs=$((rounds * 16))
echo "16 parallel nfs-cat of small files: $runs runs in $(elapsed "$t0" "$t1") s = $(ratio "$runs" "$(elapsed "$t0" "$t1")") runs/s"
