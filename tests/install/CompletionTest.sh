#!/usr/bin/env bash
# The bash completion that `imgmerge completion bash` prints offers every command,
# every option of each command as its --help lists them, the values of the options
# that take a fixed set, and file names for a set's path.
#   CompletionTest.sh PROGRAM
set -u
program=$1
script=$(mktemp)
trap 'rm -f -- "$script"' EXIT
IMGMERGE_LOG= "$program" completion bash >"$script" || { echo "FAIL: completion bash"; exit 1; }
failed=0
complete_words() {  # the words offered after the given command line, the last word being completed
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _imgmerge; printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@" | sort
}
commands=$(IMGMERGE_LOG= "$program" --help | sed -n '/^Subcommands:/,/^$/{s/^  \([a-z][a-z-]*\) .*/\1/p}' | sort)
offered=$(complete_words imgmerge '' | grep -v '^-')
[ -n "$commands" ] && [ "$commands" = "$offered" ] || { echo "FAIL: commands [$commands] offered [$offered]"; failed=1; }
for command in $commands; do
  listed=$(IMGMERGE_LOG= "$program" "$command" --help | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p' | sort -u)
  offered=$(complete_words imgmerge "$command" -- | sort -u)
  [ "$listed" = "$offered" ] || { echo "FAIL: $command lists [$listed] completes [$offered]"; failed=1; }
done
[ "$(complete_words imgmerge backup --kind '' | tr '\n' ' ')" = "differential full incremental " ] ||
  { echo "FAIL: --kind values"; failed=1; }
[ "$(complete_words imgmerge backup --compress l)" = "lz4" ] || { echo "FAIL: --compress values"; failed=1; }
dir=$(mktemp -d)
touch "$dir/disk_0.kzi"
[ "$(complete_words imgmerge list "$dir/dis")" = "$dir/disk_0.kzi" ] || { echo "FAIL: file names"; failed=1; }
rm -rf -- "$dir"
[ $failed -eq 0 ] && echo "completion: every command, option and value offered"
exit $failed
