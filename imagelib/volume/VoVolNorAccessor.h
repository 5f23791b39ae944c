// CVoVolNorAccessor: the read side of one plain volume of an opened image.
//
// Init copies the volume's data ext ("GMGF" blob) out of the volume data
// user, so that the accessor stays sound when the user switches the version
// it shows.  The zone list (item 0x400001 with every zone's data index) is
// loaded by the first GetBlockZones or ReadSectors; the other block
// operations need it loaded.  GetZoneGeometry reads the zone records alone,
// for callers that need a volume's shape and none of its blocks.  A walk's cursor lives in the zone's data index
// table: a read of the block a walk stands on does not disturb the walk.
//
// ReadSectors sorts a copy of the zone list by first sector and decodes one
// block at a time into a cache; a block whose read failed is remembered, so
// the failure is reported again without reading the block again.  It works
// in runs: a stretch one zone serves, cut at block ends, and within a block
// each run of present units copied at once.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/format/DataIndexTable.h"
#include "imagelib/codec/GrowBuffer.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

class CVoVolDataUser;

// Word 1 of the report a block with a wrong data CRC sends (kind 12).
constexpr uint32_t kBlockCrcReportCode = 0x080F300C;

// A stretch of a volume's sectors that one block of one zone serves, or that
// no stored block serves (zeros), as ReadSectors would read it.
struct VoSectorPiece {
    uint64_t firstSector = 0;  // of the volume
    uint32_t sectorCount = 0;
    uint32_t zone = 0;           // with `stored`: the zone of the block
    uint32_t sectorInBlock = 0;  // with `stored`: the piece's first sector within its block
    bool stored = false;         // a stored block serves the piece; `record` is its data index record
    VoDataIndexRecord record{};
};

class CVoVolNorAccessor : public CInterfaceImpl<IVoVolNorAccessor>, public IVoVolZoneTableSource {
public:
    CVoVolNorAccessor() = default;

    // Answers 6 with the object itself (no reference added); others: code 1.
    Result QueryInterface(uint32_t interfaceId, void** out) override;

    // Takes the volume's data ext and a reference to the user.  0x001 when
    // initialised, without a user, for a volume without data ext, or for a
    // bad magic, version (below 0x02010000) or item set.
    Result Init(uint32_t volume, CVoVolDataUser* user, uintptr_t callbackContext, VoImgCallbackFn callback);
    void Uninit();
    bool IsInitialised() const { return m_initialised; }
    // Version word of the volume data ext (the volume kind).
    uint32_t ExtVersion() const { return m_extVersion; }

    // Absent item: code 1, *itemSize untouched.  Size other than the item's:
    // code 1 after reporting it.  Matching size but no buffer: code 8.
    Result GetInfo(uint32_t identifier, void* buffer, uint32_t bufferSize, uint32_t* itemSize) override;
    // Loads the zone list; *zoneCount is the number of zones.  A count other
    // than that: code 1 after reporting it; the right count without an array:
    // code 8 (a volume without zones answers 0 zones with success).
    Result GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) override;
    // The zones' infos as GetBlockZones gives them, from their records alone:
    // no data index is read or held, so what it costs does not grow with the
    // stored blocks.  The records are checked as the zone list checks them
    // (0x00C for damage), but for the data indexes' contents and CRCs.
    Result GetZoneGeometry(std::vector<VoBlockZoneInfo>* zones);
    Result GetBlockInfo(uint32_t zone, uint32_t blockNumber, uint32_t* dataCrc, uint32_t* dataLength) override;
    Result ReadBlock(uint32_t zone, uint32_t blockNumber, void* data, uint32_t dataSize, void* header,
                     uint32_t headerSize, uint32_t* dataLength, uint32_t* headerLength) override;
    Result GetFirstBlock(uint32_t zone, uint32_t order, uint32_t* blockNumber) override;
    Result GetNextBlock(uint32_t zone, uint32_t currentBlock, uint32_t* nextBlock) override;
    // The data index record of a stored block, as the index gives it
    // (unchecked); the block a walk stands on does not end the walk.
    Result GetBlockRecord(uint32_t zone, uint32_t blockNumber, VoDataIndexRecord* record);
    // Sectors no stored unit covers are zeros; *sectorsFound counts the others.
    // All zones of the volume must share one sector size (else 0x00C); the
    // buffer holds sectorCount sectors of it.
    Result ReadSectors(uint64_t firstSector, void* buffer, uint32_t sectorCount, uint32_t* sectorsFound) override;

    // Which stored block serves each part of `sectorCount` sectors from
    // `firstSector`, without reading any: the pieces cover the range in order,
    // cut at block ends and where the serving zone changes, with the same
    // rules ReadSectors reads by.  Lets a caller read the stored blocks
    // itself (in stream order, in large reads) and decode them elsewhere.
    // The pieces are appended to `pieces`.
    Result MapSectors(uint64_t firstSector, uint32_t sectorCount, std::vector<VoSectorPiece>* pieces);
    // The first sector at or after `firstSector` that a stored block serves
    // (by the rules MapSectors maps by), kNoStoredSector when none does: one
    // look into each zone's data index per stretch of sectors a zone serves,
    // so that a reader steps over a hole of any length at once.
    static constexpr uint64_t kNoStoredSector = std::numeric_limits<uint64_t>::max();
    Result NextStoredSector(uint64_t firstSector, uint64_t* sector);

    // The block as stored, unconverted.  The buffer must hold its stored size
    // (else code 8).  Read failures come back unchanged (0x970 for a block in
    // an image file that is not open).
    Result ReadStoredBlock(uint32_t zone, uint32_t blockNumber, void* buffer, uint32_t bufferSize, uint32_t* dataCrc,
                           uint32_t* plainSize, uint32_t* storedSize);
    // Stored bytes [position, position + length) of the data stream as they
    // lie, so that a run of blocks stored back to back is read at once.  The
    // span must lie in one image file's data (0x00C otherwise); read failures
    // come back unchanged (0x970 for an image file that is not open).
    Result ReadStoredSpan(uint64_t position, void* buffer, uint32_t length, uint32_t* read);
    // Whether [position, position + length) lies in one image file, so that
    // it can be read at once; reads nothing.
    bool IsStoredSpanInOneFile(uint64_t position, uint64_t length) const;

    // IVoVolZoneTableSource
    Result GetZoneCount(uint32_t* count) override;
    Result GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) override;
    Result TakeZoneTable(uint32_t zone, CDataIndexTable* into) override;

    // The plain bytes of a FAT table map or the NTFS record map, checked
    // against the descriptor's CRC (0x00C on a mismatch or a short decode).
    Result ReadMap(const VoVolMapDescriptor& descriptor, std::vector<uint8_t>* map);

