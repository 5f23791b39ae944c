#!/usr/bin/env bash
# The NBD export (`imgmerge serve`) against `imgmerge restore` of the same
# version and against qemu-nbd serving the same volume as a zlib-compressed
# qcow2, side by side on one disk:
#
#   bash bench/serve-bench.sh BUILD
#
# Sequential: nbdcopy of the whole export to a file, flushed to the disk at
# the end as restore's output is.  Random: 4 KiB reads at
# random offsets from 4 connections (bench_nbd_random), each checked against
# the volume.  Every copy is compared with the volume (the served-bytes check).
#
# BENCH_SERVE_MIB    size of the volume (default 1024)
# BENCH_RANDOM_READS 4 KiB reads per connection (default 20000)
# IMGMERGE_BENCH_DIR work folder (default BUILD/work-serve); about 4 x the volume free
set -euo pipefail

build=${1:?usage: serve-bench.sh BUILD}
size=${BENCH_SERVE_MIB:-1024}
reads=${BENCH_RANDOM_READS:-20000}
work=${IMGMERGE_BENCH_DIR:-$build/work-serve}
export IMGMERGE_LOG=${IMGMERGE_LOG:-$build/bench-serve-trace.log}
for tool in nbdkit nbdcopy qemu-nbd qemu-img; do
  command -v "$tool" >/dev/null || { echo "serve bench: $tool is not installed; left out" >&2; exit 0; }
done
[ -x "$build/bin/bench_nbd_random" ] || { echo "serve bench: $build/bin/bench_nbd_random not built" >&2; exit 0; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
qemu_pid=
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
imgmerge=$build/bin/imgmerge
random=$build/bin/bench_nbd_random

# "SECONDS RSS_MIB" of one command (RSS: the largest process of its tree).
measure() {
  sync
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >/dev/null 2>&1 || echo "serve bench: failed: $*" >&2
  awk '{ printf "%.2f %.0f", $1, $2 / 1024 }' "$work/time.txt"
}
same() { cmp -s "$1" "$work/volume.img" && echo "same bytes" || echo "DIFFERS"; }

# Per MiB: 4 of 10 random, 3 text (compressible), 3 zeros.
python3 - "$work/volume.img" "$size" <<'PY'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(25)
text = b" ".join(rnd.choice([b"block", b"version", b"merge", b"volume", b"export", b"read"]) for _ in range(300000))
with open(path, "wb") as f:
    for i in range(mib):
        k = i % 10
        if k < 4: f.write(os.urandom(1 << 20))
        elif k < 7: f.write(text[(i * 4099) % (len(text) - (1 << 20)):][: 1 << 20])
        else: f.write(bytes(1 << 20))
PY
"$imgmerge" backup "$work/set/disk" --volume "$work/volume.img" --kind full --compress zlib >/dev/null 2>&1
qemu-img convert -c -O qcow2 "$work/volume.img" "$work/volume.qcow2"   # -c: zlib clusters
bytes=$((size << 20))
echo "serve bench: ${size} MiB volume (zlib set and zlib qcow2), $(nproc) cores, work folder $work"
echo
echo "| job | time | rate | peak RSS (restore's; the server's) | check |"
echo "|---|---|---|---|---|"
row() {  # job, "seconds rss", bytes, check
  awk -v j="$1" -v s="${2%% *}" -v r="${2##* }" -v b="$3" -v c="$4" 'BEGIN {
    printf "| %-52s | %6.2f s | %7.0f MiB/s | %5s MiB | %s |\n", j, s, (s > 0 ? b / 1048576 / s : 0), r, c }'
}

m=$(measure "$imgmerge" restore "$work/set/disk" --version 0 --output "$work/restored.img")
row "imgmerge restore to a file" "$m" "$bytes" "$(same "$work/restored.img")"
restore_s=${m%% *}
rm -f "$work/restored.img"
# The server's own peak (nbdkit is the captive command's parent), apart from nbdcopy's buffers.
m=$(measure "$imgmerge" serve "$work/set/disk" --version 0 \
  --run "nbdcopy --flush \"\$uri\" '$work/copy.img' && grep VmHWM /proc/\$PPID/status > '$work/hwm.txt'")
serve_s=${m%% *}
m="$serve_s $(awk '{ printf "%.0f", $2 / 1024 }' "$work/hwm.txt")"
row "imgmerge serve, nbdcopy of the export (with start-up)" "$m" "$bytes" "$(same "$work/copy.img")"
rm -f "$work/copy.img"

qemu-nbd -r -f qcow2 -t -k "$work/qemu.sock" "$work/volume.qcow2" 2>/dev/null &
qemu_pid=$!
for _ in $(seq 100); do [ -S "$work/qemu.sock" ] && break; sleep 0.05; done
quri="nbd+unix:///?socket=$work/qemu.sock"
m=$(measure nbdcopy --flush "$quri" "$work/qcopy.img")
qemu_s=${m%% *}
m="$qemu_s $(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$qemu_pid/status")"
row "qemu-nbd of a zlib qcow2, nbdcopy" "$m" "$bytes" "$(same "$work/qcopy.img")"
rm -f "$work/qcopy.img"

ours=$("$imgmerge" serve "$work/set/disk" --version 0 --run "'$random' \"\$uri\" '$work/volume.img' $reads 4" 2>/dev/null | tail -1)
theirs=$("$random" "$quri" "$work/volume.img" "$reads" 4 | tail -1)
echo
echo "| random 4 KiB reads, 4 connections | reads | seconds | reads/s | mismatches |"
echo "|---|---|---|---|---|"
echo "$ours" | awk '{ printf "| imgmerge serve (default cache) | %s | %s | %s | %s |\n", $1, $2, $3, $4 }'
echo "$theirs" | awk '{ printf "| qemu-nbd, zlib qcow2 | %s | %s | %s | %s |\n", $1, $2, $3, $4 }'
echo
awk -v r="$restore_s" -v s="$serve_s" -v q="$qemu_s" -v a="$(echo "$ours" | awk '{print $3}')" \
    -v b="$(echo "$theirs" | awk '{print $3}')" 'BEGIN {
  printf "sequential: export %.2fx the speed of restore, %.2fx the speed of qemu-nbd; random: %.2fx qemu-nbd\n",
    (s > 0 ? r / s : 0), (s > 0 ? q / s : 0), (b > 0 ? a / b : 0) }'
