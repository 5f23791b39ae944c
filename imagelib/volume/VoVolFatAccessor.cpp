/*
 * Answers whether a pair of values is in one of a FAT volume's table maps, loading what it needs
 * on demand. Both public methods call LoadDescriptors, which fetches the descriptor list once;
 * FindFatEntry then has LoadMap read and check the one map it needs before it searches a bucket.
 * m_descriptors and m_maps run in parallel, so one table index serves both.
 */
#include "imagelib/volume/VoVolFatAccessor.h"

#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/volume/VoVolFatCreator.h"

namespace imgmerge {

CVoVolFatAccessor::~CVoVolFatAccessor() = default;

Result CVoVolFatAccessor::LoadDescriptors() {
    Result nRet = RC_OK;
    do {
        if (m_descriptorsLoaded) break;
        uint32_t bytes = 0;
        // Asks for the size only; the result is not looked at because a size of 0 already tells
        // that the item is missing.
        m_nor->GetInfo(kItemFatTableMaps, nullptr, 0, &bytes);
        if (bytes == 0) VO_FAIL(nRet, RC_BAD_DATA);  // a FAT volume without its table maps
        const uint32_t count = bytes / sizeof(VoVolMapDescriptor);
        std::vector<uint8_t> item;
        try {
            item.resize(bytes);
            m_descriptors.resize(count);
            m_maps.resize(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, m_nor->GetInfo(kItemFatTableMaps, item.data(), bytes, nullptr));
        if (count) std::memcpy(m_descriptors.data(), item.data(), uint64_t{count} * sizeof(VoVolMapDescriptor));
        m_descriptorsLoaded = true;
    } while (false);
    if (Failed(nRet) && !m_descriptorsLoaded) {
        // Both lists were resized before the read, so they are emptied together and the next call
        // starts over.
        m_descriptors.clear();
        m_maps.clear();
    }
    return nRet;
}

Result CVoVolFatAccessor::GetFatTables(void* summaries, uint32_t count, uint32_t* tableCount) {
    Result nRet = RC_OK;
    do {
        if (!m_nor) VO_FAIL(nRet, RC_NOT_READY);
        if (!tableCount) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, LoadDescriptors());
        const uint32_t have = static_cast<uint32_t>(m_descriptors.size());
        *tableCount = have;
        // A caller passes 0 to learn the number of tables, then calls again with exactly that
        // number; a larger count is refused too.
        if (count != have) {
            nRet = VO_MAKE(RC_FAILED);  // the size query's answer
            break;
        }
        if (have == 0) break;
        if (!summaries) VO_FAIL(nRet, RC_NO_MEMORY);
        for (uint32_t i = 0; i < have; ++i)
            std::memcpy(static_cast<uint8_t*>(summaries) + uint64_t{i} * kSummarySize, m_descriptors[i].summary,
                        kSummarySize);
    } while (false);
    return nRet;
}

Result CVoVolFatAccessor::LoadMap(uint32_t table) {
    Result nRet = RC_OK;
    do {
        TableMap& map = m_maps[table];
        if (map.loaded) break;
        const VoVolMapDescriptor& descriptor = m_descriptors[table];
        const uint32_t entries = descriptor.summary[1];
        // For 1000 entries this is 262144 + 6000 = 268144 bytes. Because plainSize must match it,
        // the bucket and entry offsets used later follow from the entry count alone.
        const uint64_t expected = uint64_t{kFatBuckets} * 4 + uint64_t{kFatEntrySize} * entries;
        if (descriptor.summary[0] != kFatSummaryTag || descriptor.plainSize != expected) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<uint8_t> bytes;
        VO_CHECK(nRet, m_nor->ReadMap(descriptor, &bytes));
        // Bucket starts must rise and stay inside the entries, or a lookup
        // would search outside the map.
        uint32_t previous = 0;
        for (uint32_t b = 0; b < kFatBuckets && Succeeded(nRet); ++b) {
            const uint32_t start = LoadLe32(bytes.data() + 4 * b);
            // A start equal to the entry count is valid: it belongs to empty buckets at the end.
            if (start < previous || start > entries) nRet = VO_ERR(RC_BAD_DATA);
            previous = start;
        }
        if (Failed(nRet)) break;
        // The map is taken over only after the checks, so a damaged one stays unloaded and fails
        // again on the next lookup.
        map.bytes.swap(bytes);
        map.entries = entries;
        map.loaded = true;
    } while (false);
    return nRet;
}

Result CVoVolFatAccessor::FindFatEntry(uint32_t table, uint32_t firstValue, uint32_t secondValue, uint32_t* found) {
    Result nRet = RC_OK;
    do {
        if (!m_nor) VO_FAIL(nRet, RC_NOT_READY);
        if (!found) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, LoadDescriptors());
        if (table >= m_descriptors.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, LoadMap(table));
        const TableMap& map = m_maps[table];
        const uint8_t* buckets = map.bytes.data();
        const uint8_t* entries = buckets + uint64_t{kFatBuckets} * 4;
        const uint32_t bucket = firstValue & 0xFFFF;
        uint32_t low = LoadLe32(buckets + 4 * bucket);
        // A bucket ends where the next one starts; the last has no successor and ends with the
        // entries.
        uint32_t high = bucket + 1 < kFatBuckets ? LoadLe32(buckets + 4 * (bucket + 1)) : map.entries;
        // For firstValue 0x00031234 and secondValue 7 the bucket is 0x1234 and the key
        // 0x300000007. Comparing such keys gives the order in which the creator sorted the
        // entries.
        const uint64_t key = (uint64_t{firstValue >> 16} << 32) | secondValue;
        *found = 0;
        // The range excludes high, so an empty bucket skips the loop and the answer is 0 with
        // success.
        while (low < high) {
            const uint32_t middle = low + (high - low) / 2;
            const uint8_t* entry = entries + uint64_t{middle} * kFatEntrySize;
            const uint64_t probe = (uint64_t{LoadLe16(entry)} << 32) | LoadLe32(entry + 2);
            if (probe == key) {
                *found = 1;
                break;
            }
            if (probe < key) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
