/*
 * Appends the blocks of one new volume to the image's data stream and keeps, per block zone, an
 * in-memory index of where they landed. A write sends the bytes through the shared m_maker first,
 * then inserts a record with the returned position into the zone's table. Zones are declared one
 * by one or inherited from a source volume, whose indexes are copied at once or taken over at the
 * end. FinishAs sorts and stores the indexes, puts the zone records into m_items and gives the
 * maker the resulting blob, after which the zones are gone. Init must come first: writing,
 * inheriting and finishing fail until it has succeeded.
 */
#include "imagelib/volume/VoVolNorCreator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/volume/VoVolDataMaker.h"

namespace imgmerge {

bool IsValidBlockZoneInfo(const VoBlockZoneInfo& info) {
    // The zero tests stand first because the remainders below divide by these sizes.
    if (info.blockSize == 0 || info.unitSize == 0 || info.sectorSize == 0) return false;
    if (info.sectorSize % 512 != 0 || info.unitSize % 512 != 0) return false;
    if (info.unitSize % info.sectorSize != 0) return false;
    // Whole units per block make the bitmap limit below exact: 65536-byte blocks of 4096-byte
    // units have 16 units, so the header may take (16 + 7) / 8 = 2 bytes. A shorter header, even
    // an empty one, passes.
    if (info.blockSize % info.unitSize != 0) return false;
    // The block header is a bitmap of one bit per unit of a block: no more.
    if (info.headerSize > (info.blockSize / info.unitSize + 7) / 8) return false;
    // Both ends are inclusive, so equal values describe a zone of one sector.
    return info.firstSector <= info.lastSector;
}

CVoVolNorCreator::~CVoVolNorCreator() { Uninit(); }

void CVoVolNorCreator::Uninit() {
    ReleaseZones();
    m_items.Uninit();
    m_join.Release();
    m_takenSource.Reset();
    m_takenTables = nullptr;
    if (m_maker) m_maker->Release();
    m_maker = nullptr;
    m_volume = 0;
    m_finished = false;
    m_initialised = false;
}

// Swapping with a temporary gives back the vector's own storage as well as the tables; clear()
// would keep the capacity.
void CVoVolNorCreator::ReleaseZones() { std::vector<Zone>().swap(m_zones); }

Result CVoVolNorCreator::QueryInterface(uint32_t interfaceId, void** out) {
    if (!out || interfaceId != kIidVolNorCreator) return VO_ERR(RC_FAILED);
    *out = static_cast<IVoVolNorCreator*>(this);
    return RC_OK;
}

Result CVoVolNorCreator::Init(uint32_t volume, CVoVolDataMaker* maker) {
    Result nRet = RC_OK;
    do {
        if (m_initialised || !maker) VO_FAIL(nRet, RC_FAILED);
        // The one step that can fail runs before the reference is taken, so a failed Init leaves
        // no reference on the maker to give back.
        VO_CHECK(nRet, m_items.Init(true));
        maker->AddRef();
        m_maker = maker;
        m_volume = volume;
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::SetInfo(uint32_t identifier, const void* buffer, uint32_t size, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !buffer || size == 0) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_items.Add(identifier, buffer, size));
        if (written) *written = size;
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::AppendZone(const VoBlockZoneInfo& info, const CDataIndexTable* source) {
    Result nRet = RC_OK;
    do {
        try {
            Zone zone{std::make_unique<CDataIndexTable>(), info};
            if (source) {
                VO_CHECK(nRet, zone.table->CopyFrom(*source));
                // CopyFrom can succeed and still leave the table uninitialised, so it is set up
                // here to be ready for later inserts.
                if (!zone.table->IsInitialised()) VO_CHECK(nRet, zone.table->Init());
            } else {
                VO_CHECK(nRet, zone.table->Init());
                // A zone that says how many blocks it will hold (a merge's copy of
                // one) gets its index sized once; never more than the zone can hold.
                const uint64_t sectors = uint64_t{info.lastSector} - info.firstSector + 1;
                // The + 1 leaves room for a partly filled last block. Sectors 0 to 1023 of 512
                // bytes with 65536-byte blocks give 1024 * 512 / 65536 + 1 = 9, so a blockCount of
                // 5000 reserves 9 records. The count is just a sizing hint; BuildZoneRecord
                // replaces it with the real one.
                const uint64_t fits = info.blockSize ? sectors * info.sectorSize / info.blockSize + 1 : 0;
                VO_CHECK(nRet, zone.table->Reserve(static_cast<uint32_t>(std::min<uint64_t>(info.blockCount, fits))));
            }
            m_zones.push_back(std::move(zone));
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_OBJECT);
        }
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::AddBlockZone(const VoBlockZoneInfo* info, uint32_t* zoneIndex) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || m_finished || !info || !zoneIndex) VO_FAIL(nRet, RC_FAILED);
        if (!IsValidBlockZoneInfo(*info)) VO_FAIL(nRet, RC_FAILED);
        // Read before AppendZone raises the count, so it is the new zone's index; the caller's
        // variable is set on success alone.
        const uint32_t index = ZoneCount();
        VO_CHECK(nRet, AppendZone(*info, nullptr));
        *zoneIndex = index;
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::WriteBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* data,
                                    uint32_t dataLength, const void* header, uint32_t headerLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || m_finished || !data || !header) VO_FAIL(nRet, RC_FAILED);
        if (zone >= ZoneCount()) VO_FAIL(nRet, RC_FAILED);
        const VoBlockZoneInfo& info = m_zones[zone].info;
        // Inherited zones do not go through IsValidBlockZoneInfo, so unitSize is tested for zero
        // again before the division. The header must have exactly the zone's header size, because
        // the record keeps only the joined size and not where the unit data begins.
        if (info.unitSize == 0 || dataLength % info.unitSize != 0 || headerLength != info.headerSize)
            VO_FAIL(nRet, RC_FAILED);
        // Added in 64 bits so that the sum cannot wrap: a header of 0x1000 bytes with 0xFFFFF000
        // bytes of data would come out as 0 in 32 bits.
        const uint64_t plainSize = uint64_t{headerLength} + dataLength;
        if (plainSize > 0xFFFFFFFFull) VO_FAIL(nRet, RC_FAILED);
        uint32_t storedSize = 0;
        uint64_t position = 0;
        const uint8_t* plain = static_cast<const uint8_t*>(header);
        if (plain + headerLength == static_cast<const uint8_t*>(data)) {
            // Adjacent in the caller's memory: encoded from there, left unchanged.
            VO_CHECK(nRet, m_maker->ConvertAndAppend(plain, static_cast<uint32_t>(plainSize), &storedSize, &position));
        } else {
            // Joined in our own buffer, which the encoding may overwrite.
            if (!m_join.Reserve(plainSize + 32)) VO_FAIL(nRet, RC_NO_MEMORY);
            if (headerLength) std::memcpy(m_join.Data(), header, headerLength);
            std::memcpy(m_join.Data() + headerLength, data, dataLength);
            VO_CHECK(nRet, m_maker->ConvertScratchAndAppend(m_join.Data(), static_cast<uint32_t>(plainSize),
                                                            &storedSize, &position));
        }
        // The position is known only once the bytes are appended, so the record follows the data.
        // A failed append leaves the index as it was.
        const VoDataIndexRecord record{blockNumber, static_cast<uint32_t>(plainSize), storedSize, dataCrc, position};
        VO_CHECK(nRet, m_zones[zone].table->Insert(record));
    } while (false);
    return nRet;
}

