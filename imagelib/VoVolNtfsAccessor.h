// CVoVolNtfsAccessor: an NTFS volume of an opened image.  Block work is
// forwarded unchanged to an embedded plain accessor; on top it answers
// lookups in the volume's NTFS record map (item 0x400002): a bitmap with one
// bit per record number, followed by one 32-bit value per set bit in record
// number order.  The map is read, checked and kept on its first lookup.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/VoVolNorAccessor.h"

namespace imgmerge {

class CVoVolNtfsAccessor : public CInterfaceImpl<IVoVolNtfsAccessor>, public IVoVolZoneTableSource {
public:
    static constexpr uint32_t kSummarySize = 20;

    CVoVolNtfsAccessor() = default;

    // Answers 6 and 8 with the object itself (no reference added); others: code 1.
    Result QueryInterface(uint32_t interfaceId, void** out) override;
    Result Init(uint32_t volume, CVoVolDataUser* user, uintptr_t callbackContext, VoImgCallbackFn callback);
    CVoVolNorAccessor* Plain() const { return m_nor.Get(); }

    Result GetInfo(uint32_t identifier, void* buffer, uint32_t bufferSize, uint32_t* itemSize) override;
    Result GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) override;
    Result GetBlockInfo(uint32_t zone, uint32_t blockNumber, uint32_t* dataCrc, uint32_t* dataLength) override;
    Result ReadBlock(uint32_t zone, uint32_t blockNumber, void* data, uint32_t dataSize, void* header,
                     uint32_t headerSize, uint32_t* dataLength, uint32_t* headerLength) override;
    Result GetFirstBlock(uint32_t zone, uint32_t order, uint32_t* blockNumber) override;
    Result GetNextBlock(uint32_t zone, uint32_t currentBlock, uint32_t* nextBlock) override;
    Result ReadSectors(uint64_t firstSector, void* buffer, uint32_t sectorCount, uint32_t* sectorsFound) override;

    // The 20-byte summary of the record map.  0x00C for an NTFS volume
    // without item 0x400002 or with a descriptor of another kind.
    Result GetNtfsInfo(void* summary) override;
    // *found is 1 and *value the record's value when its bit is set, else
    // *found is 0.  0x009 for a record number beyond the bitmap; 0x00C for a
    // map that is damaged.
    Result FindNtfsRecord(uint32_t recordNumber, uint32_t* value, uint32_t* found) override;

    Result GetZoneCount(uint32_t* count) override;
    Result GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) override;

protected:
    ~CVoVolNtfsAccessor() override;

private:
    Result LoadDescriptor();
    Result LoadMap();
    // Set bits before `recordNumber`, counted on from the previous lookup
    // when record numbers grow.
    uint32_t ValueIndexOf(uint32_t recordNumber);

    ComPtr<CVoVolNorAccessor> m_nor;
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
