#!/usr/bin/env bash
# Fails when a program or library in the given folders carries an RPATH or
# RUNPATH entry that is empty, "." or relative: the loader resolves such an
# entry against the working folder, so a library planted there would be loaded.
# Only absolute entries and entries anchored at $ORIGIN are accepted.
# With --install BUILD_DIR the build is also installed into a fresh folder and
# that folder's bin and lib are checked.
set -u
readelf=${READELF:-readelf}
folders=()
scratch=
trap '[ -n "$scratch" ] && rm -rf -- "$scratch"' EXIT
if [ "${1:-}" = "--install" ]; then
  scratch=$(mktemp -d) || exit 1
  cmake --install "$2" --prefix "$scratch/prefix" >/dev/null || { echo "install into $scratch failed" >&2; exit 1; }
  shift 2
  while IFS= read -r d; do folders+=("$d"); done < <(find "$scratch/prefix" -mindepth 1 -maxdepth 2 -type d \( -name bin -o -name 'lib*' \))
  [ ${#folders[@]} -gt 0 ] || { echo "nothing installed" >&2; exit 1; }
fi
folders+=("$@")
bad=0
checked=0
for folder in "${folders[@]}"; do
  while IFS= read -r -d '' file; do
    head -c 4 -- "$file" 2>/dev/null | grep -q $'^\x7fELF' || continue
    checked=$((checked + 1))
    while IFS= read -r paths; do
      IFS=: read -r -a entries <<<"$paths"
      # A trailing separator leaves no element for read: count the separators.
      separators=${paths//[^:]/}
      if [ ${#entries[@]} -le ${#separators} ] || [[ "$paths" == :* ]]; then
        echo "$file: empty entry in [$paths]"; bad=1
      fi
      for e in "${entries[@]}"; do
        case "$e" in
          /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
          *) echo "$file: entry '${e}' of [$paths] is not absolute"; bad=1 ;;
        esac
      done
    done < <("$readelf" -d -- "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
  done < <(find "$folder" -type f -print0)
done
[ "$checked" -gt 0 ] || { echo "no ELF file in ${folders[*]}" >&2; exit 1; }
echo "$checked files checked"
exit $bad
