#!/usr/bin/env bash
# Builds the manual page of imgmerge from its own help texts with help2man:
# the program's --help and --version, and a COMMANDS section made of every
# command's --help.
#   make-manpage.sh PROGRAM OUTPUT
set -euo pipefail
program=$1
output=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
{
  echo '[COMMANDS]'
  # Every command the program lists, so that a new one cannot be left out.
  commands=$(IMGMERGE_LOG= "$program" --help | sed -n '/^Subcommands:/,/^$/{s/^  \([a-z][a-z-]*\) .*/\1/p}')
  for command in $commands; do
    echo '.SS' "$command"
    echo '.nf'
    # Roff takes a leading dot or quote as a request, and backslashes as escapes.
    IMGMERGE_LOG= "$program" "$command" --help | sed -e 's/\\/\\e/g' -e 's/^[.'\'']/\\\&&/'
    echo '.fi'
  done
} >"$include"
IMGMERGE_LOG= help2man --no-info --section=1 --name='backs volume images up into image sets and restores them' \
  --include="$include" --output="$output" "$program"