// Nothing is decoded here: plainSize and dataCrc go into the record as passed, so they must
// describe the block that `stored` decodes to.
Result CVoVolNorCreator::WriteStoredBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* stored,
                                          uint32_t plainSize, uint32_t storedSize) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!stored || zone >= ZoneCount()) VO_FAIL(nRet, RC_BAD_CONVERTER);
        uint64_t position = 0;
        VO_CHECK(nRet, m_maker->AppendStored(stored, storedSize, &position));
        const VoDataIndexRecord record{blockNumber, plainSize, storedSize, dataCrc, position};
        VO_CHECK(nRet, m_zones[zone].table->Insert(record));
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::InheritBlockZones(IVoVolNorAccessor* source) { return VO_TRACED(InheritZones(source, false)); }

Result CVoVolNorCreator::InheritBlockZonesTakenAtFinish(IVoVolNorAccessor* source) {
    return VO_TRACED(InheritZones(source, true));
}

Result CVoVolNorCreator::InheritZones(IVoVolNorAccessor* source, bool takeAtFinish) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!source) VO_FAIL(nRet, RC_NO_OBJECT);
        // Inheriting into an empty list gives zone i here the same index as in the source, which
        // TakeSourceZone relies on when it asks the source for its table. Zones added afterwards
        // get higher indexes.
        if (!m_zones.empty()) VO_FAIL(nRet, RC_BAD_DATA);
        // The NTFS and FAT accessors answer with themselves and reach the
        // zones through their embedded plain accessor.
        void* answered = nullptr;
        if (Failed(source->QueryInterface(kIidVolNtfsAccessor, &answered)) &&
            Failed(source->QueryInterface(kIidVolFatAccessor, &answered)) &&
            Failed(source->QueryInterface(kIidVolNorAccessor, &answered)))
            VO_FAIL(nRet, RC_BAD_DATA);
        // A void pointer carries no type, so this cast is right only because the accessors answer
        // with their IVoVolNorAccessor base. The zone tables are a separate base class, which
        // takes a dynamic_cast to reach and gives null if the object lacks it.
        auto* volume = static_cast<IVoVolNorAccessor*>(answered);
        auto* tables = dynamic_cast<IVoVolZoneTableSource*>(volume);
        if (!tables) VO_FAIL(nRet, RC_BAD_DATA);
        uint32_t zoneCount = 0;
        // The size query fails by design (code 1) once it has reported the count.
        nRet = volume->GetBlockZones(nullptr, 0, &zoneCount);
        // A source with 3 zones fails with a count of 3 and goes on; a failure that left the count
        // at 0 is a real one. An empty source succeeds with 0 and is refused below.
        if (Failed(nRet) && zoneCount == 0) VO_CHECK(nRet, nRet);
        nRet = RC_OK;
        if (zoneCount == 0) VO_FAIL(nRet, RC_BAD_DATA);
        for (uint32_t i = 0; i < zoneCount && Succeeded(nRet); ++i) {
            VoBlockZoneInfo info{};
            const CDataIndexTable* table = nullptr;
            nRet = tables->GetZoneTable(i, &info, &table);
            if (Failed(nRet)) {
                VO_TRACE_RET(nRet);
                break;
            }
            if (!table) {
                nRet = VO_ERR(RC_NO_OBJECT);
                break;
            }
            // With takeAtFinish the source's table is still fetched and checked for null, but the
            // new zone starts empty and is marked for BuildZoneRecord to complete.
            nRet = VO_TRACED(AppendZone(info, takeAtFinish ? nullptr : table));
            if (Succeeded(nRet)) m_zones.back().takesSource = takeAtFinish;
        }
        // Inheriting is all or nothing: dropping the zones copied so far leaves the list empty, as
        // the check at the top demands of another attempt.
        if (Failed(nRet)) {
            ReleaseZones();
            break;
        }
        if (takeAtFinish) {
            // This reference keeps the source alive until FinishAs or Uninit lets it go.
            // m_takenTables is a plain pointer into the same object, so the two are set and
            // cleared together.
            volume->AddRef();
            m_takenSource.Reset(volume);
            m_takenTables = tables;
        }
    } while (false);
    return nRet;
}

