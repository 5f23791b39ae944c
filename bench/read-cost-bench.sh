#!/usr/bin/env bash
# What reading a set costs: the memory every command holds over many stored
# blocks, and restore over holes against the same data in a smaller volume.
#
#   bash bench/read-cost-bench.sh BUILD
#
# Two sets of many blocks, each a full and a 1 % incremental: a volume of
# BENCH_RSS_SMALL_MIB (default 2048) at 4 KiB blocks, and a sparse volume of
# BENCH_RSS_GIB (default 32) at 64 KiB blocks whose every block holds a few
# bytes (so every block is stored); BENCH_RSS_GIB=128 gives the 2 Mi blocks the
# memory bound is stated for (8 GiB allocated, several minutes).  For each,
# the peak RSS of backup (full, incremental), list, verify (one version, the
# whole set), restore, serve (nbdinfo --map of the export) and merge.  Then
# restore of BENCH_HOLES_MIB (default 256) of data spread over a 1 TiB and a
# 16 GiB sparse volume: the ratio of their times.
# IMGMERGE_BENCH_DIR work folder (default BUILD/work-read-cost); about
# BENCH_RSS_GIB / 16 GiB + 3 GiB free (the sparse volume allocates 4 KiB a block).
set -euo pipefail

build=${1:?usage: read-cost-bench.sh BUILD}
small=${BENCH_RSS_SMALL_MIB:-2048}
large=${BENCH_RSS_GIB:-32}
holes=${BENCH_HOLES_MIB:-256}
work=${IMGMERGE_BENCH_DIR:-$build/work-read-cost}
export IMGMERGE_LOG=${IMGMERGE_LOG:-$build/bench-read-cost-trace.log}
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT
im=$build/bin/imgmerge

# "SECONDS RSS_MIB" of one command.
measure() {
  sync
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >/dev/null 2>&1 || echo "read-cost bench: failed: $*" >&2
  awk '{ printf "%.2f %.0f", $1, $2 / 1024 }' "$work/time.txt"
}
# The export's peak: nbdkit is the captive command's parent.
measure_serve() {
  local set=$1 m
  rm -f "$work/hwm.txt"
  m=$(measure "$im" serve "$set" --version 1 \
    --run "nbdinfo --map \"\$uri\" >/dev/null && grep VmHWM /proc/\$PPID/status > '$work/hwm.txt'")
  echo "${m%% *} $(awk '{ printf "%.0f", $2 / 1024 }' "$work/hwm.txt" 2>/dev/null || echo 0)"
}

# A volume of MIB whose every BLOCK-byte block holds a few bytes; with SEED
# the bytes of one block in a hundred change.
make_blocks() {
  python3 - "$@" <<'PY'
import os, random, sys
path, mib, block = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 0
blocks = (mib << 20) // block
with open(path, "r+b" if seed else "wb") as f:
    if not seed:
        f.truncate(mib << 20)
    chosen = random.Random(seed).sample(range(blocks), blocks // 100) if seed else range(blocks)
    for b in chosen:
        f.seek(b * block)
        f.write(b.to_bytes(8, "little") + bytes([0x5A, seed & 255]))
PY
}

# "| job | set | time | peak RSS | bound |" rows for one set.
rows_for() {
  local tag=$1 mib=$2 block=$3 vol=$work/vol.img set=$work/sets/disk m
  rm -rf "$work/sets" "$vol"; mkdir -p "$work/sets"
  make_blocks "$vol" "$mib" "$block"
  row() { awk -v j="$1" -v t="$tag" -v m="$2" 'BEGIN { split(m, f, " ");
    within = f[2] <= 128 ? "within" : "OVER"
    printf "| %-34s | %-26s | %7.2f s | %5d MiB | %s |\n", j, t, f[1], f[2], within }'; }
  row "backup, full" "$(measure "$im" backup "$set" --volume "$vol" --kind full --block-size "$block" --progress never)"
  make_blocks "$vol" "$mib" "$block" 1
  row "backup, 1 % incremental" "$(measure "$im" backup "$set" --volume "$vol" --kind incremental --progress never)"
  rm -f "$vol"
  row "list" "$(measure "$im" list "$set")"
  row "verify --version 1" "$(measure "$im" verify "$set" --version 1 --progress never)"
  row "verify (whole set)" "$(measure "$im" verify "$set" --progress never)"
  row "restore --version 1" "$(measure "$im" restore "$set" --version 1 --output "$work/out.img" --progress never)"
  rm -f "$work/out.img"
  if command -v nbdkit >/dev/null && command -v nbdinfo >/dev/null; then
    row "serve --version 1, nbdinfo --map" "$(measure_serve "$set")"
  fi
  row "merge 0..1 (measured only)" "$(measure "$im" merge "$set" --begin 0 --end 1 --progress never)"
  rm -rf "$work/sets"
}

echo "read-cost bench: ${small} MiB at 4 KiB blocks, ${large} GiB at 64 KiB blocks, work folder $work"
echo
echo "| job | set | time | peak RSS | 128 MiB |"
echo "|---|---|---|---|---|"
rows_for "$((small / 1024)) GiB, 4 KiB blocks ($(( (small << 20) / 4096 )) blocks)" "$small" 4096
rows_for "${large} GiB, 64 KiB blocks ($(( (large << 30) / 65536 )) blocks)" "$((large * 1024))" 65536

# The same data (1 MiB pieces) spread over a 1 TiB and a 16 GiB sparse volume.
sparse_rows() {
  python3 - "$1" "$2" "$holes" <<'PY'
import random, sys
path, gib, pieces = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(5)
size = gib << 30
piece = rnd.randbytes(1 << 20)
with open(path, "wb") as f:
    f.truncate(size)
    for i in range(pieces):
        f.seek(size // pieces * i + (size // pieces // 2) // 65536 * 65536)
        f.write(piece[i:] + piece[:i])
PY
  rm -rf "$work/sets"; mkdir -p "$work/sets"
  "$im" backup "$work/sets/sparse" --volume "$1" --kind full --progress never >/dev/null 2>&1
  rm -f "$1" "$work/out.img"
  # The faster of two runs: a hundredth of a second is within the noise of one.
  local a b
  a=$(measure "$im" restore "$work/sets/sparse" --version 0 --output "$work/out.img" --progress never)
  rm -f "$work/out.img"
  b=$(measure "$im" restore "$work/sets/sparse" --version 0 --output "$work/out.img" --progress never)
  rm -f "$work/out.img"
  awk -v a="${a%% *}" -v b="${b%% *}" 'BEGIN { print (a < b ? a : b) }'
}
t16=$(sparse_rows "$work/sparse16.img" 16)
t1t=$(sparse_rows "$work/sparse1t.img" 1024)
echo
echo "| restore of ${holes} MiB of data | time | ratio |"
echo "|---|---|---|"
awk -v s="$t16" -v t="$t1t" 'BEGIN {
  printf "| in a 16 GiB sparse volume | %.2f s | |\n", s
  ratio = s > 0 ? sprintf("%.2fx", t / s) : "(too short)"
  printf "| in a 1 TiB sparse volume | %.2f s | %s (target <= 1.2x) |\n", t, ratio }'
echo
echo "(peak RSS of the largest process; serve: nbdkit's, which runs the plugin)"
