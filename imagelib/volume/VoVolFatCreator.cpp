/*
 * Collects pairs per FAT table in memory and turns them into sorted bucket maps in the image.
 * AddFatTable hands out the index that AddFatEntry takes, and FinishFat has BuildTable sort, lay
 * out and append each map before it writes all descriptors as one item. m_tables and m_descriptors
 * keep the same length and order. Once FinishFat has succeeded, further tables, entries and
 * finishes are refused.
 */
#include "imagelib/volume/VoVolFatCreator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoCrc32.h"

namespace imgmerge {

namespace {

// Pairs in bucket order: low 16 bits of the first value, then its high 16 bits, then the second value.
bool BucketOrder(const std::pair<uint32_t, uint32_t>& a, const std::pair<uint32_t, uint32_t>& b) {
    // The low half decides first: 0x00020001 comes before 0x00010002, since 1 is less than 2.
    const uint32_t aLow = a.first & 0xFFFF, bLow = b.first & 0xFFFF;
    if (aLow != bLow) return aLow < bLow;
    const uint32_t aHigh = a.first >> 16, bHigh = b.first >> 16;
    if (aHigh != bHigh) return aHigh < bHigh;
    return a.second < b.second;
}

}  // namespace

CVoVolFatCreator::~CVoVolFatCreator() = default;

Result CVoVolFatCreator::AddFatTable(const void* summary, uint32_t* tableIndex) {
    Result nRet = RC_OK;
    do {
        if (!m_nor || m_fatFinished || !summary || !tableIndex) VO_FAIL(nRet, RC_FAILED);
        VoVolMapDescriptor descriptor{};
        std::memcpy(descriptor.summary, summary, sizeof(descriptor.summary));
        if (descriptor.summary[0] != kFatSummaryTag) VO_FAIL(nRet, RC_FAILED);
        const uint32_t index = static_cast<uint32_t>(m_tables.size());
        descriptor.number = index;
        try {
            m_tables.emplace_back();
            m_descriptors.push_back(descriptor);
        } catch (const std::bad_alloc&) {
            // When the second append throws, the first is undone, so that both lists stay equally
            // long and the next index fits both.
            if (m_tables.size() > m_descriptors.size()) m_tables.pop_back();
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        *tableIndex = index;
    } while (false);
    return nRet;
}

Result CVoVolFatCreator::AddFatEntry(uint32_t table, uint32_t firstValue, uint32_t secondValue) {
    Result nRet = RC_OK;
    do {
        if (!m_nor || m_fatFinished || table >= m_tables.size()) VO_FAIL(nRet, RC_FAILED);
        try {
            // Pairs may come in any order, and duplicates are kept as separate entries.
            m_tables[table].emplace_back(firstValue, secondValue);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CVoVolFatCreator::BuildTable(uint32_t index) {
    Result nRet = RC_OK;
    do {
        auto& pairs = m_tables[index];
        // The layout below writes pairs in this order, and the accessor's binary search relies on
        // it.
        std::sort(pairs.begin(), pairs.end(), BucketOrder);
        const uint64_t plainSize = uint64_t{kFatBuckets} * 4 + uint64_t{kFatEntrySize} * pairs.size();
        // The descriptor holds sizes in 32 bits, which leaves room for at most 715784191 pairs.
        if (plainSize > 0xFFFFFFFFull) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        std::vector<uint8_t> map;
        try {
            map.assign(plainSize, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // Start index of every bucket: the number of pairs in the buckets before it.
        std::vector<uint32_t> counts(kFatBuckets, 0);
        for (const auto& pair : pairs) ++counts[pair.first & 0xFFFF];
        uint32_t start = 0;
        for (uint32_t b = 0; b < kFatBuckets; ++b) {
            // If buckets 0, 1 and 2 hold 2, 0 and 3 pairs, their starts are 0, 2 and 2, and bucket
            // 3 starts at 5. An empty bucket thus shares its start with the next one.
            StoreLe32(map.data() + 4 * b, start);
            start += counts[b];
        }
        uint8_t* entry = map.data() + uint64_t{kFatBuckets} * 4;
        for (const auto& pair : pairs) {
            // The high half goes in low byte first: 0x00031234 gives 0x03, then 0x00. The low half
            // is not stored, as the bucket implies it.
            entry[0] = static_cast<uint8_t>(pair.first >> 16);
            entry[1] = static_cast<uint8_t>(pair.first >> 24);
            StoreLe32(entry + 2, pair.second);
            entry += kFatEntrySize;
        }
        uint32_t storedSize = 0;
        uint64_t position = 0;
        VO_CHECK(nRet, m_nor->ConvertAndAppend(map.data(), static_cast<uint32_t>(plainSize), &storedSize, &position));
        VoVolMapDescriptor& descriptor = m_descriptors[index];
        descriptor.number = index;
        descriptor.plainSize = static_cast<uint32_t>(plainSize);
        descriptor.storedSize = storedSize;
        descriptor.position = position;
        descriptor.crc = VoCrc32(map.data(), map.size());
        // Replaces whatever count the caller's summary carried; the accessor computes the expected
        // map size from this word.
        descriptor.summary[1] = static_cast<uint32_t>(pairs.size());
    } while (false);
    return nRet;
}

Result CVoVolFatCreator::FinishFat() {
    Result nRet = RC_OK;
    do {
        if (!m_nor) VO_FAIL(nRet, RC_NOT_READY);
        if (m_fatFinished) VO_FAIL(nRet, RC_FAILED);
        // A volume needs at least one table, though a table without pairs is accepted and gives a
        // map of 262144 bytes.
        if (m_tables.empty() || m_descriptors.size() != m_tables.size()) VO_FAIL(nRet, RC_BAD_DATA);
        for (uint32_t i = 0; i < m_tables.size() && Succeeded(nRet); ++i) nRet = VO_TRACED(BuildTable(i));
        // The item is written only when every map has been appended, so it never lists a table
        // without its position.
        if (Failed(nRet)) break;
        uint32_t written = 0;
        VO_CHECK(nRet,
                 m_nor->SetInfo(kItemFatTableMaps, m_descriptors.data(),
                                static_cast<uint32_t>(m_descriptors.size() * sizeof(VoVolMapDescriptor)), &written));
        // Swapping with an empty vector gives back the memory of the pairs and of the outer list,
        // whose capacity clear() would keep.
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>>().swap(m_tables);
        m_fatFinished = true;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
