/*
 * Keeps one check result per distinct stored block, so that blocks shared between versions need
 * decoding only once. It is built first: each version's blocks that the memo lacks are listed,
 * then merged into sorted segments keyed by the upper half of the stream position. Sealing then
 * numbers the blocks in stream order and allocates one result slot for each number. After that,
 * lookups turn a block into its number by binary search, and results are read and written
 * atomically without a lock. Listings share m_growing, while a merge holds it alone.
 */
#include "tools/imgmerge/engine/StoredBlockMemo.h"

#include <algorithm>
#include <limits>
#include <new>

#include "frame/Trace.h"

namespace imgmerge::host {

// An entry stays this small because the upper half of the position is the segment's key, and the
// header, unit and plain sizes are replaced by one shape number.
static_assert(sizeof(CStoredBlockMemo::Entry) == 16, "a stored block takes 16 bytes in the memo");

// Equal size triples get the same number, so comparing shape numbers in entries is as good as
// comparing the three sizes. The number is the index into m_shapes, which Block uses to get the
// sizes back. With numberNew false, an unknown triple gives false and nothing is added.
bool CStoredBlockMemo::ShapeOf(const VoStoredBlock& block, bool numberNew, uint32_t* shape) {
    const Shape key{block.headerSize, block.unitSize, block.plainSize};
    std::unique_lock<std::mutex> guard(m_shaping, std::defer_lock);
    if (numberNew) guard.lock();  // once sealed, no shape is numbered: readers need no lock
    const auto it = m_shapeNumbers.find(key);
    if (it != m_shapeNumbers.end()) {
        *shape = it->second;
        return true;
    }
    // While building, false here means the 32-bit numbers have run out, which the callers report
    // as RC_NO_MEMORY.
    if (!numberNew || m_shapes.size() == std::numeric_limits<uint32_t>::max()) return false;
    *shape = static_cast<uint32_t>(m_shapes.size());
    m_shapes.push_back(key);
    m_shapeNumbers.emplace(key, *shape);
    return true;
}

// Keeps only the lower half of the position: for 0x500000010 the entry holds 0x10, and the caller
// has to file it under segment 5.
bool CStoredBlockMemo::EntryOf(const VoStoredBlock& block, bool numberNew, Entry* entry) {
    *entry = {static_cast<uint32_t>(block.position), block.storedSize, block.dataCrc, 0};
    return ShapeOf(block, numberNew, &entry->shape);
}

// The caller must hold m_growing, at least shared, while building goes on, since a merge can move
// the entries being searched. The search relies on segments being sorted.
bool CStoredBlockMemo::Holds(uint32_t high, const Entry& entry) const {
    const auto it = m_segments.find(high);
    return it != m_segments.end() && std::binary_search(it->second.begin(), it->second.end(), entry);
}

// Fills *blocks with the blocks of one version that the memo did not hold at the time, sorted and
// without duplicates. Another version may be added between this call and the matching Add, so Add
// tests again for blocks already there.
Result CStoredBlockMemo::BlocksOfVersion(CImageSetView& view, List* blocks) {
    Result nRet = RC_OK;
    try {
        do {
            blocks->clear();
            // Several versions can be listed at once under the shared lock, which only keeps
            // m_segments still. New shapes are numbered under ShapeOf's own mutex.
            std::shared_lock<std::shared_mutex> guard(m_growing);
            // A volume whose zones cannot be read adds nothing: its check reports it.
            nRet = view.ForEachZoneTable(
                [&](uint32_t, IVoVolNorAccessor*, uint32_t, const VoBlockZoneInfo& info, const CDataIndexTable& table) {
                    const VoDataIndexRecord* records = table.Records();
                    // The first version lists every block: its segments grown once per zone, not doubled record
                    // by record.
                    if (m_segments.empty()) {
                        std::map<uint32_t, uint64_t> counts;
                        for (uint64_t i = 0; i < table.Count(); ++i) ++counts[uint32_t(records[i].position >> 32)];
                        for (const auto& [high, count] : counts)
                            (*blocks)[high].reserve((*blocks)[high].size() + count);
                    }
                    // Most blocks of a zone share the plain size and the segment of the one before.
                    VoStoredBlock shaped{0, 0, 0, 0, info.headerSize, info.unitSize};
                    Entry entry;
                    bool haveShape = false;
                    uint32_t high = 0;
                    Segment* segment = nullptr;
                    Result zone = RC_OK;
                    for (uint64_t i = 0; i < table.Count() && Succeeded(zone); ++i) {
                        const VoDataIndexRecord& r = records[i];
                        // EntryOf costs a lock and a map lookup, so it runs only when the plain
                        // size changes; the other fields it sets are overwritten below for each
                        // record. haveShape forces the first call, as a first plain size of 0
                        // would otherwise look unchanged.
                        if (!haveShape || r.plainSize != shaped.plainSize) {
                            shaped.plainSize = r.plainSize;
                            haveShape = EntryOf(shaped, true, &entry);
                            if (!haveShape) {
                                zone = VO_ERR(RC_NO_MEMORY);  // every shape number taken
                                break;
                            }
                        }
                        // The null test forces the first lookup, because 0 is also a real segment
                        // key. The pointer stays good when further segments are inserted, as map
                        // nodes do not move.
                        if (!segment || uint32_t(r.position >> 32) != high) {
                            high = uint32_t(r.position >> 32);
                            segment = &(*blocks)[high];
                        }
                        entry.positionLow = static_cast<uint32_t>(r.position);
                        entry.storedSize = r.storedSize;
                        entry.dataCrc = r.dataCrc;
                        if (!Holds(high, entry)) segment->push_back(entry);
                    }
                    return zone;
                },
                [](uint32_t, Result) {});
            if (Failed(nRet)) break;
            // Sorting waits until all zones are in, since a segment can receive blocks from more
            // than one zone. A segment may also be empty: it is created before Holds has decided
            // whether any of its blocks is new.
            for (auto it = blocks->begin(); it != blocks->end();) {
                Segment& segment = it->second;
                std::sort(segment.begin(), segment.end());
                segment.erase(std::unique(segment.begin(), segment.end()), segment.end());
                segment.shrink_to_fit();
                it = segment.empty() ? blocks->erase(it) : std::next(it);
            }
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

// Moves the listed blocks into the memo and empties the list. The segments must arrive sorted and
// free of duplicates: one whose key is new is taken over as it stands, and later searches depend
// on its order.
Result CStoredBlockMemo::Add(List* blocks) {
    Result nRet = RC_OK;
    try {
        do {
            // m_results is set only by Seal, so it doubles as the sign of a sealed memo. Adding
            // after that would shift the block numbers that the spans and result slots are based
            // on.
            if (m_results) VO_FAIL(nRet, RC_FAILED);  // sealed already
            std::unique_lock<std::shared_mutex> guard(m_growing);
            while (!blocks->empty()) {
                auto node = blocks->extract(blocks->begin());
                Segment& listed = node.mapped();
                const auto it = m_segments.find(node.key());
                if (it == m_segments.end()) {
                    m_count += listed.size();
                    m_segments.insert(std::move(node));  // a segment the memo lacks: taken over, not copied
                    continue;
                }
                Segment& into = it->second;
                // A list made while another version's went in may name blocks that
                // one added: only the others are merged in.
                listed.erase(std::remove_if(listed.begin(), listed.end(),
                                            [&into](const Entry& e) {
                                                return std::binary_search(into.begin(), into.end(), e);
                                            }),
                             listed.end());
                // The version's segment goes before the memo's grows: the two never stand beside each other.
                const Segment fresh(listed.begin(), listed.end());
                // Frees the listed segment. The reference listed points into this node and must
                // not be used from here on; fresh holds the copy that is still needed.
                node = {};
                if (fresh.empty()) continue;
                const auto middle = static_cast<std::ptrdiff_t>(into.size());
                into.reserve(into.size() + fresh.size());
                into.insert(into.end(), fresh.begin(), fresh.end());
                // Both halves are sorted, so merging is enough: 2 5 9 with 3 7 appended is 2 5 9 3
                // 7, and a merge at middle 3 gives 2 3 5 7 9. No duplicates arise, because entries
                // already held were removed above.
                std::inplace_merge(into.begin(), into.begin() + middle, into.end());
                m_count += fresh.size();
            }
            *blocks = {};
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

// Groups loose blocks by the upper half of their position and brings each group into the sorted,
// duplicate-free form the other Add requires. The caller's vector is emptied once the blocks are
// converted, before the merge.
Result CStoredBlockMemo::Add(std::vector<VoStoredBlock>* blocks) {
    Result nRet = RC_OK;
    try {
        do {
            List list;
            for (size_t i = 0; i < blocks->size() && Succeeded(nRet); ++i) {
                const VoStoredBlock& block = (*blocks)[i];
                Entry entry;
                if (!EntryOf(block, true, &entry)) nRet = VO_ERR(RC_NO_MEMORY);  // every shape number taken
                list[uint32_t(block.position >> 32)].push_back(entry);
            }
            VO_CHECK(nRet, nRet);
            *blocks = {};
            for (auto& [high, segment] : list) {
                std::sort(segment.begin(), segment.end());
                segment.erase(std::unique(segment.begin(), segment.end()), segment.end());
            }
            VO_CHECK(nRet, Add(&list));
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

// Takes no lock, so it must run after the last listing and merge have ended. The spans keep
// pointers into m_segments, which therefore has to stay unchanged afterwards.
Result CStoredBlockMemo::Seal() {
    Result nRet = RC_OK;
    try {
        do {
            m_spans.clear();
            m_spans.reserve(m_segments.size());
            uint64_t first = 0;
            for (auto& [high, segment] : m_segments) {
                segment.shrink_to_fit();
                // first is the number of blocks in the segments before this one: with segments of
                // 3 and 2 blocks the spans start at 0 and 3, and block 4 is the second entry of
                // the second segment.
                m_spans.push_back({high, first, &segment});
                first += segment.size();
            }
            m_results.reset(new (std::nothrow) std::atomic<Result>[m_count]);
            if (!m_results) VO_FAIL(nRet, RC_NO_MEMORY);
            // kUnknown marks a slot without a result; Keep, Look and FailedCount all test for it.
            for (uint64_t i = 0; i < m_count; ++i) m_results[i].store(kUnknown, std::memory_order_relaxed);
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

// Gives the span of the segment high or, when there is none, the next higher one, so callers that
// need an exact match must compare the key themselves.
std::vector<CStoredBlockMemo::Span>::const_iterator CStoredBlockMemo::SpanAtOrAfter(uint32_t high) const {
    return std::lower_bound(m_spans.begin(), m_spans.end(), high,
                            [](const Span& span, uint32_t h) { return span.high < h; });
}

// The inverse of Find, for an index below m_count. upper_bound gives the first span that starts
// after the index, so the one before it holds the block: with spans starting at 0 and 3, index 4
// is entry 1 of the second span.
VoStoredBlock CStoredBlockMemo::Block(uint64_t index) const {
    const auto span = std::prev(
        std::upper_bound(m_spans.begin(), m_spans.end(), index, [](uint64_t i, const Span& s) { return i < s.first; }));
    const Entry& entry = (*span->entries)[index - span->first];
    const auto& [headerSize, unitSize, plainSize] = m_shapes[entry.shape];
    return {uint64_t{span->high} << 32 | entry.positionLow,
            entry.storedSize,
            plainSize,
            entry.dataCrc,
            headerSize,
            unitSize};
}

// Number of the first block at or after a position, or m_count when none follows. If the position
// has no segment of its own, the next segment's first block is the answer.
uint64_t CStoredBlockMemo::IndexAtPosition(uint64_t position) const {
    const uint32_t high = uint32_t(position >> 32);
    const auto span = SpanAtOrAfter(high);
    if (span == m_spans.end()) return m_count;
    if (span->high != high) return span->first;
    const Segment& entries = *span->entries;
    const auto it = std::lower_bound(entries.begin(), entries.end(), uint32_t(position),
                                     [](const Entry& e, uint32_t low) { return e.positionLow < low; });
    // Past the last entry of the segment this equals the first number of the next span, or m_count
    // after the last span, so no special case is needed.
    return span->first + static_cast<uint64_t>(it - entries.begin());
}

// Returns m_count for "not held", which is also the answer before Seal. Stored size, CRC and shape
// must match as well as the position, so a record that differs in any of them does not get another
// block's result.
uint64_t CStoredBlockMemo::Find(const VoStoredBlock& block) {
    Entry entry;
    // A shape the building never numbered belongs to no block the memo holds.
    if (!m_results || !EntryOf(block, false, &entry)) return m_count;
    const auto span = SpanAtOrAfter(uint32_t(block.position >> 32));
    if (span == m_spans.end() || span->high != uint32_t(block.position >> 32)) return m_count;
    const Segment& entries = *span->entries;
    const auto it = std::lower_bound(entries.begin(), entries.end(), entry);
    return it != entries.end() && *it == entry ? span->first + static_cast<uint64_t>(it - entries.begin()) : m_count;
}

void CStoredBlockMemo::Keep(uint64_t index, Result result) {
    // The first result stays: a block is decoded once, and what that found holds.
    Result unknown = kUnknown;
    // Succeeds only while the slot is still kUnknown, so when two threads record the same block
    // the later one changes nothing. index must be below m_count, as it is not checked here.
    m_results[index].compare_exchange_strong(unknown, result, std::memory_order_acq_rel);
}

uint64_t CStoredBlockMemo::FailedCount() const {
    uint64_t failed = 0;
    for (uint64_t i = 0; i < m_count; ++i) {
        const Result value = m_results[i].load(std::memory_order_acquire);
        // Blocks without a result are left out first, so that kUnknown is not itself judged as a
        // success or a failure.
        if (value != kUnknown && Failed(value)) ++failed;
    }
    return failed;
}

IVoBlockCheckMemo::Answer CStoredBlockMemo::Look(const VoStoredBlock& block, Result* result) {
    const uint64_t index = Find(block);
    if (index == m_count) return Answer::Decode;  // a record the building did not see
    const Result value = m_results[index].load(std::memory_order_acquire);
    if (value != kUnknown) {
        *result = value;
        return Answer::Known;
    }
    // A held block without a result is decoded or skipped as m_decodeUnknown says; a block the
    // memo does not hold was already answered with Decode above, whatever that flag is.
    return m_decodeUnknown ? Answer::Decode : Answer::Skip;
}

void CStoredBlockMemo::Record(const VoStoredBlock& block, Result result) {
    const uint64_t index = Find(block);
    // A result for a block the memo does not hold is dropped, so such a block gets Decode again
    // the next time it is looked up.
    if (index < m_count) Keep(index, result);
}

}  // namespace imgmerge::host
