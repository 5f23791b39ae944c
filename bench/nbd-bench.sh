#!/usr/bin/env bash
# Backups through NBD against nbdcopy, in one run on the same export:
#
#   bash bench/nbd-bench.sh BUILD
#
# A sparse qcow2 (1/32 of it data, in 8 MiB pieces) served by qemu-nbd; a full
# backup through NBD against nbdcopy of the export to a file; then 1 % of its
# 64 KiB blocks written (random bytes) under a persistent dirty bitmap, and an
# incremental with --changed-bitmap against one read of the export (nbdcopy
# to null:, which skips zero extents, and with --no-extents every byte).  Prints the times, the bytes the incremental read and
# their share of the volume.
#
# BENCH_NBD_GIB      size of the export (default 16)
# BENCH_NBD_SPREAD   one 8 MiB piece of data every SPREAD x 8 MiB (default 32; 1: data throughout)
# BENCH_NBD_THREADS  the backup's --threads (default: its own default)
# IMGMERGE_BENCH_DIR work folder (default BUILD/work-nbd); about 2.5 x 1/32 of the export free
set -euo pipefail

build=${1:?usage: nbd-bench.sh BUILD}
gib=${BENCH_NBD_GIB:-16}
spread=${BENCH_NBD_SPREAD:-32}
work=${IMGMERGE_BENCH_DIR:-$build/work-nbd}
program="$build/bin/imgmerge"
for p in qemu-nbd qemu-img qemu-io nbdcopy python3; do
  command -v "$p" >/dev/null || { echo "nbd bench: $p is not installed (scripts/install-deps.sh); left out" >&2; exit 0; }
done
export IMGMERGE_LOG=${IMGMERGE_LOG:-$build/bench-nbd-trace.log}
mkdir -p "$work"
work=$(cd "$work" && pwd)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
threads=()
[ -n "${BENCH_NBD_THREADS:-}" ] && threads=(--threads "$BENCH_NBD_THREADS")
socket=$work/nbd.sock
uri="nbd+unix:///?socket=$socket"

serve() {  # [bitmap]
  rm -f "$socket"
  qemu-nbd --read-only --persistent --shared=16 --socket="$socket" ${1:+--bitmap=$1} -f qcow2 "$work/disk.qcow2" \
    2>>"$work/qemu-nbd.log" &
  server=$!
  for _ in $(seq 200); do [ -S "$socket" ] && return; sleep 0.05; done
  echo "nbd bench: qemu-nbd did not start" >&2; exit 1
}
unserve() { kill "$server"; wait "$server" 2>/dev/null || true; server=; }
seconds() {  # command...: its wall time
  local start end
  sync
  start=$(date +%s.%N)
  "$@" >"$work/out.txt" 2>"$work/err.txt" || { echo "nbd bench: failed: $*" >&2; cat "$work/err.txt" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

echo "nbd bench: ${gib} GiB export (1/${spread} data), work folder $work"
python3 - "$work/disk.raw" "$gib" "$spread" <<'PY'
import os, sys
path, gib, spread = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "wb") as f:
    f.truncate(gib << 30)
    for at in range(0, gib << 30, spread << 23):   # 8 MiB of random bytes every spread x 8 MiB
        f.seek(at); f.write(os.urandom(8 << 20))
PY
qemu-img convert -q -f raw -O qcow2 "$work/disk.raw" "$work/disk.qcow2"
rm -f "$work/disk.raw"

serve
copy_file=$(seconds nbdcopy "$uri" "$work/copy.raw"); rm -f "$work/copy.raw"
full=$(seconds "$program" backup "$work/sets/disk" --volume "$uri" --kind full --progress never "${threads[@]}")
unserve
qemu-img bitmap --add "$work/disk.qcow2" since-full

# 1 % of the blocks, at random, one 64 KiB write of random bytes each.
python3 - "$gib" "$work/writes.txt" <<'PY'
import random, sys
gib, out = int(sys.argv[1]), sys.argv[2]
blocks = (gib << 30) // 65536
rnd = random.Random(26)
with open(out, "w") as f:
    for b in sorted(rnd.sample(range(blocks), blocks // 100)):
        f.write("write -P %d %d 65536\n" % (rnd.randrange(1, 256), b * 65536))
PY
marked=$(wc -l <"$work/writes.txt")
qemu-io -f qcow2 "$work/disk.qcow2" <"$work/writes.txt" >/dev/null

serve since-full
read_null=$(seconds nbdcopy "$uri" null:)
read_all=$(seconds nbdcopy --no-extents "$uri" null:)
inc=$(seconds "$program" backup "$work/sets/disk" --volume "$uri" --kind incremental --changed-bitmap since-full \
  --progress never --json "${threads[@]}")
unserve
read -r bytes stored < <(python3 -c '
import json, sys
r = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")][-1]
print(r["bytes_read"], r["stored_blocks"])' "$work/out.txt")

awk -v g="$gib" -v cf="$copy_file" -v f="$full" -v rn="$read_null" -v ra="$read_all" -v i="$inc" -v b="$bytes" -v m="$marked" -v s="$stored" 'BEGIN {
  vol = g * 1073741824
  printf "| %-52s | %8s | %-34s | %8s | %7s |\n", "job", "time", "anchor", "anchor", "ratio"
  printf "| %-52s | %6.2f s | %-34s | %6.2f s | %6.2fx |\n", "full backup through NBD", f, "nbdcopy of the export to a file", cf, (cf > 0 ? f / cf : 0)
  printf "| %-52s | %6.2f s | %-34s | %6.2f s | %6.2fx |\n", "incremental, --changed-bitmap, 1 % of blocks marked", i, "nbdcopy of the export to null:", rn, (rn > 0 ? i / rn : 0)
  printf "| %-52s | %6.2f s | %-34s | %6.2f s | %6.2fx |\n", "", i, "nbdcopy --no-extents to null:", ra, (ra > 0 ? i / ra : 0)
  printf "nbd bench: the incremental read %d bytes, %.3f %% of the %d GiB volume (%d blocks marked, %d stored)\n", b, 100 * b / vol, g, m, s
}'
