// CMergeHead: the head items of an image file of a later version, rebuilt for
// the merged set: the file request block names the file under its new name,
// and the reference to the version it depends on follows that version's new
// last file number.  Every other item is copied as it is.
#pragma once

#include <cstdint>

#include "imagelib/file/VoImgCallback.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoItemSet;
struct MergeGlobalParams;

class CMergeHead {
public:
    // 0x009 for missing inputs.
    Result Init(const MergeGlobalParams* params, const VoFileRequest* request);
    // Every item of `oldSet` in order into `newSet` (initialised, owning its
    // payloads); 0x005 before Init, 0x009 for missing sets.
    Result Merge(CVoItemSet* newSet, const CVoItemSet& oldSet);

private:
    Result MergeItem(CVoItemSet* newSet, uint32_t identifier, const uint8_t* payload, uint32_t length);
    Result MergeNextFile(CVoItemSet* newSet);
    Result MergeProImgFile(CVoItemSet* newSet, const uint8_t* payload, uint32_t length);

    bool m_initialised = false;
    const MergeGlobalParams* m_params = nullptr;
    VoFileRequest m_request{};
};

}  // namespace imgmerge
