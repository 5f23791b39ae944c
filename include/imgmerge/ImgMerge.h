// Everything a host of libImgMerge.so compiles against.
#pragma once

#include "imgmerge/ResultCodes.h"
#include "imgmerge/VoCommon.h"
#include "imgmerge/VoImgMerger.h"

// Exported by libImgMerge.so (extern "C"); a host finds them with dlsym.
IMGMERGE_EXPORT imgmerge::Result VOCreateObject(uint32_t version, uint32_t typeId, imgmerge::IVoCreator** factory);
IMGMERGE_EXPORT uint32_t VOCanUnloadNow();
// Whether the merges of this process that can keep the stored blocks of
// their range where they lie do (non-zero) or copy them (0, the default).
IMGMERGE_EXPORT void ImgMergeKeepStoredRunsInPlace(uint32_t keep);
