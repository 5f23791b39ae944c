#!/usr/bin/env bash
# The program's jobs against the tools a user would compare them with, side by
# side in one run on the same disk and page cache state:
#
#   bash bench/host-bench.sh BUILD [BUILD_TO_COMPARE]
#
# Prints one table: each job's time, MiB/s and peak RSS, the anchor measured
# next to it, and their ratio.  With a second build folder every job also runs
# with that build's imgmerge (for before/after figures of a change).
#
# BENCH_HOST_MIB     size of the mixed volume (default 1024; the README's figures used 4096)
# BENCH_SPARSE_MIB   size of the sparse volume (default 16384), with 1/32 of it data
# BENCH_SPARSE_DATA_MIB size of a sparse volume with 1/8 of it data in 8 MiB pieces
#                    (default 8192: 1 GiB of data in 8 GiB; 0: left out)
# BENCH_SCATTERED_MIB size of a sparse volume with 1/8 of it data scattered in runs of
#                    4 KiB to 16 MiB, each run size an equal share (default 8192; 0: left out)
# BENCH_UNITS_MIB    size of a volume with one 4 KiB unit in every 64 KiB block, backed up
#                    and restored (peak RSS for many blocks); default 0: left out
# IMGMERGE_BENCH_DIR work folder (default BUILD/work-host); about 3.5 x the volume free
# The anchors zstd and qemu-img are used when installed (never needed by the tests).
set -euo pipefail

build=${1:?usage: host-bench.sh BUILD [BUILD_TO_COMPARE]}
other=${2:-}
size=${BENCH_HOST_MIB:-1024}
sparse=${BENCH_SPARSE_MIB:-16384}
scattered=${BENCH_SCATTERED_MIB:-8192}
work=${IMGMERGE_BENCH_DIR:-$build/work-host}
export IMGMERGE_LOG=${IMGMERGE_LOG:-$build/bench-host-trace.log}
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT

# Seconds and peak RSS (MiB) of one command: "SECONDS RSS"; its standard
# output is kept in $work/out.txt.
# The time is taken to the microsecond (time's own is in hundredths): a short
# run's ratio is then still a ratio.
measure() {
  local out from to
  sync  # no write-back of an earlier step in this one's time
  from=$(date +%s.%N)
  /usr/bin/time -o "$work/time.txt" -f '%M' "$@" >"$work/out.txt" 2>/dev/null || echo "host bench: failed: $*" >&2
  to=$(date +%s.%N)
  out=$(tail -1 "$work/time.txt")
  awk -v a="$from" -v b="$to" -v k="$out" 'BEGIN { printf "%.4f %.0f", b - a, k / 1024 }'
}
row() {  # job, seconds+rss, anchor name, anchor seconds, bytes
  local job=$1 ours=$2 anchor=$3 theirs=$4 bytes=$5
  awk -v j="$job" -v s="${ours%% *}" -v r="${ours##* }" -v a="$anchor" -v t="$theirs" -v b="$bytes" 'BEGIN {
    rate = s > 0 ? b / 1048576 / s : 0
    ratio = t > 0 ? sprintf("%5.2fx", s / t) : "  (too short)"
    printf "| %-44s | %7.3f s | %7.0f MiB/s | %5s MiB | %-22s | %7.3f s | %s |\n", j, s, rate, r, a, t, ratio }'
}
seconds() { local m; m=$(measure "$@"); echo "${m%% *}"; }
# The blocks the last measured backup (run with --json) decoded to compare.
decoded_blocks() {
  python3 -c 'import json, sys
print(next((json.loads(l)["decoded_blocks"] for l in reversed(open(sys.argv[1]).read().splitlines()) if "decoded_blocks" in l), "?"))' "$work/out.txt"
}

# A mixed volume: per MiB, 3 of 10 random, 3 text-like, 4 zeros.
make_volume() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(16)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(500)]
text = b" ".join(rnd.choice(words) for _ in range(700000))[: 4 << 20]
zero = bytes(1 << 20)
with open(path, "wb") as f:
    for i in range(mib):
        k = i % 10
        if k < 3: f.write(os.urandom(1 << 20))
        elif k < 6:
            at = rnd.randrange(0, len(text) - (1 << 20)); f.write(text[at:at + (1 << 20)])
        else: f.write(zero)
