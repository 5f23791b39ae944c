#include "imagelib/volume/VoVolNorAccessor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/volume/UnitRuns.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/file/VoImgFileSet.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/volume/VoVolDataUser.h"
#include "imagelib/volume/VoVolNorCreator.h"

namespace imgmerge {

namespace {

// The path field of a CRC report holds at most this many bytes.
constexpr uint32_t kReportPathBytes = 520;

// A walk's end (0x037) is a normal answer; everything else is traced.
Result TraceWalk(const char* file, const char* func, int line, Result r) {
    if (Failed(r) && ResultCode(r) != RC_NOT_FOUND) TraceRet(file, func, line, r);
    return r;
}
#define VO_TRACED_WALK(expr) TraceWalk(VO_HERE, (expr))

// Sectors no zone serves: they read as zeros.
VoSectorPiece NoZonePiece(uint64_t firstSector, uint32_t sectorCount) {
    VoSectorPiece piece;
    piece.firstSector = firstSector;
    piece.sectorCount = sectorCount;
    return piece;
}

}  // namespace

CVoVolNorAccessor::~CVoVolNorAccessor() { Uninit(); }

Result CVoVolNorAccessor::QueryInterface(uint32_t interfaceId, void** out) {
    // Callers probe for the FAT and NTFS interfaces: a refusal is an answer.
    if (!out || interfaceId != kIidVolNorAccessor) return VO_MAKE(RC_FAILED);
    *out = static_cast<IVoVolNorAccessor*>(this);
    return RC_OK;
}

Result CVoVolNorAccessor::Init(uint32_t volume, CVoVolDataUser* user, uintptr_t callbackContext,
                               VoImgCallbackFn callback) {
    Result nRet = RC_OK;
    do {
        if (m_initialised || !user) VO_FAIL(nRet, RC_FAILED);
        const uint8_t* payload = nullptr;
        uint32_t length = 0;
        VO_CHECK(nRet, user->GetVolExt(volume, &payload, &length));
        if (length < kBlobHeaderSize) VO_FAIL(nRet, RC_FAILED);
        if (LoadLe32(payload) != kMagicVolDataExt || LoadLe32(payload + 8) < kVolDataExtVersionNor)
            VO_FAIL(nRet, RC_FAILED);
        try {
            m_ext.assign(payload, payload + length);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, m_items.Init(false));
        VoBlobHeader header{};
        VO_CHECK(nRet, CVoItemSet::ParseBlob(m_ext.data(), length, m_items, &header));
        if (header.size != length) VO_FAIL(nRet, RC_FAILED);
        m_extVersion = header.version;
        user->AddRef();
        m_user = user;
        m_callbackContext = callbackContext;
        m_callback = callback;
        m_initialised = true;
    } while (false);
    if (Failed(nRet) && !m_initialised) {
        m_items.Uninit();
        std::vector<uint8_t>().swap(m_ext);
        m_extVersion = 0;
    }
    return nRet;
}

void CVoVolNorAccessor::Uninit() {
    std::vector<Zone>().swap(m_zones);
    std::vector<uint32_t>().swap(m_sectorMap);
    m_cache = BlockCache{};
    m_blockBuffer.Release();
    m_items.Uninit();
    std::vector<uint8_t>().swap(m_ext);
    if (m_user) m_user->Release();
    m_user = nullptr;
    m_callback = nullptr;
    m_callbackContext = 0;
    m_extVersion = 0;
    m_sectorSize = 0;
    m_sectorMapBuilt = false;
    m_zonesLoaded = false;
    m_initialised = false;
}

Result CVoVolNorAccessor::GetInfo(uint32_t identifier, void* buffer, uint32_t bufferSize, uint32_t* itemSize) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        uint32_t length = 0;
        const uint8_t* payload = nullptr;
        // Absent items and size queries are answers the caller asked for.
        if (!m_items.Find(identifier, &length, &payload)) {
            nRet = VO_MAKE(RC_FAILED);
            break;
        }
        if (itemSize) *itemSize = length;
        if (bufferSize != length) {
            nRet = VO_MAKE(RC_FAILED);
            break;
        }
        if (!buffer) VO_FAIL(nRet, RC_NO_MEMORY);
        std::memcpy(buffer, payload, length);
    } while (false);
    return nRet;
}

