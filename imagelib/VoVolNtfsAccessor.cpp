/*
 * Serves an NTFS volume by passing block and sector work to an embedded plain accessor and adding
 * lookups in the volume's record map. The map is a bitmap with one bit per record number, followed
 * by one 32-bit value per set bit, in bit order. Init must succeed first; the descriptor and then
 * the map are loaded on first need, checked and kept. A lookup tests the record's bit and counts
 * the set bits before it to find its value, remembering the last count to shorten ascending
 * lookups.
 */
#include "imagelib/VoVolNtfsAccessor.h"

#include <bit>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/LittleEndian.h"
#include "imagelib/VoVolNtfsCreator.h"

namespace imgmerge {

namespace {

// Set bits of the bitmap in [from, to).
uint32_t CountBits(const uint8_t* bitmap, uint32_t from, uint32_t to) {
    uint32_t count = 0;
    // Single bits up to a byte boundary, then whole bytes, then the remaining bits. For [5, 19)
    // that is bits 5 to 7, byte 1 as a whole, and bits 16 to 18.
    while (from < to && from % 8 != 0) {
        count += (bitmap[from / 8] >> (from % 8)) & 1u;
        ++from;
    }
    while (from + 8 <= to) {
        count += static_cast<uint32_t>(std::popcount(bitmap[from / 8]));
        from += 8;
    }
    while (from < to) {
        count += (bitmap[from / 8] >> (from % 8)) & 1u;
        ++from;
    }
    return count;
}

}  // namespace

CVoVolNtfsAccessor::~CVoVolNtfsAccessor() = default;

// A request for the plain interface also gets this object, not the embedded accessor. No reference
// is added here, and a refused id leaves *out untouched.
Result CVoVolNtfsAccessor::QueryInterface(uint32_t interfaceId, void** out) {
    if (!out) return VO_MAKE(RC_FAILED);
    if (interfaceId == kIidVolNorAccessor) {
        *out = static_cast<IVoVolNorAccessor*>(this);
    } else if (interfaceId == kIidVolNtfsAccessor) {
        *out = static_cast<IVoVolNtfsAccessor*>(this);
    } else {
        return VO_MAKE(RC_FAILED);  // probing callers take a refusal as an answer
    }
    return RC_OK;
}

Result CVoVolNtfsAccessor::Init(uint32_t volume, CVoVolDataUser* user, uintptr_t callbackContext,
                                VoImgCallbackFn callback) {
    Result nRet = RC_OK;
    do {
        // A set m_nor is what marks the object as initialised, so a second Init is refused and the
        // first accessor stays in use.
        if (m_nor) VO_FAIL(nRet, RC_FAILED);
        ComPtr<CVoVolNorAccessor> nor(new (std::nothrow) CVoVolNorAccessor());
        if (!nor) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, nor->Init(volume, user, callbackContext, callback));
        // Kept only after its own Init succeeded; a failed attempt leaves m_nor null and the
        // object still uninitialised.
        m_nor = nor;
    } while (false);
    return nRet;
}

// Returns from the method that uses it, so nothing after it in that method would run. The argument
// is pasted behind m_nor-> and must be a plain method call.
#define VO_FORWARD(call)                          \
    do {                                          \
        if (!m_nor) return VO_ERR(RC_NOT_READY);  \
        return VO_TRACED(m_nor->call);            \
    } while (false)

Result CVoVolNtfsAccessor::GetInfo(uint32_t identifier, void* buffer, uint32_t bufferSize, uint32_t* itemSize) {
    if (!m_nor) return VO_ERR(RC_NOT_READY);
    return m_nor->GetInfo(identifier, buffer, bufferSize, itemSize);  // size queries are not traced
}
Result CVoVolNtfsAccessor::GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) {
    if (!m_nor) return VO_ERR(RC_NOT_READY);
    return m_nor->GetBlockZones(zones, count, zoneCount);
}
Result CVoVolNtfsAccessor::GetBlockInfo(uint32_t zone, uint32_t blockNumber, uint32_t* dataCrc,
                                        uint32_t* dataLength) {
    VO_FORWARD(GetBlockInfo(zone, blockNumber, dataCrc, dataLength));
}
Result CVoVolNtfsAccessor::ReadBlock(uint32_t zone, uint32_t blockNumber, void* data, uint32_t dataSize,
                                     void* header, uint32_t headerSize, uint32_t* dataLength,
                                     uint32_t* headerLength) {
    VO_FORWARD(ReadBlock(zone, blockNumber, data, dataSize, header, headerSize, dataLength, headerLength));
}
Result CVoVolNtfsAccessor::GetFirstBlock(uint32_t zone, uint32_t order, uint32_t* blockNumber) {
    if (!m_nor) return VO_ERR(RC_NOT_READY);
    return m_nor->GetFirstBlock(zone, order, blockNumber);
}
Result CVoVolNtfsAccessor::GetNextBlock(uint32_t zone, uint32_t currentBlock, uint32_t* nextBlock) {
    if (!m_nor) return VO_ERR(RC_NOT_READY);
    return m_nor->GetNextBlock(zone, currentBlock, nextBlock);
}
Result CVoVolNtfsAccessor::ReadSectors(uint64_t firstSector, void* buffer, uint32_t sectorCount,
                                       uint32_t* sectorsFound) {
    VO_FORWARD(ReadSectors(firstSector, buffer, sectorCount, sectorsFound));
}
Result CVoVolNtfsAccessor::GetZoneCount(uint32_t* count) { VO_FORWARD(GetZoneCount(count)); }
Result CVoVolNtfsAccessor::GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) {
    VO_FORWARD(GetZoneTable(zone, info, table));
}

