/*
 * Exercises a table of index records keyed by block number: loading, lookup, walks, inserts,
 * sorting and copying. The order of the records is state that the calls share: a walk by position
 * puts them in position order, a lookup brings block order back, and new blocks wait behind the
 * sorted part until the next sort. A walk starts with First and goes on by handing the last block
 * to Next, which depends on the table's cursor. The fixture calls Init before each test, since a
 * table without it refuses to load.
 */
#include "imagelib/format/DataIndexTable.h"

#include <gtest/gtest.h>

#include <vector>

namespace imgmerge {
namespace {

// A record is 24 bytes long: four 32-bit fields and the 64-bit position. No test here looks at the
// 100 and the 90.
VoDataIndexRecord Rec(uint32_t block, uint64_t position, uint32_t crc = 0) {
    return VoDataIndexRecord{block, 100, 90, crc, position};
}

class DataIndexTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(table.Init(), RC_OK); }

    // LoadSorted takes its length in bytes, hence the factor 24. The tests pass their records in
    // rising block order.
    void Load(const std::vector<VoDataIndexRecord>& records) {
        ASSERT_EQ(table.LoadSorted(records.data(), static_cast<uint32_t>(records.size() * 24)), RC_OK);
    }
    // Any failure ends the loop, so the check after it makes sure that the walk reached its end
    // and was not refused halfway. It is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    std::vector<uint32_t> Walk(uint32_t order) {
        std::vector<uint32_t> blocks;
        uint32_t block = 0;
        Result r = table.First(order, &block);
        while (Succeeded(r)) {
            blocks.push_back(block);
            r = table.Next(block, &block);
        }
        EXPECT_EQ(ResultCode(r), RC_NOT_FOUND);
        return blocks;
    }

    CDataIndexTable table;
};

TEST_F(DataIndexTableTest, LookupFindsLoadedRecordsAndReportsAbsentOnes) {
    Load({Rec(1, 300), Rec(4, 100), Rec(9, 200)});
    const VoDataIndexRecord* found = nullptr;
    ASSERT_EQ(table.Lookup(4, &found), RC_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->position, 100u);
    // Repeated lookup comes from the cursor.
    ASSERT_EQ(table.Lookup(4, &found), RC_OK);
    EXPECT_EQ(found, table.CursorRecord());
    // An absent block is not an error: the result is RC_OK with a null pointer, in a hole (5) as
    // well as past the last record (10).
    ASSERT_EQ(table.Lookup(5, &found), RC_OK);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(table.Lookup(10, &found), RC_OK);
    EXPECT_EQ(found, nullptr);
}

TEST_F(DataIndexTableTest, NextStoredStepsOverBlocksNotStored) {
    Load({Rec(3, 300), Rec(4, 100), Rec(9, 200)});
    struct Case {
        uint32_t from;
        bool found;
        uint32_t block;
    };
    // A hole at the start, a stored block itself, a hole between, and past the last.
    for (const Case& c : {Case{0, true, 3}, Case{3, true, 3}, Case{4, true, 4}, Case{5, true, 9}, Case{9, true, 9},
                          Case{10, false, 0}, Case{UINT32_MAX, false, 0}}) {
        const VoDataIndexRecord* found = nullptr;
        ASSERT_EQ(table.NextStored(c.from, &found), RC_OK) << c.from;
        ASSERT_EQ(found != nullptr, c.found) << c.from;
        if (found) {
            EXPECT_EQ(found->blockNumber, c.block) << c.from;
        }
    }
}

