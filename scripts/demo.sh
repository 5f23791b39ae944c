#!/usr/bin/env bash
# Runs the demo host of the build in $1 (default: build) with the library's
# trace going to a scratch file, then prints the trace lines it wrote.
set -euo pipefail

BUILD=${1:-build}
DEMO="$BUILD/bin/imgmerge-demo"
if [[ ! -x "$DEMO" ]]; then
    echo "demo.sh: $DEMO is missing; build first (make build)" >&2
    exit 1
fi

LOG=$(mktemp /tmp/imgmerge-demo-trace.XXXXXX)
trap 'rm -f "$LOG"' EXIT

IMGMERGE_LOG="$LOG" "$DEMO"

echo
echo "trace lines written by the library:"
if [[ -s "$LOG" ]]; then
    sed 's/^/  /' "$LOG"
else
    echo "  (none: the logging component libScribe.so is not beside the library)"
fi
