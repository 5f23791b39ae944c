#!/usr/bin/env bash
# What a merge costs next to copying the files it merges, and its system
# calls (strace -c when installed):
#
#   bash bench/merge-cost.sh BUILD [BUILD_TO_COMPARE]
#
# Sets: a volume of BENCH_MERGE_MIB (default 512) MiB, 6 in 10 MiB random
# data, with a full backup and 30 incrementals of 1 % change each; and a
# volume of 32 MiB with 120 incrementals of 5 blocks (the rebase of many later
# versions).  Merges: two incrementals (5..6), the oldest incremental into the
# full (0..1), and 1..2 of the second set (118 later versions).  Each merge
# runs on a fresh copy of its set, three times; the median is shown beside
# `cp` + `sync` of the merged versions' files (of the full's alone for the
# merge into the full), with the journal's share of the time of its calls.
# IMGMERGE_BENCH_DIR work folder (default BUILD/work-merge-cost).
set -euo pipefail

build=${1:?usage: merge-cost.sh BUILD [BUILD_TO_COMPARE]}
other=${2:-}
mib=${BENCH_MERGE_MIB:-512}
work=${IMGMERGE_BENCH_DIR:-$build/work-merge-cost}
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT
export IMGMERGE_LOG=$work/trace.log

# make_set IMGMERGE FOLDER MIB INCREMENTALS BLOCKS_CHANGED_EACH
make_set() {
  local im=$1 dir=$2 size=$3 count=$4 change=$5 i
  mkdir -p "$dir/set"
  python3 - "$dir/vol.img" "$size" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2]); rnd = random.Random(16)
with open(path, "wb") as f:
    for i in range(mib):
        f.write(rnd.randbytes(1 << 20) if i % 10 < 6 else bytes(1 << 20))
PY
  "$im" backup "$dir/set/s" --volume "$dir/vol.img" --kind full --progress never >/dev/null
  for i in $(seq 1 "$count"); do
    python3 - "$dir/vol.img" "$change" "$i" <<'PY'
import os, random, sys
path, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]); rnd = random.Random(seed)
blocks = os.path.getsize(path) // 65536
with open(path, "r+b") as f:
    for b in rnd.sample(range(blocks), count):
        f.seek(b * 65536); f.write(rnd.randbytes(65536))
PY
    "$im" backup "$dir/set/s" --volume "$dir/vol.img" --kind incremental --progress never >/dev/null
  done
  rm -f "$dir/vol.img"
}

median3() { sort -n | sed -n 2p; }
seconds() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || echo "merge-cost: failed: $*" >&2
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}

# merge_row IMGMERGE TAG SET BEGIN END [ANCHOR_END] [GOAL] [MERGE_OPTIONS]
# The anchor copies the files of versions BEGIN..ANCHOR_END (default END).
merge_row() {
  local im=$1 tag=$2 set=$3 b=$4 e=$5 anchor_end=${6:-$5} goal=${7:--} opts=${8:-} runs=() i calls=- journal=-
  for i in 1 2 3; do
    rm -rf "$work/run"; cp -a "$set" "$work/run"; sync
    runs+=("$(seconds "$im" merge "$work/run/s" --begin "$b" --end "$e" $opts --progress never)")
  done
  if command -v strace >/dev/null; then
    rm -rf "$work/run"; cp -a "$set" "$work/run"; sync
    strace -f -c -o "$work/strace" "$im" merge "$work/run/s" --begin "$b" --end "$e" $opts --progress never >/dev/null 2>&1
    calls=$(awk '/total$/ {print $4}' "$work/strace")
    # The journal's share: the time of the calls on the recovery folder's
    # files (the track log, its index and the folder) over the time of every
    # call of the merging thread (both as strace sees them).
    rm -rf "$work/run"; cp -a "$set" "$work/run"; sync
    strace -f -T -y -o "$work/strace.calls" "$im" merge "$work/run/s" --begin "$b" --end "$e" $opts --progress never \
      >/dev/null 2>&1
    journal=$(awk '/futex|exit|[+][+][+]/ { next }
      /unfinished/ { open[$1] = ($0 ~ /VORecovery/); next }
      { d = $NF; gsub(/[<>]/, "", d); on = /resumed>/ ? open[$1] : ($0 ~ /VORecovery/)
        all += d; if (on) j += d }
      END { printf "%.1f%%", (all > 0 ? 100 * j / all : 0) }' "$work/strace.calls")
  fi
  local ours; ours=$(printf '%s\n' "${runs[@]}" | median3)
  # The anchor: the merged versions' files copied and synced.
  local files=() v
  for v in $(seq "$b" "$anchor_end"); do files+=("$set/s_$v.kzi"); done
  local anchors=()
  for i in 1 2 3; do
    rm -rf "$work/copy"; mkdir "$work/copy"; sync
    anchors+=("$(seconds sh -c 'cp "$@" "'"$work/copy"'"/ && sync "'"$work/copy"'"/*' cp "${files[@]}")")
  done
  local theirs; theirs=$(printf '%s\n' "${anchors[@]}" | median3)
  awk -v j="$tag" -v s="$ours" -v t="$theirs" -v c="$calls" -v k="$journal" -v g="$goal" 'BEGIN {
    printf "| %-46s | %6.3f s | %8s | %6s | %6.3f s | %5.2fx | %s |\n", j, s, c, k, t, (t > 0 ? s / t : 0), g }'
}

echo "merge-cost: sets in $work"
make_set "$build/bin/imgmerge" "$work/big" "$mib" 30 $((mib * 16 / 100))
make_set "$build/bin/imgmerge" "$work/many" 32 120 5
echo
echo "| merge | time (median of 3) | system calls | journal | cp + sync of the anchor's files | ratio | goal |"
echo "|---|---|---|---|---|---|---|"
builds=("$build"); [ -n "$other" ] && builds+=("$other")
for bld in "${builds[@]}"; do
  t=$(basename "$bld")
  merge_row "$bld/bin/imgmerge" "[$t] two incrementals (5..6), 24 later" "$work/big/set" 5 6 6 \
    "1.0x its files, journal 5 %"
  # The anchor of a merge into the full is the full's own files.
  merge_row "$bld/bin/imgmerge" "[$t] oldest incremental into the full (0..1)" "$work/big/set" 0 1 0 \
    "0.1x the full's files"
  merge_row "$bld/bin/imgmerge" "[$t] 1..2 with 118 later versions" "$work/many/set" 1 2
  # The same merges keeping the range's stored blocks where they lie.
  merge_row "$bld/bin/imgmerge" "[$t] 5..6 in place" "$work/big/set" 5 6 6 "1.0x its files, journal 5 %" --in-place
  merge_row "$bld/bin/imgmerge" "[$t] 0..1 in place" "$work/big/set" 0 1 0 "0.1x the full's files" --in-place
  merge_row "$bld/bin/imgmerge" "[$t] 1..2 in place, 118 later versions" "$work/many/set" 1 2 2 - --in-place
done