// A zone record whose geometry and data index sizes can be trusted: what
// both the zone list and the geometry alone check before they use a zone.
Result CVoVolNorAccessor::CheckZoneRecord(const uint8_t* bytes, VoBlockZoneRecord* record) const {
    Result nRet = RC_OK;
    do {
        std::memcpy(record, bytes, sizeof(*record));
        // The geometry divides sector numbers: a zone that would divide by
        // zero or cut units across sectors is damage.
        if (!IsValidBlockZoneInfo(record->info)) VO_FAIL(nRet, RC_BAD_DATA);
        // The blocks a zone counts are the records its data index holds: every
        // count taken from it (progress totals, space estimates) is then one
        // the data index backs.
        if (record->indexPlainSize % sizeof(VoDataIndexRecord) != 0 ||
            record->indexPlainSize / sizeof(VoDataIndexRecord) != record->info.blockCount)
            VO_FAIL(nRet, RC_BAD_DATA);
        if (record->indexPlainSize == 0) break;  // no stored block, no data index
        // At most one record per block the zone covers.
        const uint64_t sectorsPerBlock = record->info.blockSize / record->info.sectorSize;
        const uint64_t blocks = (record->info.lastSector - record->info.firstSector) / sectorsPerBlock + 1;
        if (record->indexPlainSize / sizeof(VoDataIndexRecord) > blocks) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet,
                 m_user->CheckStoredLengths(record->indexPosition, record->indexPlainSize, record->indexStoredSize));
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::LoadZone(const uint8_t* bytes, Zone* zone) {
    Result nRet = RC_OK;
    do {
        VoBlockZoneRecord record{};
        VO_CHECK(nRet, CheckZoneRecord(bytes, &record));
        zone->info = record.info;
        zone->table.reset(new (std::nothrow) CDataIndexTable());
        if (!zone->table) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, zone->table->Init());
        if (record.indexPlainSize == 0) break;  // no stored block, no data index
        std::vector<VoDataIndexRecord> records;
        try {
            records.resize(record.indexPlainSize / sizeof(VoDataIndexRecord) + 1);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t got = 0;
        VO_CHECK(nRet, m_user->ReadConverted(record.indexPosition, records.data(), record.indexPlainSize,
                                             record.indexStoredSize, &got));
        if (got < record.indexPlainSize) VO_FAIL(nRet, RC_BAD_DATA);
        if (VoCrc32(records.data(), record.indexPlainSize) != record.indexCrc) VO_FAIL(nRet, RC_BAD_DATA);
        records.resize(record.indexPlainSize / sizeof(VoDataIndexRecord));  // the slack record goes
        VO_CHECK(nRet, zone->table->TakeSorted(std::move(records)));
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::LoadZones() {
    Result nRet = RC_OK;
    do {
        if (m_zonesLoaded) break;
        uint32_t length = 0;
        const uint8_t* records = nullptr;
        if (!m_items.Find(kItemBlockZones, &length, &records)) VO_FAIL(nRet, RC_BAD_DATA);
        const uint32_t count = length / sizeof(VoBlockZoneRecord);  // a remainder is ignored
        std::vector<Zone> zones;
        try {
            zones.resize(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        for (uint32_t i = 0; i < count && Succeeded(nRet); ++i)
            nRet = VO_TRACED(LoadZone(records + uint64_t{i} * sizeof(VoBlockZoneRecord), &zones[i]));
        // The indexes' stored bytes went through the user's work buffer: not kept beside them.
        m_user->ReleaseWork();
        if (Failed(nRet)) break;
        m_zones.swap(zones);
        m_zonesLoaded = true;
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::GetZoneGeometry(std::vector<VoBlockZoneInfo>* zones) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!zones) VO_FAIL(nRet, RC_INVALID_ARG);
        zones->clear();
        uint32_t length = 0;
        const uint8_t* records = nullptr;
        if (!m_items.Find(kItemBlockZones, &length, &records)) VO_FAIL(nRet, RC_BAD_DATA);
        const uint32_t count = length / sizeof(VoBlockZoneRecord);  // a remainder is ignored
        try {
            zones->reserve(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        for (uint32_t i = 0; i < count && Succeeded(nRet); ++i) {
            VoBlockZoneRecord record{};
            nRet = VO_TRACED(CheckZoneRecord(records + uint64_t{i} * sizeof(VoBlockZoneRecord), &record));
            if (Succeeded(nRet)) zones->push_back(record.info);
        }
        if (Failed(nRet)) zones->clear();
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!zoneCount) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, LoadZones());
        const uint32_t have = static_cast<uint32_t>(m_zones.size());
        *zoneCount = have;
        if (count != have) {
            nRet = VO_MAKE(RC_FAILED);  // the size query's answer
            break;
        }
        if (have == 0) break;
        if (!zones) VO_FAIL(nRet, RC_NO_MEMORY);
        for (uint32_t i = 0; i < have; ++i) zones[i] = m_zones[i].info;
    } while (false);
    return nRet;
}

// The record of a stored block, or null.  The block a walk stands on is
// taken from the cursor, so that reading it does not re-sort the table and
// end a walk by stream position.
Result CVoVolNorAccessor::FindRecord(uint32_t zone, uint32_t blockNumber, const VoDataIndexRecord** record) {
    CDataIndexTable& table = *m_zones[zone].table;
    const VoDataIndexRecord* cursor = table.CursorRecord();
    if (cursor && cursor->blockNumber == blockNumber) {
        *record = cursor;
        return RC_OK;
    }
    return VO_TRACED(table.Lookup(blockNumber, record));
}

Result CVoVolNorAccessor::GetBlockInfo(uint32_t zone, uint32_t blockNumber, uint32_t* dataCrc, uint32_t* dataLength) {
    Result nRet = RC_OK;
    do {
        if (!dataCrc || !dataLength) VO_FAIL(nRet, RC_INVALID_ARG);
        VoDataIndexRecord record{};
        VO_CHECK(nRet, GetBlockRecord(zone, blockNumber, &record));
        if (record.plainSize < m_zones[zone].info.headerSize) VO_FAIL(nRet, RC_BAD_DATA);
        *dataCrc = record.dataCrc;
        *dataLength = record.plainSize - m_zones[zone].info.headerSize;
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::GetBlockRecord(uint32_t zone, uint32_t blockNumber, VoDataIndexRecord* record) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded || zone >= m_zones.size()) VO_FAIL(nRet, RC_FAILED);
        if (!record) VO_FAIL(nRet, RC_INVALID_ARG);
        const VoDataIndexRecord* found = nullptr;
        VO_CHECK(nRet, FindRecord(zone, blockNumber, &found));
        if (!found) VO_FAIL(nRet, RC_FAILED);
        *record = *found;
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::ReportCrcMismatch() {
    uint8_t report[kImgRequestBlockSize] = {};
    StoreLe32(report + 4, kBlockCrcReportCode);
    char16_t path[kReportPathBytes / sizeof(char16_t)] = {};
    uint32_t size = sizeof(path);
    if (Succeeded(m_user->GetFileName(path, &size)) && size <= sizeof(path))
        std::memcpy(report + kImgRequestPathOffset, path, size);
    // The host decides: its answer is the answer of the read.
    return m_callback(m_callbackContext, kImgCallbackCrcMismatch, report);
}

// Reads a stored block and converts it back into `into`; with a file callback
// set, a unit data CRC that differs from the record is reported to the host.
Result CVoVolNorAccessor::ReadPlainBlock(const Zone& zone, const VoDataIndexRecord& record, CGrowBuffer& into) {
    Result nRet = RC_OK;
    do {
        // A block is its header and at most a block of units.
        if (record.plainSize < zone.info.headerSize || record.plainSize - zone.info.headerSize > zone.info.blockSize)
            VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, m_user->CheckStoredLengths(record.position, record.plainSize, record.storedSize));
        if (!into.Reserve(uint64_t{std::max(record.plainSize, record.storedSize)} + CVoVolDataUser::kConvertSlack))
            VO_FAIL(nRet, RC_NO_MEMORY);
        uint32_t got = 0;
        VO_CHECK(nRet, m_user->ReadConverted(record.position, into.Data(), record.plainSize, record.storedSize, &got));
        if (!m_callback) break;
        const uint32_t header = zone.info.headerSize;
        if (VoCrc32(into.Data() + header, record.plainSize - header) == record.dataCrc) break;
        nRet = ReportCrcMismatch();
        if (Failed(nRet)) VO_TRACE_RET(nRet);
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::ReadBlock(uint32_t zone, uint32_t blockNumber, void* data, uint32_t dataSize, void* header,
                                    uint32_t headerSize, uint32_t* dataLength, uint32_t* headerLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded) VO_FAIL(nRet, RC_NOT_READY);
        if (zone >= m_zones.size()) VO_FAIL(nRet, RC_BAD_DATA);
        const Zone& z = m_zones[zone];
        if (blockNumber > z.info.highestBlock || dataSize % z.info.unitSize != 0 || headerSize != z.info.headerSize)
            VO_FAIL(nRet, RC_BAD_DATA);
        if ((!data && dataSize) || (!header && headerSize) || !dataLength || !headerLength)
            VO_FAIL(nRet, RC_INVALID_ARG);
        const VoDataIndexRecord* found = nullptr;
        VO_CHECK(nRet, FindRecord(zone, blockNumber, &found));
        if (!found) VO_FAIL(nRet, RC_BAD_DATA);  // not stored
        const VoDataIndexRecord record = *found;
        if (record.plainSize < headerSize || record.plainSize - headerSize > dataSize) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, ReadPlainBlock(z, record, m_blockBuffer));
        const uint32_t unitData = record.plainSize - headerSize;
        if (headerSize) std::memcpy(header, m_blockBuffer.Data(), headerSize);
        if (unitData) std::memcpy(data, m_blockBuffer.Data() + headerSize, unitData);
        *dataLength = unitData;
        *headerLength = headerSize;
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::GetFirstBlock(uint32_t zone, uint32_t order, uint32_t* blockNumber) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded) VO_FAIL(nRet, RC_NOT_READY);
        if (zone >= m_zones.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        nRet = VO_TRACED_WALK(m_zones[zone].table->First(order, blockNumber));
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::GetNextBlock(uint32_t zone, uint32_t currentBlock, uint32_t* nextBlock) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded) VO_FAIL(nRet, RC_NOT_READY);
        if (zone >= m_zones.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        nRet = VO_TRACED_WALK(m_zones[zone].table->Next(currentBlock, nextBlock));
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::ReadStoredBlock(uint32_t zone, uint32_t blockNumber, void* buffer, uint32_t bufferSize,
                                          uint32_t* dataCrc, uint32_t* plainSize, uint32_t* storedSize) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded) VO_FAIL(nRet, RC_NOT_READY);
        if (zone >= m_zones.size()) VO_FAIL(nRet, RC_BAD_DATA);
        if (!buffer || !dataCrc || !plainSize || !storedSize) VO_FAIL(nRet, RC_INVALID_ARG);
        const VoDataIndexRecord* found = nullptr;
        VO_CHECK(nRet, FindRecord(zone, blockNumber, &found));
        if (!found || found->storedSize == 0) VO_FAIL(nRet, RC_BAD_DATA);
        const VoDataIndexRecord record = *found;
        if (bufferSize < record.storedSize) VO_FAIL(nRet, RC_NO_MEMORY);
        uint32_t read = 0;
        VO_CHECK(nRet, m_user->ReadStored(record.position, buffer, record.storedSize, &read));
        if (read != record.storedSize) VO_FAIL(nRet, RC_READ_FAILED);
        *dataCrc = record.dataCrc;
        *plainSize = record.plainSize;
        *storedSize = record.storedSize;
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::ReadStoredSpan(uint64_t position, void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0 || !read) VO_FAIL(nRet, RC_INVALID_ARG);
        nRet = m_user->ReadStored(position, buffer, length, read);
        // A file outside the view is the caller's to judge, block by block.
        if (Failed(nRet) && ResultCode(nRet) != RC_NOT_PRESENT) VO_TRACE_RET(nRet);
    } while (false);
    return nRet;
}

bool CVoVolNorAccessor::IsStoredSpanInOneFile(uint64_t position, uint64_t length) const {
    return m_initialised && m_user->IsStoredSpanInOneFile(position, length);
}

Result CVoVolNorAccessor::BuildSectorMap() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, LoadZones());
        if (m_zones.empty()) VO_FAIL(nRet, RC_FAILED);
        std::vector<uint32_t> map;
        try {
            map.resize(m_zones.size());
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        for (uint32_t i = 0; i < map.size(); ++i) map[i] = i;
        std::stable_sort(map.begin(), map.end(), [this](uint32_t a, uint32_t b) {
            return m_zones[a].info.firstSector < m_zones[b].info.firstSector;
        });
        // One buffer of sectors needs one sector size.
        const uint32_t sectorSize = m_zones[0].info.sectorSize;
        for (const Zone& zone : m_zones)
            if (zone.info.sectorSize != sectorSize) VO_FAIL(nRet, RC_BAD_DATA);
        if (Failed(nRet)) break;
        m_sectorMap.swap(map);
        m_sectorSize = sectorSize;
        m_sectorMapBuilt = true;
    } while (false);
    return nRet;
}