// The bytes belong to no zone and nothing is recorded here, so the caller must keep the stored
// length and position to find them again.
Result CVoVolNorCreator::ConvertAndAppend(const void* buffer, uint32_t length, uint32_t* storedLength,
                                          uint64_t* position) {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    return VO_TRACED(m_maker->ConvertAndAppend(buffer, length, storedLength, position));
}

Result CVoVolNorCreator::TakeSourceZone(uint32_t index, Zone& zone) {
    Result nRet = RC_OK;
    do {
        if (!m_takenTables) VO_FAIL(nRet, RC_NOT_READY);
        std::unique_ptr<CDataIndexTable> merged(new (std::nothrow) CDataIndexTable());
        if (!merged) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, m_takenTables->TakeZoneTable(index, merged.get()));
        // In the order they were written, onto the source's records: what a
        // copy of them that took every write would hold.
        const VoDataIndexRecord* written = zone.table->Records();
        for (uint32_t i = 0; i < zone.table->Count() && Succeeded(nRet); ++i)
            nRet = VO_TRACED(merged->Insert(written[i]));
        if (Failed(nRet)) break;
        // `written` points into the old table, which this move destroys, so it has to wait until
        // the loop is done. With the flag cleared, a repeated build does not ask the source for
        // the index a second time.
        zone.table = std::move(merged);
        zone.takesSource = false;
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::BuildZoneRecord(uint32_t index, Zone& zone, VoBlockZoneRecord* record) {
    Result nRet = RC_OK;
    do {
        // The takeover comes before the sort because it needs the written records in their
        // original order and brings in the source's records, which must be sorted too.
        if (zone.takesSource) VO_CHECK(nRet, TakeSourceZone(index, zone));
        VO_CHECK(nRet, zone.table->SortByBlock());
        *record = VoBlockZoneRecord{};
        record->zoneNumber = index;
        record->info = zone.info;
        const uint32_t count = zone.table->Count();
        if (count == 0) {
            record->info.blockCount = 0;
            record->info.highestBlock = 0;
            break;  // no stored block: no data index either
        }
        const uint64_t bytes = uint64_t{count} * sizeof(VoDataIndexRecord);
        if (bytes > 0xFFFFFFFFull) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        const VoDataIndexRecord* records = zone.table->Records();
        uint32_t storedSize = 0;
        uint64_t position = 0;
        VO_CHECK(nRet, m_maker->ConvertAndAppend(records, static_cast<uint32_t>(bytes), &storedSize, &position));
        record->indexPlainSize = static_cast<uint32_t>(bytes);
        record->indexStoredSize = storedSize;
        record->indexPosition = position;
        // The CRC covers the plain records, as does highestBlock below. Both may be read after the
        // append because ConvertAndAppend leaves its input unchanged; ConvertScratchAndAppend may
        // overwrite it.
        record->indexCrc = VoCrc32(records, bytes);
        record->info.blockCount = count;
        // The records are sorted by block, so the last one has the highest number: blocks 12, 3
        // and 7 give a blockCount of 3 and a highestBlock of 12.
        record->info.highestBlock = records[count - 1].blockNumber;
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::FinishAs(uint32_t version) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || m_finished) VO_FAIL(nRet, RC_FAILED);
        // This path succeeds without calling SetVolExt and leaves m_finished false.
        if (m_zones.empty()) break;  // nothing to describe: no volume data ext
        std::vector<VoBlockZoneRecord> records;
        try {
            records.resize(m_zones.size());
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // The indexes are stored first because the zone records need their positions, sizes and
        // CRCs.
        for (uint32_t i = 0; i < ZoneCount() && Succeeded(nRet); ++i)
            nRet = VO_TRACED(BuildZoneRecord(i, m_zones[i], &records[i]));
        if (Failed(nRet)) break;
        uint32_t written = 0;
        // The zone records become an ordinary item, so this has to precede BuildBlob, which packs
        // what m_items holds.
        VO_CHECK(nRet, SetInfo(kItemBlockZones, records.data(),
                               static_cast<uint32_t>(records.size() * sizeof(VoBlockZoneRecord)), &written));
        std::vector<uint8_t> blob;
        VO_CHECK(nRet, CVoItemSet::BuildBlob(kMagicVolDataExt, version, m_items, blob));
        VO_CHECK(nRet, m_maker->SetVolExt(m_volume, blob.data(), static_cast<uint32_t>(blob.size())));
        // Released only once the maker has accepted the blob; an earlier failure keeps the zones.
        // From here on, m_finished turns away new zones, plain blocks and a second finish.
        ReleaseZones();
        m_takenSource.Reset();
        m_takenTables = nullptr;
        m_finished = true;
    } while (false);
    return nRet;
}

Result CVoVolNorCreator::Finish() { return VO_TRACED(FinishAs(kVolDataExtVersionNor)); }

}  // namespace imgmerge
