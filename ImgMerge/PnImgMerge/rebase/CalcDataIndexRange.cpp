/*
 * Finds where stored data indexes lie back to back in the data stream. The zone records come
 * either from a reader's volume list, whose exts are parsed one volume after another, or straight
 * from the caller; both ways fill m_zones and then share one merging step that builds m_ranges in
 * ascending stream order. The last run can therefore be read off the end of the list once that
 * step has succeeded.
 */
#include "ImgMerge/PnImgMerge/rebase/CalcDataIndexRange.h"

#include <algorithm>
#include <cstring>

#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"
#include "frame/Trace.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

Result CCalcDataIndexRange::GetLastIndexRange(CVoImgReaderEx* reader, DataIndexRange* range) {
    Result nRet = RC_OK;
    do {
        if (!range) VO_FAIL(nRet, RC_INVALID_ARG);
        CCalcDataIndexRange calc;
        VO_CHECK(nRet, calc.Init(reader));
        VO_CHECK(nRet, calc.GetLastRange(range));
    } while (false);
    return nRet;
}

Result CCalcDataIndexRange::Init(CVoImgReaderEx* reader) {
    Result nRet = RC_OK;
    do {
        m_zones.clear();
        m_ranges.clear();
        if (!reader) VO_FAIL(nRet, RC_INVALID_ARG);
        const CVoItemSet* volumes = nullptr;
        VO_CHECK(nRet, reader->GetVolList(&volumes));
        VO_CHECK(nRet, InitDataIndex(*volumes));
        VO_CHECK(nRet, MergeDataIndexRange());
    } while (false);
    return nRet;
}

// Replaces the zones and runs of an earlier call, as Init does, but needs no reader.
Result CCalcDataIndexRange::InitFromZoneRecords(std::vector<VoBlockZoneRecord> records) {
    m_zones = std::move(records);
    m_ranges.clear();
    return VO_TRACED(MergeDataIndexRange());
}

Result CCalcDataIndexRange::InitDataIndex(const CVoItemSet& volumes) {
    Result nRet = RC_OK;
    do {
        if (volumes.Count() == 0) VO_FAIL(nRet, RC_BAD_DATA);
        for (uint32_t v = 0; v < volumes.Count(); ++v) {
            uint32_t length = 0;
            const uint8_t* ext = nullptr;
            // The loop counter serves as the item identifier, so volumes must be numbered from 0
            // without gaps: with two volumes numbered 0 and 2, the lookup of 1 fails.
            if (!volumes.Find(v, &length, &ext)) {
                nRet = VO_ERR(RC_INVALID_ARG);
                break;
            }
            VO_CHECK(nRet, ParseVolDataExt(ext, length));
        }
    } while (false);
    return nRet;
}

Result CCalcDataIndexRange::ParseVolDataExt(const uint8_t* ext, uint32_t length) {
    Result nRet = RC_OK;
    do {
        CVoItemSet items;
        VO_CHECK(nRet, items.Init(false));
        VO_CHECK(nRet, CVoItemSet::ParseBlob(ext, length, items, nullptr));
        if (items.Count() == 0) VO_FAIL(nRet, RC_BAD_DATA);
        uint32_t size = 0;
        const uint8_t* zones = nullptr;
        if (!items.Find(kItemBlockZones, &size, &zones)) VO_FAIL(nRet, RC_BAD_DATA);
        // The division drops a tail shorter than one record. Records are copied out because the
        // item's bytes need not be aligned for the struct.
        for (uint32_t i = 0; i < size / sizeof(VoBlockZoneRecord); ++i) {
            VoBlockZoneRecord record;
            std::memcpy(&record, zones + i * sizeof record, sizeof record);
            m_zones.push_back(record);
        }
    } while (false);
    return nRet;
}

Result CCalcDataIndexRange::MergeDataIndexRange() {
    Result nRet = RC_OK;
    do {
        // A zone without an index holds no bytes of the stream: it can neither
        // open nor end a run (its position says nothing).
        m_zones.erase(std::remove_if(m_zones.begin(), m_zones.end(),
                                     [](const VoBlockZoneRecord& z) { return z.indexStoredSize == 0; }),
                      m_zones.end());
        // No stored index at all is a success with no runs; GetLastRange is what then reports
        // RC_OUT_OF_RANGE.
        if (m_zones.empty()) break;
        std::stable_sort(m_zones.begin(), m_zones.end(), [](const VoBlockZoneRecord& a, const VoBlockZoneRecord& b) {
            return a.indexPosition < b.indexPosition;
        });
        // Indexes at 100 (50 bytes), 150 (30 bytes) and 200 (10 bytes) give the runs 100 to 180
        // and 200 to 210. After sorting, comparing each zone with the end of the open run is
        // enough. Two zones at the same position count as an overlap, since neither is empty here.
        DataIndexRange range{m_zones.front().indexPosition, m_zones.front().indexStoredSize, 0};
        for (size_t i = 1; i < m_zones.size(); ++i) {
            const VoBlockZoneRecord& zone = m_zones[i];
            const uint64_t end = range.start + range.length;
            if (end < zone.indexPosition) {
                m_ranges.push_back(range);
                range = DataIndexRange{zone.indexPosition, zone.indexStoredSize, 0};
            } else if (end == zone.indexPosition) {
                // A run's length is a 32-bit field: a run that would pass it is damage.
                if (uint64_t{range.length} + zone.indexStoredSize > UINT32_MAX) VO_FAIL(nRet, RC_BAD_DATA);
                range.length += zone.indexStoredSize;
            } else {
                VO_FAIL(nRet, RC_BAD_DATA);  // two stored data indexes overlap
            }
        }
        // A failure inside the loop leaves only the loop, so this test keeps the unfinished run
        // off the list. Runs closed before the failure stay in m_ranges, so callers must check the
        // result before using them.
        if (Failed(nRet)) break;
        m_ranges.push_back(range);
    } while (false);
    return nRet;
}

Result CCalcDataIndexRange::GetLastRange(DataIndexRange* range) const {
    Result nRet = RC_OK;
    do {
        if (!range) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_ranges.empty()) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        *range = m_ranges.back();
    } while (false);
    return nRet;
}

}  // namespace imgmerge
