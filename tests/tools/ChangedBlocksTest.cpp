// The marks of a change tracker as blocks, the blocks chosen outside them to
// check it by, and the list of changed extents a user gives: every line is
// checked before anything is marked, and a refused line is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "tools/imgmerge/engine/ChangedBlocks.h"
#include "tools/imgmerge/engine/ChangedExtentsFile.h"

namespace imgmerge::test {
namespace {

using host::CChangedBlocks;
using host::CChangedExtentsFile;

constexpr uint32_t kBlock = 64 * 1024;

// Asks At about each block in ascending order with a single Walk carried from call to call; the
// end that At also returns is ignored here, so the list rests on the per-block answer alone.
std::vector<uint64_t> MarkedOf(const CChangedBlocks& changed) {
    std::vector<uint64_t> marked;
    CChangedBlocks::Walk walk;
    for (uint64_t b = 0, end = 0; b < changed.Blocks(); ++b)
        if (changed.At(b, &walk, &end)) marked.push_back(b);
    return marked;
}

TEST(ChangedBlocksTest, MarksInAnyOrderBecomeTheBlocksTheyMeet) {
    CChangedBlocks changed;
    changed.Reset(100ull * kBlock - 512, kBlock);  // a short last block
    // Out of order, overlapping, touching, one byte, and one past the end.
    ASSERT_EQ(changed.Mark(50ull * kBlock + 1, 1), RC_OK);
    // With the next two marks this forms one run: blocks 10 to 12, then 11 to 14, since that mark
    // stops one byte short of block 15, then the first byte of block 15.
    ASSERT_EQ(changed.Mark(10ull * kBlock, 3ull * kBlock), RC_OK);
    ASSERT_EQ(changed.Mark(11ull * kBlock, 4ull * kBlock - 1), RC_OK);
    ASSERT_EQ(changed.Mark(15ull * kBlock, 1), RC_OK);
    // Starts on the last byte of block 98 and runs far past the volume; the mark is accepted, and
    // only blocks 98 and 99 come of it.
    ASSERT_EQ(changed.Mark(99ull * kBlock - 1, 10ull * kBlock), RC_OK);
    // A mark of no bytes succeeds and marks nothing, so block 7 is missing from the expected list.
    ASSERT_EQ(changed.Mark(7ull * kBlock, 0), RC_OK);
    // Many marks, so that the runs are merged on the way.
    for (uint64_t b = 90; b-- > 80;)
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(changed.Mark(b * kBlock + i, 1), RC_OK);
    // Finish comes after the last Mark and before the first At, Count or PickUnmarked.
    changed.Finish();
    std::vector<uint64_t> expected = {10, 11, 12, 13, 14, 15, 50};
    for (uint64_t b = 80; b < 90; ++b) expected.push_back(b);
    expected.push_back(98);
    expected.push_back(99);
    EXPECT_EQ(MarkedOf(changed), expected);
    EXPECT_EQ(changed.Count(), expected.size());
    // Where a state ends, as the backup's reader walks.
    CChangedBlocks::Walk walk;
    uint64_t end = 0;
    // The end is the first block past the state of the block asked about: block 0 is unmarked up
    // to 10, block 12 marked up to 16. For block 99 it is the block count, 100, not where the
    // overlong mark would have ended.
    EXPECT_FALSE(changed.At(0, &walk, &end));
    EXPECT_EQ(end, 10u);
    EXPECT_TRUE(changed.At(12, &walk, &end));
    EXPECT_EQ(end, 16u);
    EXPECT_TRUE(changed.At(99, &walk, &end));
    EXPECT_EQ(end, 100u);
}

TEST(ChangedBlocksTest, CheckedBlocksLieOutsideTheMarksAndComeFirstFromTheHeldOnes) {
    CChangedBlocks changed;
    changed.Reset(100ull * kBlock, kBlock);
    ASSERT_EQ(changed.Mark(10ull * kBlock, 10ull * kBlock), RC_OK);
    ASSERT_EQ(changed.Mark(50ull * kBlock, 1), RC_OK);
    changed.Finish();
    // The earlier version holds every third block; 7 of them are marked.
    std::vector<VoDataIndexRecord> records;
    std::set<uint64_t> held;
    for (uint32_t b = 0; b < 100; b += 3) {
        VoDataIndexRecord r{};
        r.blockNumber = b;
        records.push_back(r);
        // Of the 34 records, blocks 12, 15 and 18 lie in the marked run and 50 is not a multiple
        // of three, so 31 held blocks can be picked.
        if (!(b >= 10 && b < 20) && b != 50) held.insert(b);
    }
    const uint64_t unmarked = 100 - 11;
    std::mt19937_64 random(7);
    struct Case {
        uint32_t n;
        size_t expected;
        size_t expectedHeld;
    };
    // Held blocks are used up before others are taken: asking for 34 gives all 31 held and 3 more,
    // and asking for 1000 gives just the 89 unmarked ones.
    const Case cases[] = {
        {0, 0, 0},
        {5, 5, 5},
        {static_cast<uint32_t>(held.size()), held.size(), held.size()},
        {static_cast<uint32_t>(held.size() + 3), held.size() + 3, held.size()},
        {1000, unmarked, held.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n));
        std::vector<uint32_t> picked;
        ASSERT_EQ(changed.PickUnmarked(c.n, records.data(), static_cast<uint32_t>(records.size()), random, &picked),
                  RC_OK);
        EXPECT_EQ(picked.size(), c.expected);
        // The order matters to the next check too, as adjacent_find sees a repeated block only
        // when equal numbers stand side by side.
        EXPECT_TRUE(std::is_sorted(picked.begin(), picked.end()));
        EXPECT_EQ(std::adjacent_find(picked.begin(), picked.end()), picked.end()) << "a block twice";
        size_t fromHeld = 0;
        for (uint32_t b : picked) {
            EXPECT_LT(b, 100u);
            EXPECT_FALSE((b >= 10 && b < 20) || b == 50) << "block " << b << " is marked";
            fromHeld += held.count(b);
        }
        EXPECT_EQ(fromHeld, c.expectedHeld);
    }
}

class ChangedExtentsFileTest : public ::testing::Test {
protected:
    // Resets the marks on each call, so one object can serve several lists, and returns the bare
    // result code with the reason left in what.
    Result Read(const std::string& text, CChangedBlocks* changed, std::string* what) {
        const std::string path = dir / "changes.txt";
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(WriteWholeFile(path, text));
        changed->Reset(kVolume, kBlock);
        return ResultCode(CChangedExtentsFile::Read(path, kVolume, changed, what));
    }
    // 4 MiB, that is 64 blocks numbered 0 to 63.
    static constexpr uint64_t kVolume = 4 << 20;
    TempFolder dir;
};

TEST_F(ChangedExtentsFileTest, ExtentsInAnyOrderWithBlanksMarkTheirBlocks) {
    CChangedBlocks changed;
    std::string what;
    // The first and third lines both fall in block 0. 3145728 is the start of block 48, and 65537
    // bytes reach one byte into block 49. 4194303 is the volume's last byte, in block 63, on a
    // line with no newline after it.
    ASSERT_EQ(Read("  8192\t4096 \r\n\n0 1\n3145728 65537\n\t\n4194303 1", &changed, &what), RC_OK) << what;
    EXPECT_EQ(MarkedOf(changed), (std::vector<uint64_t>{0, 48, 49, 63}));
    // An empty list is valid and leaves nothing marked, not even what the previous list marked.
    ASSERT_EQ(Read("", &changed, &what), RC_OK) << what;
    EXPECT_EQ(changed.Count(), 0u);
}

TEST_F(ChangedExtentsFileTest, AMalformedOrOutOfRangeLineIsRefusedByNumber) {
    struct Case {
        const char* name;
        std::string text;
        const char* line;    // the line named
        const char* reason;  // a word of the reason
    };
    const Case cases[] = {
        {"not a number", "12 x\n", "line 1 ", "OFFSET LENGTH"},
        {"one number", "4096\n", "line 1 ", "OFFSET LENGTH"},
        {"three numbers", "0 4096 1\n", "line 1 ", "OFFSET LENGTH"},
        {"a sign", "-1 4096\n", "line 1 ", "OFFSET LENGTH"},
        {"hexadecimal", "0x0 4096\n", "line 1 ", "OFFSET LENGTH"},
        {"a comma", "0,4096\n", "line 1 ", "OFFSET LENGTH"},
        {"above 2^64", "18446744073709551616 1\n", "line 1 ", "OFFSET LENGTH"},
        {"no bytes", "0 4096\n8192 0\n", "line 2 ", "no bytes"},
        {"beyond the end", "4190208 8192\n", "line 1 ", "beyond the end"},
        {"a sum that wraps", "18446744073709551615 2\n", "line 1 ", "beyond the end"},
        {"a length above the volume", "0 4194305\n", "line 1 ", "beyond the end"},
        {"too long", std::string(300, '1') + " 1\n", "line 1 ", "longer than"},
        {"after good lines and a blank one", "0 4096\n\n1 x\n", "line 3 ", "OFFSET LENGTH"},
        {"a NUL",
         std::string("0 40\0"
                     "96\n",
                     8),
         "line 1 ", "OFFSET LENGTH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CChangedBlocks changed;
        std::string what;
        EXPECT_EQ(Read(c.text, &changed, &what), RC_INVALID_ARG);
        EXPECT_NE(what.find(c.line), std::string::npos) << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
}

TEST_F(ChangedExtentsFileTest, AListThatCannotBeOpenedIsRefused) {
    CChangedBlocks changed;
    // Reset is called directly because the fixture's Read would create the list first.
    changed.Reset(kVolume, kBlock);
    std::string what;
    EXPECT_EQ(ResultCode(CChangedExtentsFile::Read(dir / "missing.txt", kVolume, &changed, &what)), RC_INVALID_ARG);
    EXPECT_NE(what.find("cannot open"), std::string::npos) << what;
    // A folder gets a reason of its own, apart from that of a missing file.
    EXPECT_EQ(ResultCode(CChangedExtentsFile::Read(dir.Path(), kVolume, &changed, &what)), RC_INVALID_ARG);
    EXPECT_NE(what.find("is a folder"), std::string::npos) << what;
}

}  // namespace
}  // namespace imgmerge::test
