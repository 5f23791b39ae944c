// CCalcDataIndexRange: where the stored data indexes of a version lie in the
// data stream, as runs of touching indexes; the rebase cuts a version's last
// file at the start of the last run and writes the indexes anew from there.
//
// The block zone records of every volume data ext of the version's data entry
// are sorted by the stream position of their stored data index; an index that
// starts where the one before ends extends the run, a gap starts a new run,
// and an overlap is damage (0x00C).  Zones without an index (stored size 0)
// hold no bytes of the stream and take no part.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoImgReaderEx;
class CVoItemSet;

#pragma pack(push, 1)
struct DataIndexRange {
    uint64_t start;   // stream position of the run's first byte
    uint32_t length;  // bytes in the run
    uint32_t zero;
};
#pragma pack(pop)
static_assert(sizeof(DataIndexRange) == 16);

class CCalcDataIndexRange {
public:
    CCalcDataIndexRange() = default;

    // The last run of the version whose last file `reader` reads (opened with
    // its converters, so that its data entry is loaded).
    static Result GetLastIndexRange(CVoImgReaderEx* reader, DataIndexRange* range);

    // 0x009 for a missing reader.
    Result Init(CVoImgReaderEx* reader);
    // The runs of a list of block zone records (any order).
    Result InitFromZoneRecords(std::vector<VoBlockZoneRecord> records);
    // 0x017 when there is no run.
    Result GetLastRange(DataIndexRange* range) const;
    const std::vector<DataIndexRange>& Ranges() const { return m_ranges; }

private:
    Result InitDataIndex(const CVoItemSet& volumes);
    Result ParseVolDataExt(const uint8_t* ext, uint32_t length);
    Result MergeDataIndexRange();

    std::vector<VoBlockZoneRecord> m_zones;
    std::vector<DataIndexRange> m_ranges;
};

}  // namespace imgmerge
