#!/usr/bin/env bash
# make demo.  First the demo host of libImgMerge.so (the merger's checks),
# then the main job: a synthetic 256 MiB disk image backed up by the imgmerge
# program as a chain of seven versions (full, incrementals, differentials)
# with changes between them; the set is listed and verified, every version is
# restored and compared byte for byte with the disk image as it was, and a
# summary sets each version's data size against the bytes that changed.
# Then the chain is shortened: a merge plan, a merge of two incrementals, a
# prune to the last three versions, every surviving version restored and
# compared again, the set's size before and after and a verdict.
set -euo pipefail

BUILD=${1:-build}
BIN="$BUILD/bin"
for program in imgmerge-demo imgmerge imgmerge-demo-disk; do
    if [[ ! -x "$BIN/$program" ]]; then
        echo "demo.sh: $BIN/$program is missing; build first (make build)" >&2
        exit 1
    fi
done

WORK=$(mktemp -d /tmp/imgmerge-demo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
started=$SECONDS

echo "== 1. the merger's checks, through libImgMerge.so as a host loads it"
IMGMERGE_LOG="$WORK/merger-trace.log" "$BIN/imgmerge-demo"
echo "trace lines written by the library: $(wc -l < "$WORK/merger-trace.log" 2>/dev/null || echo 0)"

echo
echo "== 2. a chain of versions of a 256 MiB disk image"
export IMGMERGE_LOG="$WORK/trace.log"
DISK="$WORK/disk.img"
SET="$WORK/set/disk"
mkdir -p "$WORK/set"
imgmerge() { "$BIN/imgmerge" "$@"; }
"$BIN/imgmerge-demo-disk" make "$DISK" 256M 2024
echo "disk image: 256 MiB, $(du -m "$DISK" | cut -f1) MiB of it in use"

kinds=(full incremental incremental differential incremental incremental differential)
declare -a data changed blocks stored files
json_field() { grep -o "\"$1\":[0-9]*" <<<"$2" | head -1 | cut -d: -f2; }
last_full=0
for v in "${!kinds[@]}"; do
    kind=${kinds[$v]}
    if (( v > 0 )); then "$BIN/imgmerge-demo-disk" change "$DISK" "$v"; fi
    cp --sparse=always "$DISK" "$WORK/disk-v$v.img"
    case $kind in
        full) base= ;;
        incremental) base=$((v - 1)) ;;
        differential) base=$last_full ;;
    esac
    if [[ -n $base ]]; then
        read -r changed[$v] blocks[$v] < <("$BIN/imgmerge-demo-disk" compare "$WORK/disk-v$base.img" "$DISK")
    else
        changed[$v]=-
        blocks[$v]=-
        last_full=$v
    fi
    result=$(imgmerge backup "$SET" --volume "$DISK" --kind "$kind" --max-file-size 32M --json --progress never \
                 2>/dev/null | grep '"type":"result"')
    data[$v]=$(json_field data_size "$result")
    stored[$v]=$(json_field stored_blocks "$result")
    files[$v]=$(grep -o '"files":\[[^]]*\]' <<<"$result" | grep -o '\.kzi' | wc -l)
    echo "backup of version $v ($kind): ${files[$v]} file(s), ${data[$v]} bytes of data"
done

echo
imgmerge list "$SET"
echo
imgmerge verify "$SET" --progress never

echo
# The versions are restored side by side; each is compared with its copy.
restore_and_compare() {
    local v=$1
    if imgmerge restore "$SET" --version "$v" --output "$WORK/restored-v$v.img" --progress never >/dev/null &&
        cmp -s "$WORK/restored-v$v.img" "$WORK/disk-v$v.img"; then
        echo equal > "$WORK/compared-v$v"
    else
        echo differs > "$WORK/compared-v$v"
    fi
    rm -f "$WORK/restored-v$v.img"
}
for v in "${!kinds[@]}"; do restore_and_compare "$v" & done
wait
restored_ok=0
for v in "${!kinds[@]}"; do
    if [[ $(cat "$WORK/compared-v$v") == equal ]]; then
        echo "version $v restored: equal to the disk image as it was"
        restored_ok=$((restored_ok + 1))
    else
        echo "version $v restored: DIFFERS from the disk image as it was" >&2
    fi
done

