// CMergeVolDataExt: the volume data ext of one volume of a later version,
// rebuilt for the merged set: every block zone record points at the zone's
// data index where the rebase wrote it again; every other item is copied as
// it is (items unknown to this library byte for byte).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoItemSet;

// Where the rebase wrote one zone's data index.
struct DataIndexEntry {
    DataIndexKey key;
    uint64_t position = 0;    // stream position of the stored index (0 when empty)
    uint32_t storedSize = 0;  // after conversion
    uint32_t plainSize = 0;   // 24 x count
    uint32_t crc = 0;         // CRC-32 of the plain index
    uint32_t count = 0;       // data index records
    uint32_t lastBlock = 0;   // block number of the last record
};

class CMergeVolDataExt {
public:
    // 0x009 for a missing list.
    Result Init(const std::vector<DataIndexEntry>* entries);
    // 0x005 before Init, 0x009 for missing sets; 0x00C for a zone without an entry.
    Result Merge(CVoItemSet* newSet, const CVoItemSet& oldSet);

private:
    Result MergeItem(CVoItemSet* newSet, const CVoItemSet& oldSet, uint32_t identifier, const uint8_t* payload,
                     uint32_t length);
    Result MergeIndex(CVoItemSet* newSet, const CVoItemSet& oldSet, const uint8_t* payload, uint32_t length);

    bool m_initialised = false;
    std::map<DataIndexKey, DataIndexEntry, DataIndexKeyLess> m_entries;
};

}  // namespace imgmerge