// Where the run of sectors that begins at `sector` ends, and which zone
// serves it (kNoZone: none does, and the run reaches up to the next zone's
// first sector).  Of overlapping zones the last in first-sector order holds
// the sectors they share, so a later zone that begins inside the run cuts it.
uint64_t CVoVolNorAccessor::SectorRunEnd(uint64_t sector, uint32_t* zoneIndex) const {
    uint64_t end = std::numeric_limits<uint64_t>::max();
    *zoneIndex = kNoZone;
    for (auto it = m_sectorMap.rbegin(); it != m_sectorMap.rend(); ++it) {
        const VoBlockZoneInfo& info = m_zones[*it].info;
        if (info.firstSector > sector) {
            end = std::min(end, info.firstSector - 1);
        } else if (sector <= info.lastSector) {
            *zoneIndex = *it;
            end = std::min(end, info.lastSector);
            break;  // zones earlier in the map lose to this one
        }
    }
    return end;
}

// Of `count` sectors from `first`, those that have numbers: sector numbers end at 2^64 - 1.
uint32_t CVoVolNorAccessor::NumberedSectors(uint64_t first, uint32_t count) {
    const uint64_t after = std::numeric_limits<uint64_t>::max() - first;
    return (count == 0 || after >= count - 1) ? count : static_cast<uint32_t>(after + 1);
}

