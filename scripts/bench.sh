#!/usr/bin/env bash
# Runs the benchmarks of a build folder and prints their summary.
#
#   bash scripts/bench.sh [BUILD] [benchmark options...]
#
# BENCH_SIZE_MIB    size of the volume written and read (default 1024; e.g. 64 for a quick run)
# BENCH_REPETITIONS runs of every step (default 1); the summary takes medians
# BENCH_MERGE       0 leaves out the merge benchmarks (bench_merge, bench/merge-cost.sh and
#                   bench/daily-prune.sh; BENCH_MERGE_MIB and BENCH_DAILY_MIB size their volumes)
# BENCH_NBD         0 leaves out the backups through NBD (bench/nbd-bench.sh; BENCH_NBD_GIB sizes the export)
# BENCH_READ_COST   0 leaves out the peak RSS of every command over many blocks and restore over
#                   holes (bench/read-cost-bench.sh; BENCH_RSS_GIB sizes the 64 KiB set, default 32; 128 for 2 Mi blocks)
# IMGMERGE_BENCH_DIR work folder for the image and plain files (default BUILD/work);
#                   it must lie on the disk to be measured, and needs about 2.3 x the size free
set -euo pipefail

build=${1:-build-bench}
[ $# -gt 0 ] && shift
program="$build/bin/bench_image"
[ -x "$program" ] || { echo "bench: $program not built (make bench)" >&2; exit 1; }

export BENCH_SIZE_MIB=${BENCH_SIZE_MIB:-1024}
export IMGMERGE_BENCH_DIR=${IMGMERGE_BENCH_DIR:-$build/work}
# Traces of a failing run stay in the build folder.
export IMGMERGE_LOG=${IMGMERGE_LOG:-$build/bench-trace.log}

# The program removes its files itself; this covers a run that was killed.
cleanup() {
  rm -f "$IMGMERGE_BENCH_DIR/plain-volume.bin" "$IMGMERGE_BENCH_DIR"/bench-image_*.kzi
  rm -rf "$IMGMERGE_BENCH_DIR"/merge-one "$IMGMERGE_BENCH_DIR"/merge-eight "$IMGMERGE_BENCH_DIR"/merge-sparse \
    "$IMGMERGE_BENCH_DIR"/merge-run
  rm -f "$IMGMERGE_BENCH_DIR/merge-calls.journal"
  rmdir "$IMGMERGE_BENCH_DIR" 2>/dev/null || true
}
trap cleanup EXIT

echo "bench: ${BENCH_SIZE_MIB} MiB volume, work folder $IMGMERGE_BENCH_DIR"
"$program" --benchmark_out="$build/bench_image.json" --benchmark_out_format=json \
  --benchmark_repetitions="${BENCH_REPETITIONS:-1}" "$@"
echo "bench: figures also in $build/bench_image.json"

# The program's jobs beside cp, dd, zstd and qemu-img.  The anchors that are
# missing are installed here when we may (never needed by the tests).
anchors=()
command -v zstd >/dev/null || anchors+=(zstd)
command -v qemu-img >/dev/null || anchors+=(qemu-utils)
if [ ${#anchors[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${anchors[@]}" >/dev/null 2>&1 ||
    echo "bench: could not install ${anchors[*]}; those anchors are left out" >&2
fi
BENCH_HOST_MIB=${BENCH_HOST_MIB:-$BENCH_SIZE_MIB} IMGMERGE_BENCH_DIR="$IMGMERGE_BENCH_DIR/host" \
  bash "$(dirname "$0")/../bench/host-bench.sh" "$build"

# Peak RSS of every command over many stored blocks; restore from a 1 TiB
# against a 16 GiB sparse volume (BENCH_READ_COST=0 leaves them out).
if [ "${BENCH_READ_COST:-1}" != 0 ]; then
  IMGMERGE_BENCH_DIR="$IMGMERGE_BENCH_DIR/read-cost" bash "$(dirname "$0")/../bench/read-cost-bench.sh" "$build"
fi

# The NBD export against restore and qemu-nbd (BENCH_SERVE_MIB, default the volume size).
BENCH_SERVE_MIB=${BENCH_SERVE_MIB:-$BENCH_SIZE_MIB} IMGMERGE_BENCH_DIR="$IMGMERGE_BENCH_DIR/serve" \
  bash "$(dirname "$0")/../bench/serve-bench.sh" "$build"
# Backups through NBD against nbdcopy (BENCH_NBD=0 leaves them out).
if [ "${BENCH_NBD:-1}" != 0 ]; then
  IMGMERGE_BENCH_DIR="$IMGMERGE_BENCH_DIR/nbd" bash "$(dirname "$0")/../bench/nbd-bench.sh" "$build"
fi

# Merges against copying their files (BENCH_MERGE=0 leaves them out).
if [ "${BENCH_MERGE:-1}" != 0 ] && [ -x "$build/bin/bench_merge" ]; then
  "$build/bin/bench_merge" --benchmark_out="$build/bench_merge.json" --benchmark_out_format=json \
    --benchmark_repetitions="${BENCH_REPETITIONS:-1}" "$@"
  echo "bench: merge figures also in $build/bench_merge.json"
fi
# The program's merges against cp + sync of their files, and the daily
# routine of backup and prune, each ratio beside its goal.
if [ "${BENCH_MERGE:-1}" != 0 ]; then
  IMGMERGE_BENCH_DIR="$IMGMERGE_BENCH_DIR/merge-cost" bash "$(dirname "$0")/../bench/merge-cost.sh" "$build"
  IMGMERGE_BENCH_DIR="$IMGMERGE_BENCH_DIR/daily" bash "$(dirname "$0")/../bench/daily-prune.sh" "$build"
fi
