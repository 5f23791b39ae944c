/*
 * Keeps an array of data index records that is sorted on demand, either by ascending block number
 * for searches or by descending position for walks. m_order and m_sortedCount tell how many
 * records at the front are in which order; Insert may append behind that part, and a later sort
 * takes the appended records in. Lookup, First and Next share one cursor, which holds an index
 * into the array, so whatever reorders or replaces the records must reset it or set it anew. Init,
 * or taking over another table's state, comes before searches, inserts and walks.
 */
#include "imagelib/format/DataIndexTable.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"

namespace imgmerge {

namespace {

bool ByBlockAscending(const VoDataIndexRecord& a, const VoDataIndexRecord& b) { return a.blockNumber < b.blockNumber; }
bool ByPositionDescending(const VoDataIndexRecord& a, const VoDataIndexRecord& b) { return a.position > b.position; }

}  // namespace

Result CDataIndexTable::Init() {
    if (m_initialised) return VO_ERR(RC_FAILED);
    Uninit();
    // Set only after Uninit, which clears the flag along with the records, the order and the
    // cursor.
    m_initialised = true;
    return RC_OK;
}

void CDataIndexTable::Uninit() {
    m_initialised = false;
    m_order = Order::None;
    m_sortedCount = 0;
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    std::vector<VoDataIndexRecord>().swap(m_records);
    ResetCursor();
}

void CDataIndexTable::ResetCursor() {
    m_cursorValid = false;
    m_cursorBlock = 0;
    m_cursorIndex = 0;
    m_cursorOrder = Order::None;
}

Result CDataIndexTable::LoadSorted(const void* records, uint32_t bytes) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        // Zero bytes are valid even with a null pointer and load an empty table; a trailing
        // partial record is refused.
        if (bytes % sizeof(VoDataIndexRecord) != 0 || (bytes != 0 && !records)) VO_FAIL(nRet, RC_INVALID_ARG);
        const size_t count = bytes / sizeof(VoDataIndexRecord);
        // Filled apart from m_records, so that running out of memory leaves the table's present
        // records as they were.
        std::vector<VoDataIndexRecord> loaded;
        try {
            loaded.resize(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        if (count) std::memcpy(loaded.data(), records, bytes);
        VO_CHECK(nRet, TakeSorted(std::move(loaded)));
    } while (false);
    return nRet;
}

// Takes the records over without copying and leaves the caller's vector empty. They must already
// ascend by block number without duplicates, because the binary searches rely on that order and a
// later SortByBlock returns early on it.
Result CDataIndexTable::TakeSorted(std::vector<VoDataIndexRecord>&& records) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        // The sorted count and the cursor index are 32 bits wide, so a larger table could not be
        // addressed.
        if (records.size() > UINT32_MAX) VO_FAIL(nRet, RC_INVALID_ARG);
        m_records.swap(records);
        std::vector<VoDataIndexRecord>().swap(records);
        // Stored indexes are in block number order as they are.
        m_order = Order::ByBlock;
        m_sortedCount = static_cast<uint32_t>(m_records.size());
        ResetCursor();
    } while (false);
    return nRet;
}

// Copies everything but the records, which the caller has put in place first. The cursor can be
// copied because it is an index and not a pointer: it means the same record in the new array.
void CDataIndexTable::TakeStateOf(const CDataIndexTable& source) {
    m_initialised = true;
    m_order = source.m_order;
    m_sortedCount = source.m_sortedCount;
    m_cursorValid = source.m_cursorValid;
    m_cursorBlock = source.m_cursorBlock;
    m_cursorIndex = source.m_cursorIndex;
    m_cursorOrder = source.m_cursorOrder;
}

