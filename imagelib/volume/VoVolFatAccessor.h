// CVoVolFatAccessor: a FAT volume of an opened image.  Block work is
// forwarded unchanged to an embedded plain accessor (CVoVolFsAccessorT); on
// top it answers lookups in the volume's FAT table maps (item 0x400003, one
// 44-byte descriptor per map).  A map is a 65,536-entry table of bucket start indexes
// (one bucket per low 16 bits of a pair's first value) followed by 6-byte
// entries (high 16 bits of the first value, second value), sorted within each
// bucket; it is read, checked and kept on its first lookup.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/volume/VoVolFsAccessorT.h"

namespace imgmerge {

class CVoVolFatAccessor : public CVoVolFsAccessorT<IVoVolFatAccessor, kIidVolFatAccessor> {
public:
    static constexpr uint32_t kSummarySize = 20;

    CVoVolFatAccessor() = default;

    // 20-byte summaries, with the size query of GetBlockZones.  0x00C for a
    // FAT volume without item 0x400003.
    Result GetFatTables(void* summaries, uint32_t count, uint32_t* tableCount) override;
    // *found is 1 when the pair is in the table's map, else 0.  0x009 for a
    // table beyond the list; 0x00C for a map that is damaged.
    Result FindFatEntry(uint32_t table, uint32_t firstValue, uint32_t secondValue, uint32_t* found) override;

protected:
    ~CVoVolFatAccessor() override;

private:
    struct TableMap {
        bool loaded = false;
        std::vector<uint8_t> bytes;  // bucket table, then the entries
        uint32_t entries = 0;
    };
    Result LoadDescriptors();
    Result LoadMap(uint32_t table);

    bool m_descriptorsLoaded = false;
    std::vector<VoVolMapDescriptor> m_descriptors;
    std::vector<TableMap> m_maps;
};

}  // namespace imgmerge
