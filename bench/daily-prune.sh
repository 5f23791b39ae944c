#!/usr/bin/env bash
# The daily routine of a user who keeps the last 30 versions: every day an
# incremental backup, then `prune --keep-last 30`, which merges the oldest
# incremental into the full.
#
#   bash bench/daily-prune.sh BUILD [BUILD_TO_COMPARE]
#
# The volume holds data in half of it (every other MiB random, the rest
# zeros); each day rewrites BENCH_DAILY_CHANGE (default 1) % of its 64 KiB
# blocks with new random bytes.  The set starts as a full backup and
# BENCH_DAILY_KEEP - 1 incrementals (not timed), so that from the first timed
# day on every prune has a version to merge away.  Each timed day shows the
# backup alone and the backup with its prune; the summary gives the median
# and the largest ratio of the two, and the set's size at the end against
# the full backup and BENCH_DAILY_KEEP days of change (the sizes of the
# version-0 file made on day 0 and of the incrementals of the last days).
# The routine runs twice: prunes that copy, and prunes with --in-place.
#
# BENCH_DAILY_MIB    volume size (default 2048)
# BENCH_DAILY_DAYS   timed days (default 30)
# BENCH_DAILY_KEEP   versions kept (default 30)
# IMGMERGE_BENCH_DIR work folder (default BUILD/work-daily); about 3 x the volume free
set -euo pipefail

build=${1:?usage: daily-prune.sh BUILD [BUILD_TO_COMPARE]}
other=${2:-}
mib=${BENCH_DAILY_MIB:-2048}
days=${BENCH_DAILY_DAYS:-30}
keep=${BENCH_DAILY_KEEP:-30}
change=${BENCH_DAILY_CHANGE:-1}
work=${IMGMERGE_BENCH_DIR:-$build/work-daily}
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT
export IMGMERGE_LOG=${IMGMERGE_LOG:-$work/trace.log}

make_volume() {
  python3 - "$1" "$2" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2]); rnd = random.Random(16)
with open(path, "wb") as f:
    for i in range(mib):
        f.write(rnd.randbytes(1 << 20) if i % 2 == 0 else bytes(1 << 20))
PY
}
change_volume() {  # volume, day
  python3 - "$1" "$change" "$2" <<'PY'
import os, random, sys
path, percent, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]); rnd = random.Random(seed)
blocks = os.path.getsize(path) // 65536
with open(path, "r+b") as f:
    for b in rnd.sample(range(blocks), max(1, int(blocks * percent / 100))):
        f.seek(b * 65536); f.write(rnd.randbytes(65536))
PY
}
seconds() {
  local t0 t1
  sync  # no write-back of an earlier step in this one's time
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || echo "daily-prune: failed: $*" >&2
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
newest_file_bytes() {  # the set's newest image file
  local newest; newest=$(ls -t "$1"/s_*.kzi | head -1)
  stat -c %s "$newest"
}

# routine IMGMERGE TAG [PRUNE_OPTIONS]
routine() {
  local im=$1 tag=$2 opts=${3:-} set="$work/set" vol="$work/vol.img" day b p ratios=() incs=() full
  rm -rf "$set" "$vol"; mkdir -p "$set"
  make_volume "$vol" "$mib"
  "$im" backup "$set/s" --volume "$vol" --kind full --progress never >/dev/null
  full=$(stat -c %s "$set/s_0.kzi")
  for day in $(seq 1 $((keep - 1))); do
    change_volume "$vol" "$day"
    "$im" backup "$set/s" --volume "$vol" --kind incremental --progress never >/dev/null
  done
  for day in $(seq "$keep" $((keep + days - 1))); do
    change_volume "$vol" "$day"
    b=$(seconds "$im" backup "$set/s" --volume "$vol" --kind incremental --progress never)
    incs+=("$(newest_file_bytes "$set")")
    p=$(seconds "$im" prune "$set/s" --keep-last "$keep" $opts --progress never)
    ratios+=("$(awk -v b="$b" -v p="$p" 'BEGIN { printf "%.2f", (b > 0 ? (b + p) / b : 0) }')")
    printf '  [%s] day %2d: backup %6.3f s, prune %6.3f s, day %5.2fx the backup\n' "$tag" $((day - keep + 1)) "$b" "$p" \
      "${ratios[-1]}"
  done
  local size; size=$(du -sb --exclude='.*' "$set" | cut -f1)
  local changes; changes=$(printf '%s\n' "${incs[@]}" | tail -"$keep" | awk '{ s += $1 } END { print s }')
  local median max
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  max=$(printf '%s\n' "${ratios[@]}" | sort -n | tail -1)
  awk -v j="[$tag] $days days, keep $keep" -v m="$median" -v x="$max" -v s="$size" -v f="$full" -v c="$changes" 'BEGIN {
    printf "| %-30s | %5.2fx | %5.2fx | %8.1f MiB | %8.1f MiB | %5.2fx |\n", j, m, x, s / 1048576, (f + c) / 1048576,
      (f + c > 0 ? s / (f + c) : 0) }' >> "$work/rows"
  rm -rf "$set" "$vol"
}

echo "daily-prune: $mib MiB volume, half of it data, $change % of its blocks changed a day, in $work"
: > "$work/rows"
routine "$build/bin/imgmerge" "$(basename "$build")"
routine "$build/bin/imgmerge" "$(basename "$build") in place" --in-place
[ -n "$other" ] && routine "$other/bin/imgmerge" "$(basename "$other")"
echo
echo "| routine | day / backup (median) | largest | set at the end | full + $keep days of change | ratio |"
echo "|---|---|---|---|---|---|"
cat "$work/rows"
echo "(goals: every day at most 3x its backup alone; the set at most 1.3x the full and $keep days of change)"