protected:
    ~CVoVolNorAccessor() override;

private:
    struct Zone {
        std::unique_ptr<CDataIndexTable> table;
        VoBlockZoneInfo info;
    };
    // The block ReadSectors decoded last, with where each of its units lies.
    struct BlockCache {
        bool valid = false;
        uint32_t zone = 0;
        uint32_t block = 0;
        bool stored = false;
        Result failure = RC_OK;  // a remembered failure of this block
        CGrowBuffer plain;
        uint32_t unitDataLength = 0;
        uint32_t headerSize = 0;
        std::vector<uint32_t> unitOffsets;  // kAbsentUnit for a unit not stored
    };
    static constexpr uint32_t kAbsentUnit = 0xFFFFFFFFu;
    static constexpr uint32_t kNoZone = 0xFFFFFFFFu;

    Result LoadZones();
    Result CheckZoneRecord(const uint8_t* bytes, VoBlockZoneRecord* record) const;
    Result LoadZone(const uint8_t* record, Zone* zone);
    Result BuildSectorMap();
    Result FindRecord(uint32_t zone, uint32_t blockNumber, const VoDataIndexRecord** record);
    Result ReadPlainBlock(const Zone& zone, const VoDataIndexRecord& record, CGrowBuffer& into);
    Result ReportCrcMismatch();
    Result FillCache(uint32_t zone, uint32_t blockNumber);
    uint64_t SectorRunEnd(uint64_t sector, uint32_t* zoneIndex) const;
    static uint32_t NumberedSectors(uint64_t first, uint32_t count);
    uint32_t ZoneRun(uint64_t sector, uint32_t left, uint32_t* zone) const;
    template <typename Visit>
    Result ForEachZoneRun(uint64_t first, uint32_t count, Visit&& visit) const;
    template <typename Visit>
    Result ForEachZoneBlock(uint32_t zone, uint64_t first, uint32_t count, Visit&& visit) const;
    Result ReadZoneSectors(uint32_t zone, uint64_t first, uint32_t count, uint8_t* out, uint32_t* done,
                           uint32_t* found);
    Result ReadBlockSectors(uint32_t zone, uint64_t block, uint64_t inBlock, uint32_t count, uint8_t* out,
                            uint32_t* found);
    Result NextStoredInZone(uint32_t zone, uint64_t first, uint64_t last, uint64_t* sector);
    Result MapZoneSectors(uint32_t zone, uint64_t first, uint32_t count, std::vector<VoSectorPiece>* pieces);

    bool m_initialised = false;
    bool m_zonesLoaded = false;
    bool m_sectorMapBuilt = false;
    uintptr_t m_callbackContext = 0;
    VoImgCallbackFn m_callback = nullptr;
    CGrowBuffer m_blockBuffer;
    CVoVolDataUser* m_user = nullptr;  // one reference held
    uint32_t m_extVersion = 0;
    std::vector<uint8_t> m_ext;  // the volume data ext; m_items points into it
    CVoItemSet m_items;
    std::vector<Zone> m_zones;
    std::vector<uint32_t> m_sectorMap;  // zone indexes by first sector ascending
    uint32_t m_sectorSize = 0;
    BlockCache m_cache;
};

}  // namespace imgmerge