mib() { awk -v b="$1" 'BEGIN { if (b == "-") print "-"; else printf "%.2f MiB", b / 1048576 }'; }
echo
echo "== summary"
printf '%-8s %-13s %-6s %-12s %-14s %-16s %s\n' version kind files "data size" "bytes changed" \
    "64K blocks chg." "blocks stored"
for v in "${!kinds[@]}"; do
    printf '%-8s %-13s %-6s %-12s %-14s %-16s %s\n' "$v" "${kinds[$v]}" "${files[$v]}" "$(mib "${data[$v]}")" \
        "$(mib "${changed[$v]}")" "${blocks[$v]}" "${stored[$v]}"
done
echo "(bytes changed: against the last full backup for a differential, against the version before for an incremental;"
echo " the data size is what the version adds to the set, compressed with lz4, data indexes included)"
echo "restored and equal: $restored_ok of ${#kinds[@]} versions"

echo
echo "== 3. merges: versions 1 and 2 (two incrementals) become one, then the chain is pruned to its last three"
size_of() { json_field size_on_disk "$(imgmerge list "$SET" --json 2>/dev/null | grep '"type":"result"')"; }
seconds_of() { grep -o "\"seconds\":[0-9.e+-]*" <<<"$1" | cut -d: -f2 | awk '{ printf "%.1f s", $1 }'; }
size_before=$(size_of)
imgmerge merge "$SET" --begin 1 --end 2 --dry-run --progress never
merge_out=$(imgmerge merge "$SET" --begin 1 --end 2 --json --progress never 2>"$WORK/merge.txt" |
            grep '"type":"result"') || {
    cat "$WORK/merge.txt" >&2
    echo "verdict: FAILED (the merge of versions 1 and 2 did not finish); demo took $((SECONDS - started)) s"
    exit 1
}
merge_time=$(seconds_of "$merge_out")
echo "merged versions 1 and 2 into an incremental version 1 in $merge_time; versions 3 to 6 are now 2 to 5"
size_merged=$(size_of)
echo
prune_status=0
prune_out=$(imgmerge prune "$SET" --keep-last 3 --json --progress never 2>"$WORK/prune.txt" | grep '"type":"result"') ||
    prune_status=$?
grep -v '^imgmerge' "$WORK/prune.txt" || true
# Only the merges done carry "seconds" in the prune's result.
prune_times=$(grep -o '"seconds":[0-9.e+-]*' <<<"$prune_out" | cut -d: -f2 |
              awk '{ printf "%s%.1f s", (NR > 1 ? ", " : ""), $1 }') || true
size_after=$(size_of)
echo
imgmerge list "$SET"

# The versions left are the original 4, 5 and 6 (now 0, 1 and 2).
survivors=(4 5 6)
survived_ok=0
for n in "${!survivors[@]}"; do
    v=${survivors[$n]}
    if imgmerge restore "$SET" --version "$n" --output "$WORK/restored-v$v.img" --progress never >/dev/null &&
        cmp -s "$WORK/restored-v$v.img" "$WORK/disk-v$v.img"; then
        echo "version $n (version $v before the merges) restored: equal to the disk image as it was"
        survived_ok=$((survived_ok + 1))
    else
        echo "version $n (version $v before the merges) restored: DIFFERS from the disk image as it was" >&2
    fi
    rm -f "$WORK/restored-v$v.img"
done

echo
echo "== summary of the merges"
echo "set size: $(mib "$size_before") before, $(mib "$size_merged") after the merge, $(mib "$size_after") after the prune"
echo "merge of versions 1 and 2: $merge_time; prune merges: ${prune_times:-none}"
ok=$(( restored_ok == ${#kinds[@]} && prune_status == 0 && survived_ok == ${#survivors[@]} ))
if (( ok )); then
    echo "verdict: every version restored exactly, and after a merge and a prune every surviving version still" \
         "does ($survived_ok of ${#survivors[@]}); the set is $(mib $((size_before - size_after))) smaller;" \
         "demo took $((SECONDS - started)) s"
else
    echo "verdict: FAILED ($restored_ok of ${#kinds[@]} restored before the merges, prune status $prune_status," \
         "$survived_ok of ${#survivors[@]} survivors equal); demo took $((SECONDS - started)) s"
fi
(( ok ))