// The sectors from `sector`, at most `left` (at least 1), that one zone
// serves, or that no zone serves (*zone kNoZone).
uint32_t CVoVolNorAccessor::ZoneRun(uint64_t sector, uint32_t left, uint32_t* zone) const {
    const uint64_t runEnd = SectorRunEnd(sector, zone);
    return static_cast<uint32_t>(std::min<uint64_t>(runEnd - sector, left - 1) + 1);
}

// Walks `count` sectors from `first` run by run, each served by one zone or
// by none: visit(sector, run, zone) with zone kNoZone for the latter.  The
// first failure ends the walk and is passed up as it came.
template <typename Visit>
Result CVoVolNorAccessor::ForEachZoneRun(uint64_t first, uint32_t count, Visit&& visit) const {
    Result nRet = RC_OK;
    for (uint32_t done = 0; done < count && Succeeded(nRet);) {
        uint32_t zone = kNoZone;
        const uint32_t run = ZoneRun(first + done, count - done, &zone);
        nRet = visit(first + done, run, zone);
        done += run;
    }
    return nRet;
}

// Walks `count` sectors from `first`, all served by `zone`, block by block:
// visit(block, inBlock, sectors) for sectors [inBlock, inBlock + sectors) of
// each block.  The first failure ends the walk and is passed up as it came.
template <typename Visit>
Result CVoVolNorAccessor::ForEachZoneBlock(uint32_t zone, uint64_t first, uint32_t count, Visit&& visit) const {
    Result nRet = RC_OK;
    const VoBlockZoneInfo& info = m_zones[zone].info;
    const uint64_t sectorsPerBlock = info.blockSize / m_sectorSize;
    const uint64_t relative = first - info.firstSector;
    uint64_t block = relative / sectorsPerBlock;
    uint64_t inBlock = relative % sectorsPerBlock;
    for (uint32_t left = count; left > 0 && Succeeded(nRet); ++block, inBlock = 0) {
        const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(left, sectorsPerBlock - inBlock));
        nRet = visit(block, inBlock, sectors);
        left -= sectors;
    }
    return nRet;
}