TEST_F(DataIndexTableTest, NextStoredSeesAppendedRecordsAndLeavesAWalkGoing) {
    Load({Rec(2, 10), Rec(8, 20)});
    uint32_t block = 0;
    ASSERT_EQ(table.First(kWalkByBlock, &block), RC_OK);
    const VoDataIndexRecord* found = nullptr;
    ASSERT_EQ(table.NextStored(3, &found), RC_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->blockNumber, 8u);
    // Going on from block 2 works because NextStored left the walk's cursor where it was.
    ASSERT_EQ(table.Next(block, &block), RC_OK);
    EXPECT_EQ(block, 8u);
    // A record appended after the sort is found once it is sorted in.
    ASSERT_EQ(table.Insert(Rec(5, 30)), RC_OK);
    ASSERT_EQ(table.NextStored(3, &found), RC_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->blockNumber, 5u);
    // A duplicate appended fails the query with the sort's code.
    ASSERT_EQ(table.Insert(Rec(7, 40)), RC_OK);
    ASSERT_EQ(table.Insert(Rec(7, 50)), RC_OK);
    // Block 2 would be the answer and is no duplicate, yet the query fails, since the whole table
    // is sorted before the search.
    EXPECT_EQ(ResultCode(table.NextStored(0, &found)), RC_DUPLICATE);
}

