// CCorrectDifBackup: copies into a later version the stored blocks that it
// names in the merged-away files and that the merged version does not hold
// as the very same copy.
//
// The classic case is a differential whose full backup was merged together
// with later incrementals: its references into the full backup would resolve
// to the merged version's newer copies.  The same holds for any version whose
// record names a copy that the merge did not take (a differential on a full
// backup inside a range merged into an incremental or differential result,
// an incremental that inherited such a record).  The stored bytes are copied
// as they are stored (never decoded), appended through the writer set after
// the version's kept data, and the record points at the copy; the stream map
// remembers it, so that a later version naming the same copy reuses it.
#pragma once

#include <cstdint>
#include <vector>

#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CMergeImgWriterSet;
class CRebaseStreamMap;
class CVoImgUserEx;

class CCorrectDifBackup {
public:
    // mergedAway: the merged-away files, opened; 0x009 for a missing input.
    Result Init(CVoImgUserEx* mergedAway, CMergeImgWriterSet* writer, CRebaseStreamMap* map);
    // Copies the block of every record whose index `copies` lists and points
    // the record at its copy.  0x00C when the stored bytes cannot be read as
    // the record describes them.
    Result Correct(std::vector<VoDataIndexRecord>* records, const std::vector<size_t>& copies);
    uint64_t CopiedBlocks() const { return m_copied; }

private:
    Result MergeFullBackupBlock(VoDataIndexRecord* record);

    bool m_initialised = false;
    CVoImgUserEx* m_mergedAway = nullptr;
    CMergeImgWriterSet* m_writer = nullptr;
    CRebaseStreamMap* m_map = nullptr;
    std::vector<uint8_t> m_block;
    uint64_t m_copied = 0;
};

}  // namespace imgmerge