Result CVoVolNorAccessor::FillCache(uint32_t zone, uint32_t blockNumber) {
    Result nRet = RC_OK;
    do {
        if (m_cache.valid && m_cache.zone == zone && m_cache.block == blockNumber) {
            nRet = m_cache.failure;  // decoded already, or failed already: not read again
            if (Failed(nRet)) VO_TRACE_RET(nRet);
            break;
        }
        m_cache.valid = true;
        m_cache.zone = zone;
        m_cache.block = blockNumber;
        m_cache.stored = false;
        m_cache.failure = RC_OK;
        const Zone& z = m_zones[zone];
        if (blockNumber > z.info.highestBlock) break;  // absent
        const VoDataIndexRecord* found = nullptr;
        nRet = FindRecord(zone, blockNumber, &found);
        if (Succeeded(nRet) && !found) break;  // not stored: absent
        if (Succeeded(nRet) && found->plainSize < z.info.headerSize) nRet = VO_ERR(RC_BAD_DATA);
        const VoDataIndexRecord record = found ? *found : VoDataIndexRecord{};
        if (Succeeded(nRet)) nRet = VO_TRACED(ReadPlainBlock(z, record, m_cache.plain));
        if (Failed(nRet)) {
            m_cache.failure = nRet;
            break;
        }
        // Where each present unit lies in the packed unit data.
        const uint32_t headerBits = z.info.headerSize * 8;
        const uint32_t unitsPerBlock = z.info.blockSize / z.info.unitSize;
        const uint32_t units = std::min(unitsPerBlock, headerBits);
        m_cache.headerSize = z.info.headerSize;
        m_cache.unitDataLength = record.plainSize - z.info.headerSize;
        try {
            m_cache.unitOffsets.assign(units, kAbsentUnit);
        } catch (const std::bad_alloc&) {
            m_cache.failure = nRet = VO_ERR(RC_NO_MEMORY);
            break;
        }
        const uint8_t* bitmap = m_cache.plain.Data();
        uint64_t offset = 0;
        for (uint32_t u = 0; u < units && Succeeded(nRet); ++u) {
            if (!(bitmap[u / 8] & (1u << (u % 8)))) continue;
            // A header that marks more units than the data holds is damage.
            if (offset + z.info.unitSize > m_cache.unitDataLength) m_cache.failure = nRet = VO_ERR(RC_BAD_DATA);
            m_cache.unitOffsets[u] = static_cast<uint32_t>(offset);
            offset += z.info.unitSize;
        }
        if (Failed(nRet)) break;
        m_cache.stored = true;
    } while (false);
    return nRet;
}

