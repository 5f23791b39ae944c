// What the merge run needs of the controller that rebases the later versions:
// the object the run gets from its table of makers (CImgMergeParts), which
// tests replace.
#pragma once

#include <cstdint>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/model/MergeProgressCallback.h"
#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"

namespace imgmerge {

class ILaterPart {
public:
    virtual ~ILaterPart() = default;
    virtual Result Init(MergeGlobalParams* params, const ImgRecordList& later) = 0;
    virtual Result SetProcessCallback(MergeProcessFn fn, uintptr_t context) = 0;
    virtual Result Merge() = 0;
};

}  // namespace imgmerge
