/*
 * Collects record numbers and values in memory, then appends them as one map and stores its
 * descriptor. SetNtfsInfo must come first, then AddNtfsRecord for the records, then FinishNtfs;
 * once that succeeds, all three calls are refused. The number of set bits always has to equal the
 * number of values, because readers find a value by counting bits.
 */
#include "imagelib/volume/VoVolNtfsCreator.h"

#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"

namespace imgmerge {

CVoVolNtfsCreator::~CVoVolNtfsCreator() = default;

Result CVoVolNtfsCreator::SetNtfsInfo(const void* summary) {
    Result nRet = RC_OK;
    do {
        if (!m_nor || m_ntfsFinished || !summary) VO_FAIL(nRet, RC_FAILED);
        VoVolMapDescriptor descriptor{};
        // Only the summary comes from the caller; FinishNtfs fills in the other fields and
        // overwrites summary[1].
        std::memcpy(descriptor.summary, summary, sizeof(descriptor.summary));
        if (descriptor.summary[0] != kNtfsSummaryTag) VO_FAIL(nRet, RC_FAILED);
        try {
            // Zeroes the whole bitmap, so a repeated call before FinishNtfs starts an empty map.
            m_bitmap.assign(descriptor.summary[2] / 8 + 1, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        m_descriptor = descriptor;
        m_values.clear();
        m_lastRecord = 0;
        m_infoSet = true;
    } while (false);
    return nRet;
}

Result CVoVolNtfsCreator::AddNtfsRecord(uint32_t recordNumber, uint32_t value) {
    Result nRet = RC_OK;
    do {
        if (!m_nor || m_ntfsFinished || !m_infoSet) VO_FAIL(nRet, RC_FAILED);
        if (recordNumber >= m_descriptor.summary[2]) VO_FAIL(nRet, RC_FAILED);
        // Ascending and each record once: the values follow the bits in order.
        if (!m_values.empty() && recordNumber <= m_lastRecord) VO_FAIL(nRet, RC_FAILED);
        // The value goes in before its bit is set: if push_back runs out of memory, bitmap and
        // m_lastRecord are unchanged and still match the values.
        try {
            m_values.push_back(value);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        m_bitmap[recordNumber / 8] |= static_cast<uint8_t>(1u << (recordNumber % 8));
        m_lastRecord = recordNumber;
    } while (false);
    return nRet;
}

Result CVoVolNtfsCreator::FinishNtfs() {
    Result nRet = RC_OK;
    do {
        if (!m_nor || m_ntfsFinished || !m_infoSet) VO_FAIL(nRet, RC_FAILED);
        if (m_values.empty()) VO_FAIL(nRet, RC_BAD_DATA);
        // With 16 records covered and 2 values this is 3 + 4 * 2 = 11 bytes. The descriptor holds
        // the size in 32 bits, hence the limit below.
        const uint64_t plainSize = m_bitmap.size() + uint64_t{4} * m_values.size();
        if (plainSize > 0xFFFFFFFFull) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        std::vector<uint8_t> map;
        try {
            map.resize(plainSize);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        std::memcpy(map.data(), m_bitmap.data(), m_bitmap.size());
        std::memcpy(map.data() + m_bitmap.size(), m_values.data(), 4 * m_values.size());
        uint32_t storedSize = 0;
        uint64_t position = 0;
        VO_CHECK(nRet, m_nor->ConvertAndAppend(map.data(), static_cast<uint32_t>(plainSize), &storedSize, &position));
        m_descriptor.number = 0;
        m_descriptor.plainSize = static_cast<uint32_t>(plainSize);
        m_descriptor.storedSize = storedSize;
        m_descriptor.position = position;
        // The CRC covers the plainSize bytes of the map buffer, while storedSize and position come
        // from the append.
        m_descriptor.crc = VoCrc32(map.data(), map.size());
        // The real count replaces whatever the caller's summary held; the accessor compares it
        // with the set bits.
        m_descriptor.summary[1] = static_cast<uint32_t>(m_values.size());
        uint32_t written = 0;
        VO_CHECK(nRet, m_nor->SetInfo(kItemNtfsRecordMap, &m_descriptor, sizeof(m_descriptor), &written));
        // Reached only when both the append and SetInfo succeeded.
        m_ntfsFinished = true;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
