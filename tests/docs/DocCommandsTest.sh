#!/usr/bin/env bash
# Runs every line of the `sh` blocks of the given documents, in order, against a
# small set of its own, so that the examples a user copies stay true to the
# program.  The examples' paths are mapped into a scratch folder: /srv/backup,
# /tmp and the volume /dev/sdb1 (a small image file made here).  A line passes
# when it exits 0, or with N where it ends in "# exit N".
#   DocCommandsTest.sh PROGRAM DOCUMENT...
set -u
program=$1
shift
failed=0
for document in "$@"; do
  scratch=$(mktemp -d)
  mkdir -p "$scratch/srv" "$scratch/tmp" "$scratch/dev"
  # The volume: 8 MiB with data in its first and last MiB.
  head -c 8M /dev/zero >"$scratch/dev/sdb1"
  head -c 1M /dev/urandom | dd of="$scratch/dev/sdb1" conv=notrunc status=none
  head -c 1M /dev/urandom | dd of="$scratch/dev/sdb1" bs=1M seek=7 conv=notrunc status=none
  ran=0
  while IFS= read -r line; do
    expected=0
    [[ $line =~ \#\ exit\ ([0-9]+)[[:space:]]*$ ]] && expected=${BASH_REMATCH[1]}
    # Mapped through a marker, the scratch folder lying under /tmp itself.
    command=$(sed -e "s#/srv/backup#@S@/srv/backup#g" -e "s#/dev/sdb1#@S@/dev/sdb1#g" -e "s#/tmp/#@S@/tmp/#g" \
                  -e "s#@S@#$scratch#g" -e "s#^imgmerge #$program #" <<<"$line")
    (cd "$scratch" && IMGMERGE_LOG= bash -c "$command" </dev/null >"$scratch/out" 2>&1)
    status=$?
    ran=$((ran + 1))
    if [ "$status" -ne "$expected" ]; then
      echo "FAIL: $document: '$line' exited $status, not $expected:"
      sed 's/^/    /' "$scratch/out"
      failed=1
    fi
    # The volume changes between two backups, as a disk in use does.
    head -c 64K /dev/urandom | dd of="$scratch/dev/sdb1" bs=64K seek=$((RANDOM % 128)) conv=notrunc status=none
  done < <(awk '/^[[:space:]]*```sh[[:space:]]*$/ {inside=1; next}
                /^[[:space:]]*```/ {inside=0; next}
                inside && $0 !~ /^[[:space:]]*(#|$)/ {sub(/^[[:space:]]+/, ""); print}' "$document")
  rm -rf -- "$scratch"
  [ "$ran" -gt 0 ] || { echo "FAIL: $document has no sh example"; failed=1; }
  echo "$document: $ran example lines run"
done
exit $failed
