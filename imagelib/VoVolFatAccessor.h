// CVoVolFatAccessor: a FAT volume of an opened image.  Block work is
// forwarded unchanged to an embedded plain accessor; on top it answers
// lookups in the volume's FAT table maps (item 0x400003, one 44-byte
// descriptor per map).  A map is a 65,536-entry table of bucket start indexes
// (one bucket per low 16 bits of a pair's first value) followed by 6-byte
// entries (high 16 bits of the first value, second value), sorted within each
// bucket; it is read, checked and kept on its first lookup.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/VoVolNorAccessor.h"

namespace imgmerge {

class CVoVolFatAccessor : public CInterfaceImpl<IVoVolFatAccessor>, public IVoVolZoneTableSource {
public:
    static constexpr uint32_t kSummarySize = 20;

    CVoVolFatAccessor() = default;

    // Answers 6 and 7 with the object itself (no reference added); others: code 1.
    Result QueryInterface(uint32_t interfaceId, void** out) override;
    Result Init(uint32_t volume, CVoVolDataUser* user, uintptr_t callbackContext, VoImgCallbackFn callback);
    // The embedded plain accessor (null before Init).
    CVoVolNorAccessor* Plain() const { return m_nor.Get(); }

    Result GetInfo(uint32_t identifier, void* buffer, uint32_t bufferSize, uint32_t* itemSize) override;
    Result GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) override;
    Result GetBlockInfo(uint32_t zone, uint32_t blockNumber, uint32_t* dataCrc, uint32_t* dataLength) override;
    Result ReadBlock(uint32_t zone, uint32_t blockNumber, void* data, uint32_t dataSize, void* header,
                     uint32_t headerSize, uint32_t* dataLength, uint32_t* headerLength) override;
    Result GetFirstBlock(uint32_t zone, uint32_t order, uint32_t* blockNumber) override;
    Result GetNextBlock(uint32_t zone, uint32_t currentBlock, uint32_t* nextBlock) override;
    Result ReadSectors(uint64_t firstSector, void* buffer, uint32_t sectorCount, uint32_t* sectorsFound) override;

    // 20-byte summaries, with the size query of GetBlockZones.  0x00C for a
    // FAT volume without item 0x400003.
    Result GetFatTables(void* summaries, uint32_t count, uint32_t* tableCount) override;
    // *found is 1 when the pair is in the table's map, else 0.  0x009 for a
    // table beyond the list; 0x00C for a map that is damaged.
    Result FindFatEntry(uint32_t table, uint32_t firstValue, uint32_t secondValue, uint32_t* found) override;

    Result GetZoneCount(uint32_t* count) override;
    Result GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) override;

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

    ComPtr<CVoVolNorAccessor> m_nor;
    bool m_descriptorsLoaded = false;
    std::vector<VoVolMapDescriptor> m_descriptors;
    std::vector<TableMap> m_maps;
};

}  // namespace imgmerge
