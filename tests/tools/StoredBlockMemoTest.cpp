// A whole-set verify decodes each stored block of the set once, however many
// versions read it, and still finds damage for every version that reads a
// damaged block, naming its file, and for no other.  The oracle is the set's
// own indexes, read here version by version.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CliRun.h"
#include "StagedSet.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/StoredBlockMemo.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

class StoredBlockMemoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set.Make(dir.Path(), 4)); }

    TempFolder dir;
    CStagedSet set;
};

TEST_F(StoredBlockMemoTest, EveryStoredBlockIsDecodedOnceWhateverTheThreads) {
    const std::set<uint64_t> distinct = set.DistinctPositions();
    uint64_t read = 0;
    for (const auto& positions : set.PositionsByVersion()) read += positions.size();
    ASSERT_GT(read, distinct.size() * 2) << "the versions share most blocks";
    for (const char* threads : {"1", "3"}) {
        const CliResult run = RunImgMerge({"verify", set.Path(), "--json", "--threads", threads});
        ASSERT_EQ(run.status, 0) << run.Describe();
        const nlohmann::json result = ResultRecord(run.out);
        EXPECT_EQ(result["decoded_blocks"], distinct.size()) << threads << " threads";
        EXPECT_EQ(result["stored_blocks"], distinct.size());
        ASSERT_EQ(result["versions"].size(), 4u);
        for (uint32_t v = 0; v < 4; ++v)
            EXPECT_EQ(result["versions"][v]["blocks"], set.PositionsByVersion()[v].size()) << "version " << v;
    }
    // One version alone decodes every block it reads.
    const CliResult one = RunImgMerge({"verify", set.Path(), "--json", "--version", "3"});
    ASSERT_EQ(one.status, 0) << one.Describe();
    EXPECT_EQ(ResultRecord(one.out)["decoded_blocks"], set.PositionsByVersion()[3].size());
}

// Damage in a block of the full that every version reads, and in a block one
// incremental wrote: each version that reads it is damaged and names the
// file; the others are sound; the damaged block is decoded once.
TEST_F(StoredBlockMemoTest, ADamagedBlockFailsEveryVersionThatReadsItAndNoOther) {
    struct Case {
        const char* what;
        uint32_t writer;  // the version whose files hold the block
        bool readByAll;   // a block every later version still reads
    };
    const Case cases[] = {{"a block of the full every version reads", 0, true},
                          {"a block the first incremental wrote", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder fresh;
        CStagedSet damaged;
        ASSERT_NO_FATAL_FAILURE(damaged.Make(fresh.Path(), 4));
        const StagedBlock block = damaged.BlockWrittenBy(c.writer, c.readByAll);
        ASSERT_FALSE(block.file.empty());
        const std::set<uint32_t> readers = damaged.VersionsReading(block.position);
        ASSERT_EQ(readers.count(c.writer), 1u);
        if (c.readByAll) {
            ASSERT_EQ(readers.size(), 4u);
        }
        damaged.Plant(block);

        for (const char* threads : {"1", "4"}) {
            const CliResult run = RunImgMerge({"verify", damaged.Path(), "--json", "--threads", threads});
            EXPECT_EQ(run.status, 3) << run.Describe();
            const nlohmann::json result = ResultRecord(run.out);
            EXPECT_EQ(result["decoded_blocks"], damaged.DistinctPositions().size()) << "no block decoded twice";
            for (uint32_t v = 0; v < 4; ++v) {
                const nlohmann::json& record = result["versions"][v];
                EXPECT_EQ(record["ok"], readers.count(v) == 0) << "version " << v;
                if (!readers.count(v)) continue;
                EXPECT_EQ(record["damaged_blocks"], 1) << "version " << v;
                EXPECT_EQ(record["damaged"][0]["block"], block.block) << "version " << v;
                EXPECT_EQ(record["damaged"][0]["file"], block.file) << "version " << v;
            }
        }
        // Checked alone, a version that reads the block finds the same.
        const uint32_t reader = *readers.rbegin();
        const CliResult alone = RunImgMerge({"verify", damaged.Path(), "--version", std::to_string(reader)});
        EXPECT_EQ(alone.status, 3) << alone.Describe();
        EXPECT_NE(alone.out.find("block " + std::to_string(block.block) + " in " + block.file), std::string::npos)
            << alone.out;
    }
}

// Versions that share most of their blocks: the memo holds each block once,
// in stream order, whatever order the versions come in, and a block any of
// them lists is found.
TEST(StoredBlockMemoMerge, HoldsTheUnionOfTheVersionsListsOnceInStreamOrder) {
    const auto block = [](uint64_t position) {
        return VoStoredBlock{position, 10, 20, uint32_t(position * 7), 1, 4096};
    };
    const std::vector<std::vector<uint64_t>> versions = {{10, 20, 30, 40}, {5, 20, 30, 45}, {20, 30}, {}, {1, 50}};
    host::CStoredBlockMemo memo;
    for (const std::vector<uint64_t>& positions : versions) {
        std::vector<VoStoredBlock> list;
        for (const uint64_t p : positions) list.push_back(block(p));
        ASSERT_EQ(memo.Add(&list), RC_OK);
        EXPECT_TRUE(list.empty()) << "the list is taken";
    }
    ASSERT_EQ(memo.Seal(), RC_OK);
    const std::vector<uint64_t> want = {1, 5, 10, 20, 30, 40, 45, 50};
    ASSERT_EQ(memo.Count(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(memo.Block(i), block(want[i])) << i;
        Result result = RC_OK;
        EXPECT_EQ(memo.Look(block(want[i]), &result), IVoBlockCheckMemo::Answer::Decode) << "known, not decided";
    }
    VoStoredBlock other = block(20);
    other.dataCrc ^= 1;  // the same place, another record: not the block the memo holds
    memo.SetDecodeUnknown(false);
    Result result = RC_OK;
    memo.Keep(3, RC_OK);
    EXPECT_EQ(memo.Look(block(20), &result), IVoBlockCheckMemo::Answer::Known);
    EXPECT_EQ(memo.Look(other, &result), IVoBlockCheckMemo::Answer::Decode) << "a record the memo never saw";
}

}  // namespace
}  // namespace imgmerge::test
