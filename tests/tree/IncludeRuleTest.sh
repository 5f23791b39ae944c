#!/usr/bin/env bash
# The include rule holds on the tree, and the check catches a planted breach of
# each kind: a layer reaching up, an image-library folder reaching up, one component into another, one program into
# another's files, an engine of the program into its commands, one command into
# another's file, a folder of the merge library into the library's top or into
# a folder at or above it.
#   IncludeRuleTest.sh SOURCE_ROOT
set -u
source_root=$1
check=$source_root/scripts/check-includes.sh
failed=0
bash "$check" "$source_root" || { echo "FAIL: the tree breaks the include rule"; failed=1; }

planted=$(mktemp -d)
trap 'rm -rf -- "$planted"' EXIT
plant() {  # plant FILE INCLUDE: a tree of one file, which the check must refuse
  rm -rf -- "${planted:?}"/*
  mkdir -p "$planted/$(dirname "$1")" "$planted/frame"
  printf '#include "frame/Fine.h"\n#include "%s"\n' "$2" >"$planted/$1"
  : >"$planted/frame/Fine.h"
  if out=$(bash "$check" "$planted"); then
    echo "FAIL: $1 including $2 was let through"; failed=1
  elif ! grep -q "$1:2: includes \"$2\"" <<<"$out"; then
    echo "FAIL: $1 including $2 was not named: $out"; failed=1
  fi
}
plant platform/File.cpp frame/Trace.h
plant imagelib/image/VoImgUser.cpp ImgMerge/PnImgMerge/VoImgMerger.h
plant imagelib/codec/CodecChain.cpp imagelib/file/VoFile.h
plant imagelib/format/VoItemSet.cpp imagelib/codec/CodecChain.h
plant imagelib/volume/VoVolNorAccessor.cpp imagelib/image/VoImgUser.h
plant ImgMerge/PnImgMerge/Merge.cpp tools/imgmerge/engine/BackupJob.h
plant components/Steward/Steward.cpp components/Scribe/ScribeLog.h
plant components/Steward/Steward.cpp ImgMerge/PnImgMerge/VoImgMerger.h
plant tools/imgmerge/engine/BackupJob.cpp tools/nbdkit-plugin/VersionExport.h
plant tools/imgmerge/engine/MergeJob.cpp tools/imgmerge/commands/VerifyCommand.h
plant tools/imgmerge/engine/MergeJob.cpp tools/imgmerge/commands/CommandContext.h
plant tools/imgmerge/commands/MergeCommand.cpp tools/imgmerge/commands/VerifyCommand.h
plant tools/imgmerge/commands/CommandContext.cpp tools/imgmerge/commands/BackupCommand.h
plant tools/nbdkit-plugin/VersionExport.cpp tools/imgmerge/commands/ServeCommand.h
plant tools/demo/Demo.cpp tests/tools/CliRun.h
plant ImgMerge/PnImgMerge/merge/VoMergeSelImg.cpp ImgMerge/PnImgMerge/VoImgMerger.h
plant ImgMerge/PnImgMerge/journal/MergeTrackLog.cpp ImgMerge/PnImgMerge/rebase/MergeHead.h
plant ImgMerge/PnImgMerge/image/VoFileEx.cpp ImgMerge/PnImgMerge/journal/MergeTrackLog.h
plant ImgMerge/PnImgMerge/model/ImageRecords.h ImgMerge/PnImgMerge/hostlink/IHostLink.h
plant ImgMerge/PnImgMerge/misc/Helper.cpp ImgMerge/PnImgMerge/model/ImageRecords.h
[ $failed -eq 0 ] && echo "include rule: holds on the tree, every planted breach named"
exit $failed