// Sectors [inBlock, inBlock + count) of one block of a zone into `out`: each
// run of present units is copied at once (they lie one after the other in the
// unit data), each run of absent ones zeroed.
Result CVoVolNorAccessor::ReadBlockSectors(uint32_t zone, uint64_t block, uint64_t inBlock, uint32_t count,
                                           uint8_t* out, uint32_t* found) {
    Result nRet = RC_OK;
    do {
        const uint32_t sectorSize = m_sectorSize;
        const VoBlockZoneInfo& info = m_zones[zone].info;
        if (block <= info.highestBlock) VO_CHECK(nRet, FillCache(zone, static_cast<uint32_t>(block)));
        if (block > info.highestBlock || !m_cache.stored) {
            std::memset(out, 0, uint64_t{count} * sectorSize);  // a block not stored
            break;
        }
        const uint64_t sectorsPerUnit = info.unitSize / sectorSize;
        const std::vector<uint32_t>& offsets = m_cache.unitOffsets;
        auto present = [&offsets](uint64_t unit) { return unit < offsets.size() && offsets[unit] != kAbsentUnit; };
        const uint8_t* unitData = m_cache.plain.Data() + m_cache.headerSize;
        ForEachUnitRun(inBlock, inBlock + count, sectorsPerUnit, present, [&](const UnitRun& run) {
            const uint64_t bytes = run.Sectors() * sectorSize;
            if (run.present) {
                const uint64_t from = offsets[run.firstUnit] + run.SectorInUnit(sectorsPerUnit) * sectorSize;
                std::memcpy(out, unitData + from, bytes);
                *found += static_cast<uint32_t>(run.Sectors());
            } else {
                std::memset(out, 0, bytes);
            }
            out += bytes;
        });
    } while (false);
    return nRet;
}

