// The layout of volume data inside an image: the items of a volume data ext,
// block zone records, block zone infos and data index records.  The creators
// write exactly these bytes and the accessors read them back.  All integers
// are little-endian.
#pragma once

#include <cstdint>

namespace imgmerge {

// Versions of the "GMGF" volume data ext blob; readers accept any value from
// the plain one up.
constexpr uint32_t kVolDataExtVersionNor = 0x02010000;
constexpr uint32_t kVolDataExtVersionFat = 0x02010100;
constexpr uint32_t kVolDataExtVersionNtfs = 0x02010200;

// Items of a volume data ext.
constexpr uint32_t kItemVolumeInfo = 0x400000;       // 372 bytes, written by the backup
constexpr uint32_t kItemBlockZones = 0x400001;       // 64 bytes per zone, in zone order
constexpr uint32_t kItemNtfsRecordMap = 0x400002;    // 44-byte map descriptor
constexpr uint32_t kItemFatTableMaps = 0x400003;     // 44 bytes per FAT table map
constexpr uint32_t kItemDynamicVolumeId = 0x400104;  // 16 bytes
constexpr uint32_t kVolumeInfoSize = 372;

// Interface identifiers answered by the QueryInterface of the volume data classes.
constexpr uint32_t kIidVolNorAccessor = 6;
constexpr uint32_t kIidVolFatAccessor = 7;
constexpr uint32_t kIidVolNtfsAccessor = 8;
constexpr uint32_t kIidVolNorCreator = 9;
constexpr uint32_t kIidVolFatCreator = 10;
constexpr uint32_t kIidVolNtfsCreator = 11;

// Volume kinds asked for by GetVolAccessor / GetVolCreator.
constexpr uint32_t kVolKindNor = 1;
constexpr uint32_t kVolKindFat = 2;
constexpr uint32_t kVolKindNtfs = 3;

// Walk orders of a data index.
constexpr uint32_t kWalkByBlock = 1;         // ascending block number
constexpr uint32_t kWalkByPositionDesc = 2;  // descending stream position

#pragma pack(push, 1)
// How a zone cuts its sectors into blocks and units (sizes in bytes).
struct VoBlockZoneInfo {
    uint32_t blockSize;
    uint32_t unitSize;
    uint32_t headerSize;  // bytes of the per-block unit bitmap
    uint32_t sectorSize;
    uint64_t firstSector;
    uint64_t lastSector;    // inclusive
    uint32_t blockCount;    // stored blocks (data index records)
    uint32_t highestBlock;  // block number of the last data index record
};

// Element of item 0x400001: where a zone's stored data index lies.
struct VoBlockZoneRecord {
    uint32_t zoneNumber;
    uint32_t indexPlainSize;  // multiple of 24; 0 = no stored block, no data index
    uint32_t indexStoredSize;
    uint64_t indexPosition;  // stream position of the stored data index
    uint32_t indexCrc;       // CRC-32 of the plain data index
    VoBlockZoneInfo info;
};

// One stored block of a zone.
struct VoDataIndexRecord {
    uint32_t blockNumber;  // the key
    uint32_t plainSize;    // block header plus unit data
    uint32_t storedSize;   // after conversion
    uint32_t dataCrc;      // CRC-32 of the plain unit data, header excluded
    uint64_t position;     // stream position of the stored block
};

// The descriptor of a FAT table map (element of item 0x400003) or of the NTFS
// record map (item 0x400002).
struct VoVolMapDescriptor {
    uint32_t number;  // FAT: table index; NTFS: 0
    uint32_t plainSize;
    uint32_t storedSize;
    uint64_t position;
    uint32_t crc;         // CRC-32 of the plain map
    uint32_t summary[5];  // first word 8 (FAT) or 4 (NTFS), second word the entry count
};
#pragma pack(pop)

static_assert(sizeof(VoBlockZoneInfo) == 40);
static_assert(sizeof(VoBlockZoneRecord) == 64);
static_assert(sizeof(VoDataIndexRecord) == 24);
static_assert(sizeof(VoVolMapDescriptor) == 44);

}  // namespace imgmerge
