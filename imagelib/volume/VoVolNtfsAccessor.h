// CVoVolNtfsAccessor: an NTFS volume of an opened image.  Block work is
// forwarded unchanged to an embedded plain accessor (CVoVolFsAccessorT); on
// top it answers lookups in the volume's NTFS record map (item 0x400002): a
// bitmap with one bit per record number, followed by one 32-bit value per set
// bit in record number order.  The map is read, checked and kept on its first lookup.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/volume/VoVolFsAccessorT.h"

namespace imgmerge {

class CVoVolNtfsAccessor : public CVoVolFsAccessorT<IVoVolNtfsAccessor, kIidVolNtfsAccessor> {
public:
    static constexpr uint32_t kSummarySize = 20;

    CVoVolNtfsAccessor() = default;

    // The 20-byte summary of the record map.  0x00C for an NTFS volume
    // without item 0x400002 or with a descriptor of another kind.
    Result GetNtfsInfo(void* summary) override;
    // *found is 1 and *value the record's value when its bit is set, else
    // *found is 0.  0x009 for a record number beyond the bitmap; 0x00C for a
    // map that is damaged.
    Result FindNtfsRecord(uint32_t recordNumber, uint32_t* value, uint32_t* found) override;

protected:
    ~CVoVolNtfsAccessor() override;

private:
    Result LoadDescriptor();
    Result LoadMap();
    // Set bits before `recordNumber`, counted on from the previous lookup
    // when record numbers grow.
    uint32_t ValueIndexOf(uint32_t recordNumber);

    bool m_descriptorLoaded = false;
    VoVolMapDescriptor m_descriptor{};
    bool m_mapLoaded = false;
    std::vector<uint8_t> m_map;
    uint32_t m_bitmapBytes = 0;
    uint32_t m_valueCount = 0;
    bool m_haveLast = false;
    uint32_t m_lastRecord = 0;
    uint32_t m_bitsBeforeLast = 0;
};

}  // namespace imgmerge
