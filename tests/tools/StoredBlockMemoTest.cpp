// A whole-set verify decodes each stored block of the set once, however many
// versions read it, and still finds damage for every version that reads a
// damaged block, naming its file, and for no other.  The oracle is the set's
// own indexes, read here version by version.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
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

// The memo holds a block's geometry and the high half of its position once
// for many blocks: every block still comes back whole, and each answers
// with its own result, whether it shares its place, its zone or its file
// with others or not.
TEST(StoredBlockMemoMerge, EachBlockKeepsItsOwnNameAndResultAcrossFilesAndZones) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    const Result damage = MakeResult(321, 7, RC_BAD_DATA);
    struct Case {
        const char* what;
        VoStoredBlock block;
        std::vector<uint32_t> versions;  // the versions that list it
        std::optional<Result> decoded;   // what its decode found; none: not decoded
    };
    const Case cases[] = {
        {"a block two versions read", {4096, 900, 4160, 0xA1, 64, 4096}, {0, 1}, RC_OK},
        {"a damaged block one version reads", {8192, 800, 4160, 0xB2, 64, 4096}, {1}, damage},
        {"the same place with another plain size", {4096, 900, 2112, 0xA1, 64, 4096}, {2}, std::nullopt},
        {"a block of a zone with other units", {12288, 700, 1026, 0xC3, 2, 512}, {0, 2}, damage},
        {"a block of a later file, past 4 GiB", {5 * kGiB + 4096, 600, 4160, 0xD4, 64, 4096}, {1, 2}, RC_OK},
        {"the first place of the second 4 GiB", {4 * kGiB, 500, 4160, 0xE5, 64, 4096}, {2}, damage},
        {"the low half alone equal to another's", {8 * kGiB + 8192, 800, 4160, 0xB2, 64, 4096}, {0}, std::nullopt},
    };
    host::CStoredBlockMemo memo;
    for (uint32_t v = 0; v < 3; ++v) {
        std::vector<VoStoredBlock> list;
        for (const Case& c : cases)
            if (std::find(c.versions.begin(), c.versions.end(), v) != c.versions.end()) list.push_back(c.block);
        ASSERT_EQ(memo.Add(&list), RC_OK) << "version " << v;
    }
    ASSERT_EQ(memo.Seal(), RC_OK);
    ASSERT_EQ(memo.Count(), std::size(cases)) << "each block once";

    // In stream order, each block whole.
    std::vector<VoStoredBlock> held;
    for (uint64_t i = 0; i < memo.Count(); ++i) {
        held.push_back(memo.Block(i));
        if (i > 0) {
            EXPECT_LE(held[i - 1].position, held[i].position) << i;
        }
    }
    for (const Case& c : cases) {
        const auto found = std::find(held.begin(), held.end(), c.block);
        ASSERT_NE(found, held.end()) << c.what;
        // The first block at the place, whatever else shares it.
        const uint64_t first = memo.IndexAtPosition(c.block.position);
        EXPECT_EQ(held[first].position, c.block.position) << c.what;
        if (first > 0) {
            EXPECT_LT(held[first - 1].position, c.block.position) << c.what;
        }
        if (c.decoded) memo.Keep(static_cast<uint64_t>(found - held.begin()), *c.decoded);
    }
    EXPECT_EQ(memo.IndexAtPosition(4 * kGiB - 1), memo.IndexAtPosition(4 * kGiB)) << "nothing between";
    EXPECT_EQ(memo.Block(memo.IndexAtPosition(13000)).position, 4 * kGiB) << "the next file's first block";
    EXPECT_EQ(memo.IndexAtPosition(9 * kGiB), memo.Count());
    EXPECT_EQ(memo.FailedCount(), 3u);

    memo.SetDecodeUnknown(false);
    for (const Case& c : cases) {
        Result result = RC_OK;
        const IVoBlockCheckMemo::Answer answer = memo.Look(c.block, &result);
        if (!c.decoded) {
            EXPECT_EQ(answer, IVoBlockCheckMemo::Answer::Skip) << c.what;
            continue;
        }
        EXPECT_EQ(answer, IVoBlockCheckMemo::Answer::Known) << c.what;
        EXPECT_EQ(result, *c.decoded) << c.what;
    }
    // Neighbours of a held block that differ in one field are not it.
    const VoStoredBlock held0 = cases[0].block;
    VoStoredBlock otherUnits = held0, otherStored = held0, otherFile = held0;
    otherUnits.unitSize = 512;
    otherStored.storedSize += 1;
    otherFile.position += 4 * kGiB;
    for (const VoStoredBlock& stranger : {otherUnits, otherStored, otherFile}) {
        Result result = RC_OK;
        EXPECT_EQ(memo.Look(stranger, &result), IVoBlockCheckMemo::Answer::Decode) << stranger.position;
    }
    // A result kept once stays: a second decode does not change it.
    memo.Record(cases[1].block, RC_OK);
    Result result = RC_OK;
    EXPECT_EQ(memo.Look(cases[1].block, &result), IVoBlockCheckMemo::Answer::Known);
    EXPECT_EQ(result, damage);
    // A block left undecoded takes the first result recorded for it.
    memo.Record(cases[2].block, damage);
    EXPECT_EQ(memo.Look(cases[2].block, &result), IVoBlockCheckMemo::Answer::Known);
    EXPECT_EQ(result, damage);
}

}  // namespace
}  // namespace imgmerge::test