// `count` sectors from `first`, all served by one zone, block by block;
// *done advances past each block read, so a failure knows how far it came.
Result CVoVolNorAccessor::ReadZoneSectors(uint32_t zone, uint64_t first, uint32_t count, uint8_t* out, uint32_t* done,
                                          uint32_t* found) {
    auto readBlock = [&](uint64_t block, uint64_t inBlock, uint32_t sectors) -> Result {
        const Result r = ReadBlockSectors(zone, block, inBlock, sectors, out, found);
        if (Succeeded(r)) {
            out += uint64_t{sectors} * m_sectorSize;
            *done += sectors;
        }
        return r;
    };
    return VO_TRACED(ForEachZoneBlock(zone, first, count, readBlock));
}

Result CVoVolNorAccessor::ReadSectors(uint64_t firstSector, void* buffer, uint32_t sectorCount,
                                      uint32_t* sectorsFound) {
    Result nRet = RC_OK;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    bool writing = false;  // the buffer is ours to fill
    uint32_t done = 0;     // sectors of the request written so far
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || !sectorsFound) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!m_sectorMapBuilt) VO_CHECK(nRet, BuildSectorMap());
        writing = true;
        const uint32_t sectorSize = m_sectorSize;
        // What a request asks for beyond the sector numbers stays zero.
        const uint32_t readable = NumberedSectors(firstSector, sectorCount);
        uint32_t found = 0;
        // A zone's sectors advance `done` block by block, so that a failure knows how far it came.
        auto readRun = [&](uint64_t sector, uint32_t run, uint32_t zone) -> Result {
            Result r = RC_OK;
            uint8_t* at = out + uint64_t{done} * sectorSize;
            if (zone == kNoZone) {
                std::memset(at, 0, uint64_t{run} * sectorSize);
                done += run;
            } else {
                r = ReadZoneSectors(zone, sector, run, at, &done, &found);
            }
            return r;
        };
        VO_CHECK(nRet, ForEachZoneRun(firstSector, readable, readRun));
        *sectorsFound = found;
    } while (false);
    // The sectors not reached: past the sector numbers, or behind a failure.
    if (writing && done < sectorCount)
        std::memset(out + uint64_t{done} * m_sectorSize, 0, uint64_t{sectorCount - done} * m_sectorSize);
    return nRet;
}

Result CVoVolNorAccessor::MapSectors(uint64_t firstSector, uint32_t sectorCount, std::vector<VoSectorPiece>* pieces) {
    Result nRet = RC_OK;
    try {
        do {
            if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
            if (!pieces) VO_FAIL(nRet, RC_INVALID_ARG);
            if (!m_sectorMapBuilt) VO_CHECK(nRet, BuildSectorMap());
            // What a request asks for beyond the sector numbers is no zone's.
            const uint32_t readable = NumberedSectors(firstSector, sectorCount);
            auto mapRun = [&](uint64_t sector, uint32_t run, uint32_t zone) -> Result {
                Result r = RC_OK;
                if (zone == kNoZone) pieces->push_back(NoZonePiece(sector, run));
                else r = MapZoneSectors(zone, sector, run, pieces);
                return r;
            };
            VO_CHECK(nRet, ForEachZoneRun(firstSector, readable, mapRun));
            if (readable < sectorCount) pieces->push_back(NoZonePiece(firstSector + readable, sectorCount - readable));
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CVoVolNorAccessor::NextStoredSector(uint64_t firstSector, uint64_t* sector) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!sector) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!m_sectorMapBuilt) VO_CHECK(nRet, BuildSectorMap());
        *sector = kNoStoredSector;
        // Stretch by stretch, each served by one zone or by none, until a stored block serves one.
        for (uint64_t at = firstSector; Succeeded(nRet) && *sector == kNoStoredSector;) {
            uint32_t zone = kNoZone;
            const uint64_t last = SectorRunEnd(at, &zone);
            if (zone != kNoZone) nRet = VO_TRACED(NextStoredInZone(zone, at, last, sector));
            if (last == std::numeric_limits<uint64_t>::max()) break;
            at = last + 1;
        }
    } while (false);
    return nRet;
}

