/*
 * Looks up records in an NTFS volume's record map, where a record's value sits at the index given
 * by the number of set bits before its own bit. FindNtfsRecord goes through LoadMap, which goes
 * through LoadDescriptor; each keeps its result in members once its checks pass, so later lookups
 * work from memory. GetNtfsInfo needs the descriptor alone and leaves the map unread. ValueIndexOf
 * keeps its last count in the object, so a lookup changes state.
 */
#include "imagelib/volume/VoVolNtfsAccessor.h"

#include <bit>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/volume/VoVolNtfsCreator.h"

namespace imgmerge {

namespace {

// Set bits of the bitmap in [from, to).
uint32_t CountBits(const uint8_t* bitmap, uint32_t from, uint32_t to) {
    // Single bits up to a byte boundary, whole bytes by popcount, then the rest singly: [3, 21)
    // takes bits 3..7, byte 1, then bits 16..20.
    uint32_t count = 0;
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

Result CVoVolNtfsAccessor::LoadDescriptor() {
    Result nRet = RC_OK;
    do {
        if (m_descriptorLoaded) break;
        // Filled locally, so a failed read or a wrong tag leaves the members as they were and the
        // next call tries again.
        VoVolMapDescriptor descriptor{};
        if (Failed(m_nor->GetInfo(kItemNtfsRecordMap, &descriptor, sizeof(descriptor), nullptr)))
            VO_FAIL(nRet, RC_BAD_DATA);  // an NTFS volume without its record map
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
        // Same size rule as the creator: 16 records covered give 16 / 8 + 1 = 3 bytes. The sums
        // are 64-bit so that a huge value count cannot wrap and match plainSize.
        const uint64_t bitmapBytes = uint64_t{m_descriptor.summary[2]} / 8 + 1;
        if (m_descriptor.plainSize != bitmapBytes + uint64_t{4} * values) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<uint8_t> map;
        VO_CHECK(nRet, m_nor->ReadMap(m_descriptor, &map));
        // One value per set bit, or a lookup would read past the values.
        if (CountBits(map.data(), 0, static_cast<uint32_t>(bitmapBytes * 8)) != values) VO_FAIL(nRet, RC_BAD_DATA);
        // The members change only after every check has passed.
        m_map.swap(map);
        m_bitmapBytes = static_cast<uint32_t>(bitmapBytes);
        m_valueCount = values;
        m_haveLast = false;
        m_mapLoaded = true;
    } while (false);
    return nRet;
}

uint32_t CVoVolNtfsAccessor::ValueIndexOf(uint32_t recordNumber) {
    uint32_t before = 0;
    // The stored count leaves out the bit of m_lastRecord itself, so counting resumes at that bit.
    // With 3 bits before record 10, a lookup of 20 adds the bits in 10..19 to 3; a smaller number
    // starts again from 0.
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

Result CVoVolNtfsAccessor::FindNtfsRecord(uint32_t recordNumber, uint32_t* value, uint32_t* found) {
    Result nRet = RC_OK;
    do {
        if (!m_nor) VO_FAIL(nRet, RC_NOT_READY);
        if (!value || !found) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, LoadMap());
        // The limit is the bitmap's size in bits, not summary[2]: with 16 records covered, 16..23
        // still pass.
        if (uint64_t{recordNumber} >= uint64_t{m_bitmapBytes} * 8) VO_FAIL(nRet, RC_INVALID_ARG);
        *found = 0;
        // A clear bit is a success, and *value stays untouched.
        if (!((m_map[recordNumber / 8] >> (recordNumber % 8)) & 1u)) break;
        const uint32_t index = ValueIndexOf(recordNumber);
        *value = LoadLe32(m_map.data() + m_bitmapBytes + uint64_t{index} * 4);
        *found = 1;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
