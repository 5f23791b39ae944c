// The read side of a volume's data: the interfaces of the volume data
// accessors (plain, FAT, NTFS), and the data index tables behind a plain
// accessor that a creator copies when it inherits a source volume's zones.
#pragma once

#include <cstdint>

#include "imagelib/format/DataIndexTable.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/VoCommon.h"

namespace imgmerge {

// Slots 4..10 after those of IVOCommon.  QueryInterface answers 6 (and 7 or 8
// for the FAT and NTFS accessors) with the object itself, without a reference.
struct IMGMERGE_INTERFACE IVoVolNorAccessor : IVOCommon {
    // Item of the volume data ext.  *itemSize (when given) receives its size;
    // the item is copied when bufferSize equals it exactly.
    virtual Result GetInfo(uint32_t identifier, void* buffer, uint32_t bufferSize, uint32_t* itemSize) = 0;
    // Loads the zone list on first use; *zoneCount receives the number of
    // zones; copies one info per zone when count equals it and zones is given.
    virtual Result GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) = 0;
    // CRC-32 and length of the unit data of a stored block.
    virtual Result GetBlockInfo(uint32_t zone, uint32_t blockNumber, uint32_t* dataCrc, uint32_t* dataLength) = 0;
    // A stored block converted back and split into header and unit data.
    virtual Result ReadBlock(uint32_t zone, uint32_t blockNumber, void* data, uint32_t dataSize, void* header,
                             uint32_t headerSize, uint32_t* dataLength, uint32_t* headerLength) = 0;
    // Walks: order 1 ascending block number, 2 descending stream position;
    // 0x037 for an empty zone and after the last block.
    virtual Result GetFirstBlock(uint32_t zone, uint32_t order, uint32_t* blockNumber) = 0;
    virtual Result GetNextBlock(uint32_t zone, uint32_t currentBlock, uint32_t* nextBlock) = 0;
    // Sectors of the volume; sectors no stored unit covers come back as zeros.
    virtual Result ReadSectors(uint64_t firstSector, void* buffer, uint32_t sectorCount, uint32_t* sectorsFound) = 0;
};

struct IMGMERGE_INTERFACE IVoVolFatAccessor : IVoVolNorAccessor {
    // 20-byte summaries of the FAT table maps, with the size query of GetBlockZones.
    virtual Result GetFatTables(void* summaries, uint32_t count, uint32_t* tableCount) = 0;
    virtual Result FindFatEntry(uint32_t table, uint32_t firstValue, uint32_t secondValue, uint32_t* found) = 0;
};

struct IMGMERGE_INTERFACE IVoVolNtfsAccessor : IVoVolNorAccessor {
    // The 20-byte summary of the NTFS record map.
    virtual Result GetNtfsInfo(void* summary) = 0;
    virtual Result FindNtfsRecord(uint32_t recordNumber, uint32_t* value, uint32_t* found) = 0;
};

// The zones behind a volume accessor as a creator needs them to inherit them:
// each zone's info and its data index table.  The plain accessor implements
// it over its own zone list; the FAT and NTFS accessors forward to their
// embedded plain accessor.  A creator reaches it with a checked dynamic_cast
// from the interface that QueryInterface answered.
class IVoVolZoneTableSource {
public:
    virtual ~IVoVolZoneTableSource() = default;
    // The number of zones; 0x001 or 0x005 while the zone list is not loaded
    // (GetBlockZones loads it).
    virtual Result GetZoneCount(uint32_t* count) = 0;
    // Zone `zone`'s info and data index table (empty for a zone without a
    // stored block); the table stays valid until the accessor is uninitialised.
    virtual Result GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) = 0;
    // Moves zone `zone`'s data index into `into` without a copy, for a creator
    // that has no more use for this accessor's reading of the zone: the
    // accessor finds no stored block in it afterwards.
    virtual Result TakeZoneTable(uint32_t zone, CDataIndexTable* into) = 0;
};

}  // namespace imgmerge