Result CDataIndexTable::CopyFrom(const CDataIndexTable& source) {
    Result nRet = RC_OK;
    do {
        if (&source == this) break;
        try {
            m_records = source.m_records;
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        TakeStateOf(source);
    } while (false);
    return nRet;
}

// Takes the source's records and drops the ones held here. The source stays initialised but empty,
// without order or cursor; its state has to be copied before it is reset.
Result CDataIndexTable::MoveFrom(CDataIndexTable& source) {
    Result nRet = RC_OK;
    do {
        if (&source == this) break;
        if (!source.m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        m_records.swap(source.m_records);
        std::vector<VoDataIndexRecord>().swap(source.m_records);
        TakeStateOf(source);
        source.m_order = Order::None;
        source.m_sortedCount = 0;
        source.ResetCursor();
    } while (false);
    return nRet;
}

Result CDataIndexTable::SortByBlock() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        // Skips the sort only when no record was appended since the last one. With three sorted
        // records and one appended, the count 3 is below the size 4 and the whole array is sorted
        // again.
        if (m_order == Order::ByBlock && m_sortedCount >= m_records.size()) break;
        std::stable_sort(m_records.begin(), m_records.end(), ByBlockAscending);
        ResetCursor();
        // Equal block numbers are neighbours after the sort, so comparing adjacent records finds
        // every duplicate.
        const auto dup = std::adjacent_find(m_records.begin(), m_records.end(),
                                            [](const VoDataIndexRecord& a, const VoDataIndexRecord& b) {
                                                return a.blockNumber == b.blockNumber;
                                            });
        if (dup != m_records.end()) {
            // Not trusted as an order: the next sort finds the duplicate again.
            m_order = Order::None;
            m_sortedCount = 0;
            VO_FAIL(nRet, RC_DUPLICATE);
        }
        m_order = Order::ByBlock;
        m_sortedCount = static_cast<uint32_t>(m_records.size());
    } while (false);
    return nRet;
}

// Records with the same position keep their relative order, since the sort is stable. Insert
// refuses new records as long as the table is in this order.
Result CDataIndexTable::SortByPositionDesc() {
    if (m_order != Order::ByPositionDesc || m_sortedCount < m_records.size()) {
        std::stable_sort(m_records.begin(), m_records.end(), ByPositionDescending);
        ResetCursor();
        m_order = Order::ByPositionDesc;
        m_sortedCount = static_cast<uint32_t>(m_records.size());
    }
    return RC_OK;
}

// A block that is not stored is no error: the result is RC_OK with a null record. The pointer
// leads into the array, so it must not be used after an insert, a sort or a reload.
Result CDataIndexTable::Lookup(uint32_t blockNumber, const VoDataIndexRecord** record) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!record) VO_FAIL(nRet, RC_INVALID_ARG);
        *record = nullptr;
        // Asking again for the block under the cursor needs no search. A cursor from a walk by
        // position does not qualify, and the table is then sorted back by block, which ends that
        // walk.
        if (m_cursorValid && m_cursorOrder == Order::ByBlock && m_cursorBlock == blockNumber &&
            m_cursorIndex < m_records.size()) {
            *record = &m_records[m_cursorIndex];
            break;
        }
        if (m_order != Order::ByBlock) VO_CHECK(nRet, SortByBlock());
        if (m_records.empty()) break;
        const auto sortedEnd = m_records.begin() + m_sortedCount;
        const auto it =
            std::lower_bound(m_records.begin(), sortedEnd, blockNumber,
                             [](const VoDataIndexRecord& r, uint32_t block) { return r.blockNumber < block; });
        if (it == sortedEnd || it->blockNumber != blockNumber) break;  // not stored
        m_cursorValid = true;
        m_cursorBlock = blockNumber;
        m_cursorIndex = static_cast<uint32_t>(it - m_records.begin());
        m_cursorOrder = Order::ByBlock;
        *record = &*it;
    } while (false);
    return nRet;
}

