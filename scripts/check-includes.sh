#!/usr/bin/env bash
# The layers and what each may include.  Arrows point one way:
#   platform < frame < imagelib < ImgMerge < tools
# with the language-file reader (Utility) beside frame, the sibling components
# beside the merge library (each only its own folder), and the public headers
# (include/imgmerge, written "imgmerge/...") open to every layer.  Tests,
# benchmarks and fuzz targets may include anything.
#   check-includes.sh [SOURCE_ROOT]
# Prints every include that breaks the rule, and fails when there is one.
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

allowed() {  # allowed FOLDER_OF_THE_FILE INCLUDED_PATH
  local from=$1 to=$2 top=${2%%/*}
  [ "$top" = imgmerge ] && return 0
  case "$from" in
    platform/*) [ "$top" = platform ] ;;
    frame/*) [[ $top =~ ^(platform|frame)$ ]] ;;
    Utility/*) [[ $top =~ ^(platform|frame|Utility)$ ]] ;;
    imagelib/*) [[ $top =~ ^(platform|frame|imagelib)$ ]] ;;
    ImgMerge/*) [[ $top =~ ^(platform|frame|Utility|imagelib|ImgMerge)$ ]] ;;
    components/*)
      # A component sees the layers below it and its own folder, never another component.
      local own=${from#components/}
      own=components/${own%%/*}
      [[ $top =~ ^(platform|frame|imagelib)$ ]] || [[ $2 == "$own"/* ]] ;;
    tools/*)
      # A program sees everything below it and the host's engines (tools/imgmerge);
      # it never includes another program's files.
      local own=${from#tools/}
      own=tools/${own%%/*}
      [[ $top =~ ^(platform|frame|Utility|imagelib|ImgMerge|components)$ ]] || [[ $2 == "$own"/* ]] ||
        [[ $2 == tools/imgmerge/* ]] ;;
    *) return 0 ;;
  esac
}

bad=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  while IFS= read -r line; do
    number=${line%%:*}
    included=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${line#*:}")
    [ -n "$included" ] || continue
    # A bare name is a file of the same folder.
    [[ $included == */* ]] || continue
    if ! allowed "$file" "$included"; then
      echo "$file:$number: includes \"$included\", which its layer may not see"
      bad=1
    fi
  done < <(grep -n '#[[:space:]]*include[[:space:]]*"' -- "$file")
done < <(find platform frame Utility imagelib ImgMerge components tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)
[ "$checked" -gt 0 ] || { echo "no source files under $root"; exit 2; }
[ $bad -eq 0 ] && echo "includes: $checked files keep the layer rule"
exit $bad
