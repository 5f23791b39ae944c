// Everything a host of libImgMerge.so compiles against.
#pragma once

#include "imgmerge/ResultCodes.h"
#include "imgmerge/VoCommon.h"
#include "imgmerge/VoImgMerger.h"

// Exported by libImgMerge.so (extern "C"); a host finds them with dlsym.
IMGMERGE_EXPORT imgmerge::Result VOCreateObject(uint32_t version, uint32_t typeId,
                                                imgmerge::IVoCreator** factory);
IMGMERGE_EXPORT uint32_t VOCanUnloadNow();
