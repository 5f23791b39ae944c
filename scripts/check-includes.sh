#!/usr/bin/env bash
# The layers and what each may include.  Arrows point one way:
#   platform < frame < imagelib < ImgMerge < tools
# with the language-file reader (Utility) beside frame, the sibling components
# beside the merge library (each only its own folder), and the public headers
# (include/imgmerge, written "imgmerge/...") open to every layer.  Inside the
# image library format < codec < file < volume < image, each folder seeing
# only itself and the folders before it.  Inside the
# program tools/imgmerge the engines (engine/) sit below the command files
# (commands/) and the main function: an engine includes no command, a command
# no other command's file, and the other programs use the engines only.  Inside
# the merge library ImgMerge/PnImgMerge each subfolder includes only folders
# below it, in this order from the top (the merger's face, the folder itself)
# down: run, rebase, merge, journal, image, setinfo, hostlink, model; a file
# of a subfolder never includes the top folder nor a folder at or above its own
# (its own folder aside).  Tests, benchmarks and fuzz targets may include anything.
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
    imagelib/*)
      [[ $top =~ ^(platform|frame)$ ]] && return 0
      [ "$top" = imagelib ] || return 1
      # Inside the image library a folder sees itself and the folders below it.
      local mine theirs
      mine=$(imagelib_rank "$from") theirs=$(imagelib_rank "$2")
      [ -n "$mine" ] && [ -n "$theirs" ] || { why="which is no folder of the image library"; return 1; }
      why="which is above its folder in the image library"
      [ "$theirs" -le "$mine" ] ;;
    ImgMerge/PnImgMerge/*)
      [[ $top =~ ^(platform|frame|Utility|imagelib|ImgMerge)$ ]] || return 1
      merge_below "$from" "$2" ;;
    ImgMerge/*) [[ $top =~ ^(platform|frame|Utility|imagelib|ImgMerge)$ ]] ;;
    components/*)
      # A component sees the layers below it and its own folder, never another component.
      local own=${from#components/}
      own=components/${own%%/*}
      [[ $top =~ ^(platform|frame|imagelib)$ ]] || [[ $2 == "$own"/* ]] ;;
    tools/*)
      # A program sees everything below it and the host's engines
      # (tools/imgmerge/engine); it never includes another program's files.
      local own=${from#tools/}
      own=tools/${own%%/*}
      [[ $top =~ ^(platform|frame|Utility|imagelib|ImgMerge|components)$ ]] && return 0
      case "$from" in
        tools/imgmerge/engine/*)
          [[ $2 == tools/imgmerge/engine/* ]] && return 0
          [[ $2 == tools/imgmerge/* ]] && why="which is above the engines"
          return 1 ;;
        tools/imgmerge/commands/*)
          # A command file (commands/NAMECommand.*) sees its own header, the
          # files the commands share and the engines, never another command's file.
          [[ $2 == tools/imgmerge/engine/* ]] && return 0
          [[ $2 == tools/imgmerge/commands/* ]] || return 1
          why="which is another command's file"
          ! other_command "$from" "$2" ;;
        tools/imgmerge/*) [[ $2 == tools/imgmerge/* ]] ;;
        *) [[ $2 == "$own"/* ]] || [[ $2 == tools/imgmerge/engine/* ]] ;;
      esac ;;
    *) return 0 ;;
  esac
}

# The image library's folders, lowest first.
imagelib_folders=(format codec file volume image)
imagelib_rank() {  # imagelib_rank PATH: the rank of the image-library folder PATH lies in
  local folder=${1#imagelib/} i
  folder=${folder%%/*}
  for i in "${!imagelib_folders[@]}"; do
    [ "${imagelib_folders[$i]}" = "$folder" ] && { echo "$i"; return; }
  done
}

# The merge library's subfolders, from the top down.
merge_folders=(run rebase merge journal image setinfo hostlink model)
merge_rank() {  # merge_rank PATH_BELOW_THE_LIBRARY: the rank of its folder, 0 for the top, empty when unknown
  local path=$1 i
  [[ $path == */* ]] || { echo 0; return; }
  for i in "${!merge_folders[@]}"; do
    [ "${path%%/*}" = "${merge_folders[$i]}" ] && { echo $((i + 1)); return; }
  done
}

merge_below() {  # merge_below FILE INCLUDED_PATH: whether a merge library file may include the path
  local lib=ImgMerge/PnImgMerge/ from=$1 to=$2 mine theirs
  [[ $to == "$lib"* ]] || return 0
  mine=$(merge_rank "${from#"$lib"}")
  theirs=$(merge_rank "${to#"$lib"}")
  [ -n "$theirs" ] || { why="which is in no folder of the merge library's order"; return 1; }
  [ -n "$mine" ] || { why="from a folder of the merge library that is in no place of its order"; return 1; }
  [ "$mine" -eq 0 ] && return 0
  [ "$theirs" -gt "$mine" ] && return 0
  [ "$theirs" -eq "$mine" ] && return 0
  why="which is at or above its folder in the merge library"
  return 1
}

other_command() {  # other_command FILE INCLUDED_PATH: whether the include is a command's file not FILE's own
  local mine=${1##*/} theirs=${2##*/}
  mine=${mine%.*}
  theirs=${theirs%.*}
  [[ $theirs =~ .Command$ ]] && [ "$theirs" != "$mine" ]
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
    why="which its layer may not see"
    if ! allowed "$file" "$included"; then
      echo "$file:$number: includes \"$included\", $why"
      bad=1
    fi
  done < <(grep -n '#[[:space:]]*include[[:space:]]*"' -- "$file")
done < <(find platform frame Utility imagelib ImgMerge components tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)
[ "$checked" -gt 0 ] || { echo "no source files under $root"; exit 2; }
[ $bad -eq 0 ] && echo "includes: $checked files keep the layer rule"
exit $bad
