// One zone's data index in memory: the data index records of its stored
// blocks, with the sort state and the cursor that make lookups and walks cheap.
//
// The table is either in no order, in ascending block number order (covering
// the first SortedCount() records; records appended since the last sort are
// not searched), or in descending stream position order.  A data index loaded
// from an image is already in block number order and is never re-sorted by
// loading.  Sorting by block number checks that every block number occurs
// once (code 0x027 otherwise).
//
// The cursor remembers the last block a lookup found or a walk returned,
// its position and the order it belongs to; a repeated lookup of the same
// block and each step of a walk cost O(1).  Walks and lookups share the one
// cursor, so a lookup of another block in the middle of a walk ends the walk.
#pragma once

#include <cstdint>
#include <vector>

#include "imgmerge/ResultCodes.h"
#include "imagelib/format/VoVolDataFormat.h"

namespace imgmerge {

class CDataIndexTable {
public:
    enum class Order : uint32_t { None = 0, ByBlock = 1, ByPositionDesc = 2 };

    CDataIndexTable() = default;
    CDataIndexTable(const CDataIndexTable&) = delete;
    CDataIndexTable& operator=(const CDataIndexTable&) = delete;

    // Makes the table usable and empty; 0x001 when initialised already.
    Result Init();
    // Forgets everything; the table is uninitialised again.
    void Uninit();
    bool IsInitialised() const { return m_initialised; }

    // Takes `bytes` (a multiple of 24) of records as the table's content,
    // trusted to be in ascending block number order as an image stores them.
    // Replaces what the table held.  0x009 for a size that is no multiple of 24
    // or a null pointer with a non-zero size; 0x008 when memory runs out.
    Result LoadSorted(const void* records, uint32_t bytes);
    // The same for records already in memory, taken over without a copy (the
    // vector is left empty): a large index is held once, not twice, while it loads.
    Result TakeSorted(std::vector<VoDataIndexRecord>&& records);
    // Makes this table a copy of `source`: records, sort state and cursor.
    // Initialises this table when needed; 0x008 when memory runs out.
    Result CopyFrom(const CDataIndexTable& source);
    // The same without a copy: the records, sort state and cursor move here and
    // `source` is left initialised and empty.  0x005 when `source` is not initialised.
    Result MoveFrom(CDataIndexTable& source);

    // Looks a block up.  *record is the record when found and null when the
    // block is not stored (a success).  A table in no order or in stream
    // position order is sorted by block number first (0x027 on a duplicate).
    // The pointer stays valid until the table changes.
    Result Lookup(uint32_t blockNumber, const VoDataIndexRecord** record);
    // The stored block with the lowest number at or after `blockNumber`:
    // *record is its record, null when no block from there on is stored (a
    // success).  Lets a reader step over a stretch of blocks not stored at
    // once instead of looking each one up.  Sorts like Lookup; on a table in
    // block number order already the cursor is left alone (a walk goes on).
    Result NextStored(uint32_t blockNumber, const VoDataIndexRecord** record);

    // Makes room for `count` records at once, so that a table filled by
    // Insert to a size known beforehand is never regrown beside itself.
    // 0x008 when memory runs out.
    Result Reserve(uint32_t count);

    // Adds a record: one with the same block number among the sorted records is
    // overwritten in place, otherwise the record is appended and the table
    // counts as unsorted for it.  0x001 while the table is in stream position
    // order.
    Result Insert(const VoDataIndexRecord& record);

    // Brings the table into ascending block number order when the last sort
    // did not cover every record (records were appended, or it was sorted by
    // stream position).  0x027 when a block number occurs twice; the table is
    // then left in no order.
    Result SortByBlock();

    // Starts a walk: order kWalkByBlock (1) or kWalkByPositionDesc (2); the
    // first block number of the walk.  0x037 for an empty table, 0x009 for
    // another order.
    Result First(uint32_t order, uint32_t* blockNumber);
    // The next block of the walk; `currentBlock` must be the block the walk
    // returned last (else 0x001, as when the table was re-sorted into another
    // order since).  0x037 after the last record; *nextBlock is then untouched.
    Result Next(uint32_t currentBlock, uint32_t* nextBlock);

    uint32_t Count() const { return static_cast<uint32_t>(m_records.size()); }
    uint32_t SortedCount() const { return m_sortedCount; }
    Order CurrentOrder() const { return m_order; }
    // The records in the table's present order; Count() of them.
    const VoDataIndexRecord* Records() const { return m_records.data(); }
    // The record the cursor stands on, or null when the cursor is not set.
    const VoDataIndexRecord* CursorRecord() const;

private:
    Result SortByPositionDesc();
    void ResetCursor();
    // The sort state and cursor of `source` (its records are the caller's to bring).
    void TakeStateOf(const CDataIndexTable& source);

    bool m_initialised = false;
    Order m_order = Order::None;
    uint32_t m_sortedCount = 0;  // records covered by the last sort
    std::vector<VoDataIndexRecord> m_records;

    bool m_cursorValid = false;
    uint32_t m_cursorBlock = 0;
    uint32_t m_cursorIndex = 0;
    Order m_cursorOrder = Order::None;
};

}  // namespace imgmerge