// The first sector of [first, last] (all served by `zone`) that a stored
// block of the zone serves; *sector is left as it is when none does.
Result CVoVolNorAccessor::NextStoredInZone(uint32_t zone, uint64_t first, uint64_t last, uint64_t* sector) {
    Result nRet = RC_OK;
    do {
        const VoBlockZoneInfo& info = m_zones[zone].info;
        const uint64_t sectorsPerBlock = info.blockSize / m_sectorSize;
        const uint64_t block = (first - info.firstSector) / sectorsPerBlock;
        if (block > info.highestBlock) break;
        const VoDataIndexRecord* found = nullptr;
        VO_CHECK(nRet, m_zones[zone].table->NextStored(static_cast<uint32_t>(block), &found));
        // Blocks past the highest the zone counts are not stored, as MapSectors has it.
        if (!found || found->blockNumber > info.highestBlock) break;
        const uint64_t start = std::max(first, info.firstSector + uint64_t{found->blockNumber} * sectorsPerBlock);
        if (start <= last) *sector = start;
    } while (false);
    return nRet;
}

// The pieces of `count` sectors from `first`, all served by one zone: one
// per block, a block not stored as a piece of zeros.
Result CVoVolNorAccessor::MapZoneSectors(uint32_t zone, uint64_t first, uint32_t count,
                                         std::vector<VoSectorPiece>* pieces) {
    const uint32_t highestBlock = m_zones[zone].info.highestBlock;
    uint64_t sector = first;
    auto mapBlock = [&](uint64_t block, uint64_t inBlock, uint32_t sectors) -> Result {
        Result r = RC_OK;
        VoSectorPiece piece;
        piece.firstSector = sector;
        piece.sectorCount = sectors;
        piece.zone = zone;
        piece.sectorInBlock = static_cast<uint32_t>(inBlock);
        const VoDataIndexRecord* found = nullptr;
        if (block <= highestBlock) r = FindRecord(zone, static_cast<uint32_t>(block), &found);
        if (found) {
            piece.stored = true;
            piece.record = *found;
        }
        if (Succeeded(r)) pieces->push_back(piece);
        sector += sectors;
        return r;
    };
    return VO_TRACED(ForEachZoneBlock(zone, first, count, mapBlock));
}

Result CVoVolNorAccessor::GetZoneCount(uint32_t* count) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded) VO_FAIL(nRet, RC_FAILED);
        if (!count) VO_FAIL(nRet, RC_INVALID_ARG);
        *count = static_cast<uint32_t>(m_zones.size());
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded) VO_FAIL(nRet, RC_FAILED);
        if (zone >= m_zones.size() || !info || !table) VO_FAIL(nRet, RC_INVALID_ARG);
        *info = m_zones[zone].info;
        *table = m_zones[zone].table.get();
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::TakeZoneTable(uint32_t zone, CDataIndexTable* into) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !m_zonesLoaded) VO_FAIL(nRet, RC_FAILED);
        if (zone >= m_zones.size() || !into) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, into->MoveFrom(*m_zones[zone].table));
        m_cache = BlockCache{};  // its block is no longer this accessor's to read
    } while (false);
    return nRet;
}

Result CVoVolNorAccessor::ReadMap(const VoVolMapDescriptor& descriptor, std::vector<uint8_t>* map) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!map) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, m_user->CheckStoredLengths(descriptor.position, descriptor.plainSize, descriptor.storedSize));
        try {
            map->assign(descriptor.plainSize, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t got = 0;
        VO_CHECK(nRet, m_user->ReadConverted(descriptor.position, map->data(), descriptor.plainSize,
                                             descriptor.storedSize, &got));
        if (got < descriptor.plainSize) VO_FAIL(nRet, RC_BAD_DATA);
        if (VoCrc32(map->data(), descriptor.plainSize) != descriptor.crc) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
