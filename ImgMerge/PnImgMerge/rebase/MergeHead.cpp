/*
 * Copies the head items of an old image file into a new set and replaces two kinds of them on the
 * way. Merge walks the old set and hands each item to MergeItem, which picks the rule by
 * identifier, so the order and number of items stay the same. Init copies the request but keeps
 * only a pointer to the merge parameters, which must outlive the merger.
 */
#include "ImgMerge/PnImgMerge/rebase/MergeHead.h"

#include <cstring>

#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/rebase/ItemSetWalk.h"
#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

Result CMergeHead::Init(const MergeGlobalParams* params, const VoFileRequest* request) {
    Result nRet = RC_OK;
    do {
        m_initialised = false;
        if (!params || !request) VO_FAIL(nRet, RC_INVALID_ARG);
        m_params = params;
        m_request = *request;
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CMergeHead::Merge(CVoItemSet* newSet, const CVoItemSet& oldSet) {
    return VO_TRACED(
        WalkItemSet(m_initialised, newSet, oldSet, [&](uint32_t identifier, const uint8_t* payload, uint32_t length) {
            return MergeItem(newSet, identifier, payload, length);
        }));
}

Result CMergeHead::MergeItem(CVoItemSet* newSet, uint32_t identifier, const uint8_t* payload, uint32_t length) {
    switch (identifier) {
    case kItemFileRequest: return VO_TRACED(MergeNextFile(newSet));
    case kItemBaseVersion: return VO_TRACED(MergeProImgFile(newSet, payload, length));
    default: return VO_TRACED(newSet->Add(identifier, payload, length));  // copied unchanged
    }
}

// The old payload is not looked at. If it had another length, the head would change size, which
// WriteHead refuses for an existing file.
Result CMergeHead::MergeNextFile(CVoItemSet* newSet) {
    return VO_TRACED(newSet->Add(kItemFileRequest, &m_request, sizeof m_request));
}

// Replaces only the first four bytes, read and stored as little-endian: in a 12-byte payload
// naming file 5, now mapped to 3, bytes 4 to 11 go over unchanged.
Result CMergeHead::MergeProImgFile(CVoItemSet* newSet, const uint8_t* payload, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (length < sizeof(uint32_t)) VO_FAIL(nRet, RC_BAD_DATA);
        if (!m_params->fileIndexManager) VO_FAIL(nRet, RC_NOT_READY);
        uint32_t mapped = 0;
        VO_CHECK(nRet, m_params->fileIndexManager->GetFileIndex(LoadLe32(payload), &mapped));
        // The item keeps its length; only its reference changes.
        std::vector<uint8_t> value(payload, payload + length);
        StoreLe32(value.data(), mapped);
        VO_CHECK(nRet, newSet->Add(kItemBaseVersion, value.data(), length));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
