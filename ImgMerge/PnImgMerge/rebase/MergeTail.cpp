/*
 * Rebuilds a tail item set by walking the old one and switching on each item's identifier, which
 * leads to the item being rebuilt, dropped or copied to the new set. The rebuilt tables share one
 * pattern: copy the table held in the merge parameters, append the entry for this version or file,
 * and add the result. The parameters must therefore describe only the files before the one being
 * written, whose number is lastFileNumber + 1. Init has to succeed before Merge.
 */
#include "ImgMerge/PnImgMerge/rebase/MergeTail.h"

#include <cstring>
#include <numeric>
#include <vector>

#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/rebase/ItemSetWalk.h"
#include "frame/Trace.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

namespace {

template <class T>
Result AddRecords(CVoItemSet* set, uint32_t identifier, const std::vector<T>& records) {
    // The product is formed in 64 bits so that the limit test sees the true size before the
    // narrowing cast. An empty table is an error here, so a caller whose table may be empty tests
    // it first, as MergeMediaInfo does.
    const uint64_t bytes = uint64_t{sizeof(T)} * records.size();
    if (bytes == 0 || bytes > UINT32_MAX) return VO_ERR(RC_BAD_DATA);
    return VO_TRACED(set->Add(identifier, records.data(), static_cast<uint32_t>(bytes)));
}

}  // namespace

Result CMergeTail::Init(const MergeGlobalParams* params, const MergeTailInput* input) {
    Result nRet = RC_OK;
    do {
        m_initialised = false;
        if (!params || !input) VO_FAIL(nRet, RC_INVALID_ARG);
        // The parameters are borrowed and read during Merge, so they must outlive it; the input is
        // copied.
        m_params = params;
        m_input = *input;
        m_initialised = true;
    } while (false);
    return nRet;
}

uint64_t CMergeTail::NewChainSize() const {
    // The uint64_t start value keeps the sum 64 bits wide. Lengths 100 and 250 give 350, the
    // stream position at which the file being written begins.
    return std::accumulate(m_params->fileDataLengths.begin(), m_params->fileDataLengths.end(), uint64_t{0});
}

Result CMergeTail::Merge(CVoItemSet* newSet, const CVoItemSet& oldSet) {
    return VO_TRACED(
        WalkItemSet(m_initialised, newSet, oldSet, [&](uint32_t identifier, const uint8_t* payload, uint32_t length) {
            return MergeItem(newSet, identifier, payload, length);
        }));
}

Result CMergeTail::MergeItem(CVoItemSet* newSet, uint32_t identifier, const uint8_t* payload, uint32_t length) {
    // Driven by the items of the old set, so a table that the old set lacks is not created here.
    switch (identifier) {
    case kItemVersionRecords: return VO_TRACED(MergeBackupSeg(newSet, payload, length));
    case kItemDataEntry: return VO_TRACED(MergeDataEntry(newSet));
    case kItemDataZone: return RC_OK;  // the writer adds the file's own descriptor
    case kItemFileLengths: return VO_TRACED(MergeFileDataLen(newSet));
    case kItemFilePositions: return VO_TRACED(MergeImgNameNo(newSet));
    case kItemMediaRecords: return VO_TRACED(MergeMediaInfo(newSet));
    default: return VO_TRACED(newSet->Add(identifier, payload, length));
    }
}

Result CMergeTail::MergeBackupSeg(CVoItemSet* newSet, const uint8_t* payload, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (length < sizeof(VoVersionRecord)) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<VoVersionRecord> records;
        records.reserve(m_params->versionRecords.size() + 1);
        for (const VersionRecord& r : m_params->versionRecords) {
            static_assert(sizeof(VersionRecord) == sizeof(VoVersionRecord));
            VoVersionRecord record;
            std::memcpy(&record, &r, sizeof record);
            records.push_back(record);
        }
        // This version: its own identity, its files and stream end in the merged set.
        VoVersionRecord own;
        // The last old record is this version's own. With room for three records the division
        // gives 3 and the copy starts at index 2; the length test above keeps the subtraction from
        // wrapping below zero.
        std::memcpy(&own, payload + (length / sizeof own - 1) * sizeof own, sizeof own);
        own.firstFileNumber = m_input.versionFirstFile;
        own.lastFileNumber = m_params->lastFileNumber + 1;
        // With a chain of 350 and 50 bytes of data in this file, the stream ends at 400.
        own.streamEnd = NewChainSize() + m_input.dataZone.dataLength;
        records.push_back(own);
        VO_CHECK(nRet, AddRecords(newSet, kItemVersionRecords, records));
    } while (false);
    return nRet;
}

Result CMergeTail::MergeDataEntry(CVoItemSet* newSet) {
    return VO_TRACED(newSet->Add(kItemDataEntry, &m_input.dataEntry, sizeof m_input.dataEntry));
}

Result CMergeTail::MergeFileDataLen(CVoItemSet* newSet) {
    std::vector<uint64_t> lengths = m_params->fileDataLengths;
    lengths.push_back(m_input.dataZone.dataLength);
    return VO_TRACED(AddRecords(newSet, kItemFileLengths, lengths));
}

Result CMergeTail::MergeImgNameNo(CVoItemSet* newSet) {
    std::vector<VoFilePositionRecord> records = m_params->imgNameRecords;
    records.push_back(VoFilePositionRecord{m_params->lastFileNumber + 1, m_input.request.hostValue, NewChainSize()});
    return VO_TRACED(AddRecords(newSet, kItemFilePositions, records));
}

Result CMergeTail::MergeMediaInfo(CVoItemSet* newSet) {
    // The records name files by number: those of the new chain so far, then
    // the file being written.  None left (the files are on no media now): no item.
    std::vector<VoMediaRecord> records = m_params->mediaRecords;
    NoteMediaOfFile(&records, m_params->lastFileNumber + 1, m_input.request);
    if (records.empty()) return RC_OK;
    return VO_TRACED(AddRecords(newSet, kItemMediaRecords, records));
}

}  // namespace imgmerge
