#!/usr/bin/env bash
# Names every C and C++ file of the tree that clang-format (with the tree's
# .clang-format) would change, and fails when there is one.  Changes nothing.
#   format-check.sh [SOURCE_ROOT]
# CLANG_FORMAT picks the program (default: clang-format-14, else clang-format).
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format)}
if [ -z "$format" ]; then
    echo "format-check: clang-format is not installed" >&2
    exit 2
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    list() { git ls-files -- '*.c' '*.cpp' '*.h'; }
else
    list() { find . -path ./build\* -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||'; }
fi
# A file differs when clang-format's output of it is not the file itself.
changed=$(list | xargs -r -P4 -n16 sh -c 'for f; do "$0" --style=file "$f" | cmp -s "$f" - || echo "$f"; done' "$format" |
          sort)
if [ -n "$changed" ]; then
    printf '%s\n' "$changed"
    echo "format-check: $(printf '%s\n' "$changed" | wc -l) file(s) differ from .clang-format" >&2
    exit 1
fi
echo "format-check: every file keeps the .clang-format style"