// Uses m_nor unchecked, so callers test it first. Only success is remembered; after a failure the
// next call reads the item again.
Result CVoVolNtfsAccessor::LoadDescriptor() {
    Result nRet = RC_OK;
    do {
        if (m_descriptorLoaded) break;
        VoVolMapDescriptor descriptor{};
        if (Failed(m_nor->GetInfo(kItemNtfsRecordMap, &descriptor, sizeof(descriptor), nullptr)))
            VO_FAIL(nRet, RC_BAD_DATA);  // an NTFS volume without its record map
        // Checked on the local copy, so a descriptor with another tag never reaches the member.
        if (descriptor.summary[0] != kNtfsSummaryTag) VO_FAIL(nRet, RC_BAD_DATA);
        m_descriptor = descriptor;
        m_descriptorLoaded = true;
    } while (false);
    return nRet;
}

Result CVoVolNtfsAccessor::GetNtfsInfo(void* summary) {
    Result nRet = RC_OK;
    do {
        if (!m_nor) VO_FAIL(nRet, RC_NOT_READY);
        if (!summary) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, LoadDescriptor());
        // There is no size parameter: the caller's buffer must hold at least kSummarySize bytes.
        std::memcpy(summary, m_descriptor.summary, kSummarySize);
    } while (false);
    return nRet;
}

Result CVoVolNtfsAccessor::LoadMap() {
    Result nRet = RC_OK;
    do {
        if (m_mapLoaded) break;
        VO_CHECK(nRet, LoadDescriptor());
        const uint32_t values = m_descriptor.summary[1];
        // Word 2 of the summary sizes the bitmap and word 1 counts the values. A word 2 of 1000
        // gives 1000 / 8 + 1 = 126 bytes, or 1008 bits.
        const uint64_t bitmapBytes = uint64_t{m_descriptor.summary[2]} / 8 + 1;
        // With 126 bitmap bytes and 50 values the plain size must be 126 + 200 = 326. The sum is
        // done in 64 bits so that it cannot wrap, and a mismatch is refused before the map is
        // read.
        if (m_descriptor.plainSize != bitmapBytes + uint64_t{4} * values) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<uint8_t> map;
        VO_CHECK(nRet, m_nor->ReadMap(m_descriptor, &map));
        // One value per set bit, or a lookup would read past the values.
        if (CountBits(map.data(), 0, static_cast<uint32_t>(bitmapBytes * 8)) != values) VO_FAIL(nRet, RC_BAD_DATA);
        // The members change only after every check has passed, so a failed load leaves them as
        // they were.
        m_map.swap(map);
        m_bitmapBytes = static_cast<uint32_t>(bitmapBytes);
        m_valueCount = values;
        m_haveLast = false;
        m_mapLoaded = true;
    } while (false);
    return nRet;
}

// Counts the set bits below recordNumber, leaving out its own bit. With bits 3, 10 and 12 set,
// record 10 gives 1; record 12 then adds the one set bit in [10, 12) and gives 2. A smaller number
// than the last one is counted from bit 0 again. Each call updates the remembered position, so
// even a lookup writes to the object.
uint32_t CVoVolNtfsAccessor::ValueIndexOf(uint32_t recordNumber) {
    uint32_t before = 0;
    if (m_haveLast && recordNumber >= m_lastRecord) {
        before = m_bitsBeforeLast + CountBits(m_map.data(), m_lastRecord, recordNumber);
    } else {
        before = CountBits(m_map.data(), 0, recordNumber);
    }
    m_haveLast = true;
    m_lastRecord = recordNumber;
    m_bitsBeforeLast = before;
    return before;
}

// A record number beyond the bitmap is an error and leaves both outputs untouched. A clear bit is
// a success with *found 0 and *value unchanged.
Result CVoVolNtfsAccessor::FindNtfsRecord(uint32_t recordNumber, uint32_t* value, uint32_t* found) {
    Result nRet = RC_OK;
    do {
        if (!m_nor) VO_FAIL(nRet, RC_NOT_READY);
        if (!value || !found) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, LoadMap());
        // The limit is the bitmap's full bit count, not word 2 of the summary: with 126 bytes,
        // numbers up to 1007 are accepted. It is computed in 64 bits because the product can
        // exceed 32.
        if (uint64_t{recordNumber} >= uint64_t{m_bitmapBytes} * 8) VO_FAIL(nRet, RC_INVALID_ARG);
        *found = 0;
        if (!((m_map[recordNumber / 8] >> (recordNumber % 8)) & 1u)) break;
        // The bit is set, and LoadMap matched the number of set bits to the number of values, so
        // the index lies within the values. Index 2 behind a 126-byte bitmap is read at offset 126
        // + 8 = 134.
        const uint32_t index = ValueIndexOf(recordNumber);
        *value = LoadLe32(m_map.data() + m_bitmapBytes + uint64_t{index} * 4);
        *found = 1;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