// Finds the first stored record at or after the given block. With blocks 3, 7 and 12 stored, 7
// gives 7, 8 gives 12, and 13 gives RC_OK with a null record. The cursor is not moved, though a
// sort needed here resets it.
Result CDataIndexTable::NextStored(uint32_t blockNumber, const VoDataIndexRecord** record) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!record) VO_FAIL(nRet, RC_INVALID_ARG);
        *record = nullptr;
        if (m_order != Order::ByBlock || m_sortedCount < m_records.size()) VO_CHECK(nRet, SortByBlock());
        const auto it =
            std::lower_bound(m_records.begin(), m_records.end(), blockNumber,
                             [](const VoDataIndexRecord& r, uint32_t block) { return r.blockNumber < block; });
        if (it != m_records.end()) *record = &*it;
    } while (false);
    return nRet;
}

Result CDataIndexTable::Reserve(uint32_t count) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        try {
            m_records.reserve(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

// Overwrites a record of the sorted part that has the same block number, otherwise appends. With 3
// and 7 sorted, inserting 7 replaces that record in place, while inserting 5 puts it at index 2
// and leaves the sorted count at 2 until the next sort gives 3, 5, 7. Two appended records with
// one block number come to light only in SortByBlock, as RC_DUPLICATE.
Result CDataIndexTable::Insert(const VoDataIndexRecord& record) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (m_order == Order::ByPositionDesc) VO_FAIL(nRet, RC_FAILED);
        if (m_order == Order::ByBlock && m_sortedCount > 0) {
            const auto sortedEnd = m_records.begin() + m_sortedCount;
            const auto it =
                std::lower_bound(m_records.begin(), sortedEnd, record.blockNumber,
                                 [](const VoDataIndexRecord& r, uint32_t block) { return r.blockNumber < block; });
            if (it != sortedEnd && it->blockNumber == record.blockNumber) {
                *it = record;
                break;
            }
        }
        try {
            m_records.push_back(record);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

// Sorts the table for the chosen walk and puts the cursor on the first record. Next then follows
// the array, so the order picked here decides the whole walk.
Result CDataIndexTable::First(uint32_t order, uint32_t* blockNumber) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!blockNumber) VO_FAIL(nRet, RC_INVALID_ARG);
        if (order == kWalkByBlock) {
            VO_CHECK(nRet, SortByBlock());
        } else if (order == kWalkByPositionDesc) {
            VO_CHECK(nRet, SortByPositionDesc());
        } else {
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        if (m_records.empty()) {
            ResetCursor();
            nRet = VO_MAKE(RC_NOT_FOUND);  // an empty zone: the normal end of a walk
            break;
        }
        m_cursorValid = true;
        m_cursorIndex = 0;
        m_cursorBlock = m_records[0].blockNumber;
        m_cursorOrder = m_order;
        *blockNumber = m_cursorBlock;
    } while (false);
    return nRet;
}

Result CDataIndexTable::Next(uint32_t currentBlock, uint32_t* nextBlock) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!nextBlock) VO_FAIL(nRet, RC_INVALID_ARG);
        // The caller must pass the block the cursor stands on. If a walk is at block 5 and a
        // Lookup finds block 9 in between, the cursor moves to 9 and Next(5) fails with RC_FAILED.
        if (!m_cursorValid || m_cursorOrder != m_order || m_cursorBlock != currentBlock ||
            m_cursorIndex >= m_records.size())
            VO_FAIL(nRet, RC_FAILED);
        const uint32_t next = m_cursorIndex + 1;
        // The cursor stays on the last record at the end, so asking again gives the same answer.
        if (next >= m_records.size()) {
            nRet = VO_MAKE(RC_NOT_FOUND);  // past the last record: the normal end of a walk
            break;
        }
        m_cursorIndex = next;
        m_cursorBlock = m_records[next].blockNumber;
        *nextBlock = m_cursorBlock;
    } while (false);
    return nRet;
}

// Gives the whole record for the block number that First, Next or Lookup last settled on, or null
// once a sort or reload has reset the cursor. The pointer has the same short life as the one from
// Lookup.
const VoDataIndexRecord* CDataIndexTable::CursorRecord() const {
    if (!m_cursorValid || m_cursorIndex >= m_records.size()) return nullptr;
    return &m_records[m_cursorIndex];
}

}  // namespace imgmerge
