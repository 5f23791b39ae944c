#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its seed corpus.
# usage: fuzz.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
build=$1; seconds=$2; shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/bin/*_fuzz; do targets+=("$(basename "$f")"); done
fi
status=0
for t in "${targets[@]}"; do
  seeds=fuzz/corpus/${t%_fuzz}
  work=$build/corpus/${t%_fuzz}
  mkdir -p "$work" "$build/artifacts"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  echo "== $t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/bin/$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/${t%_fuzz}-" "$work" 2>"$build/$t.log"; then
    echo "!! $t failed, see $build/$t.log"; status=1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$build/$t.log" || true
  echo "   corpus: $(ls "$work" | wc -l) inputs"
done
exit $status
