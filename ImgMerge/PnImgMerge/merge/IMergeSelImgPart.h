// What the merge run needs of the merger of the selected versions: the object
// the run gets from its table of makers (CImgMergeParts), which tests replace.
#pragma once

#include <cstdint>
#include <vector>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/model/MergeProgressCallback.h"
#include "imagelib/file/VoImgCallback.h"

namespace imgmerge {

class IMergeSelImgPart {
public:
    virtual ~IMergeSelImgPart() = default;
    virtual Result Init(const ImgRecordList& dependency, const ImgRecordList& earlier, const ImgRecordList& selected,
                        const char16_t* password, uint32_t resultType) = 0;
    virtual Result SetProcessCallback(MergeProcessFn fn, uintptr_t context) = 0;
    virtual Result Merge() = 0;
    // The file request blocks of every image file the merge created.
    virtual const std::vector<VoFileRequest>& GetCreatedFileList() const = 0;
    // Backup information of the merged version (176 bytes).
    virtual const uint8_t* GetMergedBackupInfo() const = 0;
};

}  // namespace imgmerge
