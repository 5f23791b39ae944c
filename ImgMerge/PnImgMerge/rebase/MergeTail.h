// CMergeTail: the tail items of the last image file of a later version,
// rebuilt for the merged set.  The set-wide tables (version records, file data
// lengths, file position records) become the merged set's tables followed by
// the entries of this version and this file; the data entry is the one just
// written; the data zone descriptor is left out (the writer adds the file's
// own).  Every other item is copied as it is.
#pragma once

#include <cstdint>

#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoItemSet;
struct MergeGlobalParams;

struct MergeTailInput {
    VoDataEntry dataEntry{};        // the version's new data entry
    VoDataZone dataZone{};          // of the file being written (its data length counts)
    VoFileRequest request{};        // of the file being written (its host value counts)
    uint32_t versionFirstFile = 0;  // the version's first file number in the merged set
};

class CMergeTail {
public:
    // 0x009 for missing inputs.
    Result Init(const MergeGlobalParams* params, const MergeTailInput* input);
    // 0x005 before Init, 0x009 for missing sets.
    Result Merge(CVoItemSet* newSet, const CVoItemSet& oldSet);

private:
    Result MergeItem(CVoItemSet* newSet, uint32_t identifier, const uint8_t* payload, uint32_t length);
    Result MergeBackupSeg(CVoItemSet* newSet, const uint8_t* payload, uint32_t length);
    Result MergeDataEntry(CVoItemSet* newSet);
    Result MergeFileDataLen(CVoItemSet* newSet);
    Result MergeImgNameNo(CVoItemSet* newSet);
    Result MergeMediaInfo(CVoItemSet* newSet);
    uint64_t NewChainSize() const;

    bool m_initialised = false;
    const MergeGlobalParams* m_params = nullptr;
    MergeTailInput m_input{};
};

}  // namespace imgmerge