PY
}
# Changes one 64 KiB block in a hundred (which ones: by the seed, default 7).
change_volume() {
  python3 - "$1" "${2:-7}" <<'PY'
import os, random, sys
path = sys.argv[1]; rnd = random.Random(int(sys.argv[2]))
blocks = os.path.getsize(path) // 65536
with open(path, "r+b") as f:
    for b in rnd.sample(range(blocks), max(1, blocks // 100)):
        f.seek(b * 65536); f.write(os.urandom(65536))
PY
}

vol=$work/volume.img
bytes=$((size << 20))
echo "host bench: ${size} MiB mixed volume, ${sparse} MiB sparse volume, work folder $work"
make_volume "$vol" "$size"
cat "$vol" >/dev/null

builds=("$build")
[ -n "$other" ] && builds+=("$other")
echo
echo "| job | time | rate | peak RSS | anchor | anchor time | ratio |"
echo "|---|---|---|---|---|---|---|"
cp_s=$(seconds cp "$vol" "$work/copy.img"); rm -f "$work/copy.img"
zstd_s=0; qemu_s=0
command -v zstd >/dev/null && zstd_s=$(seconds zstd -1 -T1 -q -f "$vol" -o "$work/volume.zst") && rm -f "$work/volume.zst"
if command -v qemu-img >/dev/null; then
  qemu_s=$(seconds qemu-img convert -O qcow2 "$vol" "$work/volume.qcow2")
fi
for b in "${builds[@]}"; do
  tag=$(basename "$b")
  im=$b/bin/imgmerge
  for method in lz4 none zlib; do
    rm -rf "$work/sets"; mkdir -p "$work/sets"
    m=$(measure "$im" backup "$work/sets/$method" --volume "$vol" --kind full --compress "$method" --progress never)
    anchor="cp"; t=$cp_s
    [ "$method" = zlib ] && [ "$zstd_s" != 0 ] && { anchor="zstd -1 -T1"; t=$zstd_s; }
    row "[$tag] full backup, $method" "$m" "$anchor" "$t" "$bytes"
    if [ "$method" = zlib ] && "$im" backup --help 2>/dev/null | grep -q -- --threads; then
      rm -rf "$work/sets"; mkdir -p "$work/sets"
      m=$(measure "$im" backup "$work/sets/z1" --volume "$vol" --kind full --compress zlib --threads 1 --progress never)
      row "[$tag] full backup, zlib, one thread" "$m" "zstd -1 -T1" "$zstd_s" "$bytes"
      rm -rf "$work/sets"; mkdir -p "$work/sets"
      m=$(measure "$im" backup "$work/sets/z6" --volume "$vol" --kind full --compress zlib --threads 6 --progress never)
      row "[$tag] full backup, zlib, 6 threads" "$m" "zstd -1 -T1" "$zstd_s" "$bytes"
    fi
  done
done
# Incrementals and restores: the full version first, then 1 % changed.
cp "$vol" "$work/changed.img"
change_volume "$work/changed.img"
read_s=$(seconds dd if="$work/changed.img" of=/dev/null bs=1M)
for b in "${builds[@]}"; do
  tag=$(basename "$b")
  im=$b/bin/imgmerge
  for method in lz4 zlib; do
    rm -rf "$work/sets"; mkdir -p "$work/sets"
    "$im" backup "$work/sets/$method" --volume "$vol" --kind full --compress "$method" --progress never >/dev/null 2>&1
    m=$(measure "$im" backup "$work/sets/$method" --volume "$work/changed.img" --kind incremental --progress never)
    row "[$tag] incremental, 1 % changed, $method" "$m" "dd (one read)" "$read_s" "$bytes"
    rm -f "$work/restored.img"
    m=$(measure "$im" restore "$work/sets/$method" --version 1 --output "$work/restored.img" --progress never)
    anchor="cp"; t=$cp_s
    if [ "$qemu_s" != 0 ]; then
      rm -f "$work/base.qcow2" "$work/top.qcow2" "$work/raw.img"
      qemu-img convert -O qcow2 "$vol" "$work/base.qcow2"
      # The changed volume as an overlay of the first: a chain of two, as ours.
      qemu-img convert -O qcow2 -B "$work/base.qcow2" -F qcow2 "$work/changed.img" "$work/top.qcow2"
      anchor="qemu-img convert"; t=$(seconds qemu-img convert -O raw "$work/top.qcow2" "$work/raw.img")
      rm -f "$work/base.qcow2" "$work/top.qcow2" "$work/raw.img"
    fi
    row "[$tag] restore of version 1, $method" "$m" "$anchor" "$t" "$bytes"
    cmp -s "$work/restored.img" "$work/changed.img" || echo "host bench: the restore of $method DIFFERS" >&2
    rm -f "$work/restored.img"
  done
done
# Differentials and the backups that follow maintenance, each against a 1 %
# incremental of the same change: a 1 % differential of the same change; an
# incremental after the oldest incremental was merged into the full; the
# first and the second differential after that merge.  None should decode a
# block: the merge leaves hashes of the merged full as well as of the newest.
for b in "${builds[@]}"; do
  tag=$(basename "$b")
  im=$b/bin/imgmerge
  rm -rf "$work/sets"; mkdir -p "$work/sets"
  cp "$vol" "$work/day.img"
  "$im" backup "$work/sets/m" --volume "$work/day.img" --kind full --progress never >/dev/null 2>&1
  cp -r "$work/sets" "$work/sets-diff"
  change_volume "$work/day.img" 11
  inc_s=$(seconds "$im" backup "$work/sets/m" --volume "$work/day.img" --kind incremental --progress never)
  m=$(measure "$im" backup "$work/sets-diff/m" --volume "$work/day.img" --kind differential --progress never --json)
  row "[$tag] differential, 1 % ($(decoded_blocks) decoded)" "$m" "1 % incremental" "$inc_s" "$bytes"
  rm -rf "$work/sets-diff"
  change_volume "$work/day.img" 12
  "$im" backup "$work/sets/m" --volume "$work/day.img" --kind incremental --progress never >/dev/null 2>&1
  "$im" merge "$work/sets/m" --begin 0 --end 1 --progress never >/dev/null 2>&1 || echo "host bench: the merge failed" >&2
  change_volume "$work/day.img" 13
  m=$(measure "$im" backup "$work/sets/m" --volume "$work/day.img" --kind incremental --progress never --json)
  row "[$tag] incremental after a merge ($(decoded_blocks) decoded)" "$m" "1 % incremental" "$inc_s" "$bytes"
  for which in first second; do
    change_volume "$work/day.img" "$([ "$which" = first ] && echo 14 || echo 15)"
    m=$(measure "$im" backup "$work/sets/m" --volume "$work/day.img" --kind differential --progress never --json)
    row "[$tag] $which differential after it ($(decoded_blocks) decoded)" "$m" "1 % incremental" "$inc_s" "$bytes"
  done
done
rm -rf "$work/sets" "$work/day.img" "$work/changed.img"
# Whole-set verify of a full and 30 incrementals (1 % changed each) against
# verify of the full alone: each stored block is decoded once.
for b in "${builds[@]}"; do
  tag=$(basename "$b")
  im=$b/bin/imgmerge
  rm -rf "$work/sets"; mkdir -p "$work/sets"
  cp "$vol" "$work/changed.img"
  "$im" backup "$work/sets/chain" --volume "$work/changed.img" --kind full --progress never >/dev/null 2>&1
  for ((day = 1; day <= 30; day++)); do
    change_volume "$work/changed.img" "$day"
    "$im" backup "$work/sets/chain" --volume "$work/changed.img" --kind incremental --progress never >/dev/null 2>&1
  done
  full_s=$(seconds "$im" verify "$work/sets/chain" --version 0 --progress never)
  m=$(measure "$im" verify "$work/sets/chain" --progress never)
  row "[$tag] verify of a full + 30 incrementals" "$m" "verify of the full" "$full_s" "$bytes"
done
rm -rf "$work/sets" "$work/changed.img"
# A sparse volume: 1/32 of it data, in 8 MiB pieces spread over it.
svol=$work/sparse.img
truncate -s "${sparse}M" "$svol"
for ((i = 0; i < sparse / 256; i++)); do
  dd if="$vol" of="$svol" bs=1M count=8 skip=$(( (i * 8) % size )) seek=$((i * 256)) conv=notrunc,sparse status=none
done
# A full lz4 backup of a volume with every build: volume, job, anchor, anchor seconds, bytes.
full_backup_rows() {
  local b tag m
  for b in "${builds[@]}"; do
    tag=$(basename "$b")
    rm -rf "$work/sets"; mkdir -p "$work/sets"
    m=$(measure "$b/bin/imgmerge" backup "$work/sets/sparse" --volume "$1" --kind full --compress lz4 --progress never)
    row "[$tag] $2" "$m" "$3" "$4" "$5"
  done
}
scp_s=$(seconds cp --sparse=always "$svol" "$work/copy.img"); rm -f "$work/copy.img"
full_backup_rows "$svol" "full backup of the sparse volume, lz4" "cp (skips holes)" "$scp_s" "$((sparse << 20))"
rm -f "$svol"
# A sparse volume with 1/8 of it data, in 8 MiB pieces: 1 GiB in 8 GiB by default.
sdata=${BENCH_SPARSE_DATA_MIB:-8192}
if [ "$sdata" -gt 0 ]; then
  truncate -s "${sdata}M" "$svol"
  for ((i = 0; i < sdata / 64; i++)); do
    dd if="$vol" of="$svol" bs=1M count=8 skip=$(( (i * 8) % size )) seek=$((i * 64)) conv=notrunc,sparse status=none
  done
  scp_s=$(seconds cp --sparse=always "$svol" "$work/copy.img"); rm -f "$work/copy.img"
  label=$(awk -v m="$sdata" 'BEGIN { printf "full backup, sparse %g GiB with %g GiB of data, lz4", m / 1024, m / 8192 }')
  full_backup_rows "$svol" "$label" "cp --sparse=always" "$scp_s" "$((sdata << 20))"
  rm -f "$svol"
fi
# A sparse volume whose data lies in many runs of every size, most of them
# far shorter than a block, each among holes: the backup's cost per extent
# and per hole, against a copy that skips the same holes.
if [ "$scattered" -gt 0 ]; then
  dvol=$work/scattered.img
  python3 - "$dvol" "$scattered" "$vol" <<'PY'
import random, sys
path, mib, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(24)
size = mib << 20
with open(source, "rb") as f:
    data = f.read(64 << 20)  # the mixed volume's content
sizes = [4 << 10, 20 << 10, 64 << 10, 200 << 10, 1 << 20, 3 << 20, 16 << 20]
runs = [s for s in sizes for _ in range(max(1, (size // 8 // len(sizes)) // s))]
rnd.shuffle(runs)
weights = [rnd.random() for _ in range(len(runs) + 1)]
scale = (size - sum(runs)) / sum(weights)
with open(path, "wb") as f:
    f.truncate(size)
    at = 0
    for i, r in enumerate(runs):
        at += int(weights[i] * scale) // 4096 * 4096
        o = rnd.randrange(0, max(1, len(data) - r)) // 4096 * 4096
        f.seek(at); f.write(data[o:o + r])
        at += r
PY
  cat "$dvol" >/dev/null
  dcp_s=$(seconds cp --sparse=always "$dvol" "$work/copy.img"); rm -f "$work/copy.img"
  full_backup_rows "$dvol" "full backup, data scattered in runs, lz4" "cp --sparse=always" "$dcp_s" "$((scattered << 20))"
  rm -f "$dvol"
fi
# One unit in every block: as many blocks as a volume of that size has, 1/16 of it data.
units=${BENCH_UNITS_MIB:-0}
if [ "$units" -gt 0 ]; then
  uvol=$work/units.img
  rm -f "$svol"
  python3 - "$uvol" "$units" <<'PY'
import os, sys
path, mib = sys.argv[1], int(sys.argv[2])
data = os.urandom(1 << 20)
with open(path, "wb") as f:
    f.truncate(mib << 20)
    for b in range((mib << 20) // 65536):
        f.seek(b * 65536 + 4096 * (b % 16)); o = (b * 4096) % ((1 << 20) - 4096); f.write(data[o:o + 4096])
PY
  ucp_s=$(seconds cp --sparse=always "$uvol" "$work/copy.img"); rm -f "$work/copy.img"
  for b in "${builds[@]}"; do
    tag=$(basename "$b")
    rm -rf "$work/sets"; mkdir -p "$work/sets"
    m=$(measure "$b/bin/imgmerge" backup "$work/sets/units" --volume "$uvol" --kind full --progress never)
    row "[$tag] backup, one unit in every block" "$m" "cp (skips holes)" "$ucp_s" "$((units << 20))"
    rm -f "$work/restored.img"
    m=$(measure "$b/bin/imgmerge" restore "$work/sets/units" --version 0 --output "$work/restored.img" --progress never)
    row "[$tag] restore, one unit in every block" "$m" "cp (skips holes)" "$ucp_s" "$((units << 20))"
    cmp -s "$work/restored.img" "$uvol" || echo "host bench: the restore of one unit in every block DIFFERS" >&2
    rm -f "$work/restored.img"
  done
fi
echo
echo "(ratio: our time over the anchor's; rate and peak RSS are ours; $(nproc) cores; figures of a busy machine"
echo " drift, the ratios of one run much less)"