TEST_F(DataIndexTableTest, LoadRefusesPartialRecords) {
    VoDataIndexRecord r = Rec(1, 1);
    // 23 is one byte short of a record; only whole records are accepted.
    EXPECT_EQ(ResultCode(table.LoadSorted(&r, 23)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(table.LoadSorted(nullptr, 24)), RC_INVALID_ARG);
    CDataIndexTable fresh;
    EXPECT_EQ(ResultCode(fresh.LoadSorted(&r, 24)), RC_NOT_READY);
}

TEST_F(DataIndexTableTest, EmptyTableWalkEndsAtOnceAndLookupFindsNothing) {
    uint32_t block = 77;
    EXPECT_EQ(ResultCode(table.First(kWalkByBlock, &block)), RC_NOT_FOUND);
    EXPECT_EQ(block, 77u);
    // Any non-null address will do here, as it is not dereferenced: it shows that Lookup itself
    // sets the pointer to null.
    const VoDataIndexRecord* found = reinterpret_cast<const VoDataIndexRecord*>(&block);
    EXPECT_EQ(table.Lookup(3, &found), RC_OK);
    EXPECT_EQ(found, nullptr);
}

TEST_F(DataIndexTableTest, WalksInBothOrders) {
    Load({Rec(1, 300), Rec(4, 100), Rec(9, 200)});
    EXPECT_EQ(Walk(kWalkByBlock), (std::vector<uint32_t>{1, 4, 9}));
    // Positions fall from 300 over 200 to 100, which gives blocks 1, 9, 4. The block walk that
    // follows must restore its own order.
    EXPECT_EQ(Walk(kWalkByPositionDesc), (std::vector<uint32_t>{1, 9, 4}));
    EXPECT_EQ(Walk(kWalkByBlock), (std::vector<uint32_t>{1, 4, 9}));
    uint32_t block = 0;
    EXPECT_EQ(ResultCode(table.First(3, &block)), RC_INVALID_ARG);
}

TEST_F(DataIndexTableTest, NextAfterTheLastRecordLeavesTheOutputAlone) {
    Load({Rec(2, 10)});
    uint32_t block = 0;
    ASSERT_EQ(table.First(kWalkByBlock, &block), RC_OK);
    uint32_t next = 1234;
    EXPECT_EQ(ResultCode(table.Next(block, &next)), RC_NOT_FOUND);
    EXPECT_EQ(next, 1234u);
}

TEST_F(DataIndexTableTest, NextRefusesAnotherBlockOrAResortedTable) {
    Load({Rec(1, 300), Rec(4, 100), Rec(9, 200)});
    uint32_t block = 0;
    ASSERT_EQ(table.First(kWalkByBlock, &block), RC_OK);
    // The walk stands at block 1, so 4 is refused. The refusal does not end the walk, as Next(1)
    // below still leads to 4.
    EXPECT_EQ(ResultCode(table.Next(4, &block)), RC_FAILED);
    // A lookup of the walk's own block keeps the walk going.
    const VoDataIndexRecord* found = nullptr;
    ASSERT_EQ(table.Lookup(1, &found), RC_OK);
    ASSERT_EQ(table.Next(1, &block), RC_OK);
    EXPECT_EQ(block, 4u);
    // A walk by stream position ends when a lookup re-sorts the table by block.
    ASSERT_EQ(table.First(kWalkByPositionDesc, &block), RC_OK);
    ASSERT_EQ(table.Lookup(9, &found), RC_OK);
    EXPECT_EQ(ResultCode(table.Next(1, &block)), RC_FAILED);
}

TEST_F(DataIndexTableTest, InsertOverwritesSortedRecordsAndAppendsNewOnes) {
    Load({Rec(1, 300), Rec(4, 100)});
    // Block 4 is in the sorted part, so its record is replaced and the count stays 2; block 2 is
    // new and raises it to 3.
    ASSERT_EQ(table.Insert(Rec(4, 555, 7)), RC_OK);
    EXPECT_EQ(table.Count(), 2u);
    ASSERT_EQ(table.Insert(Rec(2, 600)), RC_OK);
    EXPECT_EQ(table.Count(), 3u);
    // Appended records are not searched until the next sort.
    const VoDataIndexRecord* found = nullptr;
    ASSERT_EQ(table.Lookup(2, &found), RC_OK);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(Walk(kWalkByBlock), (std::vector<uint32_t>{1, 2, 4}));
    ASSERT_EQ(table.Lookup(4, &found), RC_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->position, 555u);
    EXPECT_EQ(found->dataCrc, 7u);
}

TEST_F(DataIndexTableTest, TwoAppendsOfOneBlockFailTheSortWithDuplicate) {
    ASSERT_EQ(table.Insert(Rec(5, 1)), RC_OK);
    ASSERT_EQ(table.Insert(Rec(5, 2)), RC_OK);
    // Insert does not notice that the block is already among the appended records, so both are
    // counted and only the sort reports the duplicate.
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_EQ(ResultCode(table.SortByBlock()), RC_DUPLICATE);
    uint32_t block = 0;
    EXPECT_EQ(ResultCode(table.First(kWalkByBlock, &block)), RC_DUPLICATE);
    const VoDataIndexRecord* found = nullptr;
    EXPECT_EQ(ResultCode(table.Lookup(5, &found)), RC_DUPLICATE);
}

TEST_F(DataIndexTableTest, InsertRefusedWhileInStreamPositionOrder) {
    Load({Rec(1, 300), Rec(4, 100)});
    uint32_t block = 0;
    ASSERT_EQ(table.First(kWalkByPositionDesc, &block), RC_OK);
    // Insert needs the table in block order, and SortByBlock makes it possible again.
    EXPECT_EQ(ResultCode(table.Insert(Rec(3, 1))), RC_FAILED);
    ASSERT_EQ(table.SortByBlock(), RC_OK);
    EXPECT_EQ(table.Insert(Rec(3, 1)), RC_OK);
}

TEST_F(DataIndexTableTest, CopyKeepsRecordsSortStateAndCursor) {
    Load({Rec(1, 300), Rec(4, 100), Rec(9, 200)});
    uint32_t block = 0;
    ASSERT_EQ(table.First(kWalkByBlock, &block), RC_OK);
    CDataIndexTable copy;
    // The target needs no Init of its own before CopyFrom. The cursor comes along too, so the copy
    // can go on with a walk begun on the original.
    ASSERT_EQ(copy.CopyFrom(table), RC_OK);
    EXPECT_EQ(copy.Count(), 3u);
    EXPECT_EQ(copy.SortedCount(), 3u);
    ASSERT_EQ(copy.Next(1, &block), RC_OK);
    EXPECT_EQ(block, 4u);
    // An inherited record is among the sorted ones: a rewrite replaces it.
    ASSERT_EQ(copy.Insert(Rec(9, 999)), RC_OK);
    ASSERT_EQ(copy.SortByBlock(), RC_OK);
    EXPECT_EQ(copy.Count(), 3u);
    EXPECT_EQ(copy.Records()[2].position, 999u);
    // The original keeps 200, so the two tables do not share their records.
    EXPECT_EQ(table.Records()[2].position, 200u);
}

}  // namespace
}  // namespace imgmerge
