// The rebased data indexes of a later version: its own copies move with its
// files, references find the very copy they named (never another copy with
// the same CRC and sizes), and the version holds exactly its own blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "ImgMerge/PnImgMerge/rebase/MergeDataIndex.h"
#include "ImgMerge/PnImgMerge/rebase/RebaseStreamMap.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

VoDataIndexRecord Rec(uint32_t block, uint64_t position, uint32_t crc, uint32_t size = 100) {
    return VoDataIndexRecord{block, size + 2, size, crc, position};
}

class MergeDataIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = plat::Utf8ToUtf16(dir.Path());
        ASSERT_EQ(CImgMergeTempDir::Create((folder + u"/").c_str()), RC_OK);
        recovery = folder + u"/" + CImgMergeTempDir::kFolderName;
        ASSERT_EQ(TestJournal().CreateLogFile(recovery.c_str()), RC_OK);
        info.assign(kVolumeInfoSize, 0);
        info[16] = 0x42;
        key = DataIndexKey::Make(info.data(), nullptr, 0);
        otherKey = DataIndexKey::Make(info.data(), nullptr, 1);
    }
    void TearDown() override {
        merged.reset();
        source.reset();
        version.reset();
        (void)TestJournal().CloseLogFile(true);
    }
    DataIndexManagerPtr Manager(const std::vector<std::pair<DataIndexKey, std::vector<VoDataIndexRecord>>>& zones) {
        DataIndexManagerPtr m(new CDataIndexManager());
        EXPECT_EQ(m->Init(recovery.c_str(), TestJournal(), nullptr), RC_OK);
        for (const auto& [k, records] : zones) {
            EXPECT_EQ(m->AddVolumeDataIndex(k, records.data(),
                                            static_cast<uint32_t>(records.size() * sizeof(VoDataIndexRecord))),
                      RC_OK);
            EXPECT_EQ(m->AddVoVolumeInfo(k, info.data()), RC_OK);
        }
        return m;
    }

    test::TempFolder dir;
    std::u16string folder, recovery;
    std::vector<uint8_t> info;
    DataIndexKey key{}, otherKey{};
    DataIndexManagerPtr merged, source, version;
};

// Merged range: old stream [1000, 2000).  The later version's own data: [3000, 4000) -> 2500.
TEST_F(MergeDataIndexTest, EachRecordNamesTheCopyItNamedBefore) {
    // The merged version holds blocks 1, 2 and 3; it took block 1 from old
    // position 1500 and block 2 from 1600.
    merged = Manager({{key, {Rec(1, 1100, 0xA), Rec(2, 1200, 0xB), Rec(3, 1300, 0xC)}}});
    source = Manager({{key, {Rec(1, 1500, 0xA), Rec(2, 1600, 0xB), Rec(3, 1650, 0xC)}}});
    version = Manager({{key,
                        {Rec(1, 1500, 0xA),    // the copy the merge took
                         Rec(2, 1700, 0xB),    // another copy, same CRC and sizes: not the merge's
                         Rec(4, 500, 0xD),     // an earlier file that survives
                         Rec(5, 3000, 0xE),    // its own first byte
                         Rec(6, 2200, 0xF),    // a later version rebased before it
                         Rec(7, 3999, 0x1)}},  // its own last byte
                       {otherKey, {}}});
    CRebaseStreamMap map;
    ASSERT_EQ(map.Init(1000, 2000, merged.get(), source.get()), RC_OK);
    ASSERT_EQ(map.AddRelocated(2000, 3000, 1400), RC_OK);
    CMergeDataIndex merge(TestJournal(), nullptr);
    ASSERT_EQ(merge.Init(folder.c_str(), &map, version.get(), 3000, 4000, 2500), RC_OK);
    ASSERT_EQ(merge.Keys().size(), 2u);

    std::vector<VoDataIndexRecord> records;
    std::vector<size_t> copies;
    std::vector<uint8_t> seen(kVolumeInfoSize);
    ASSERT_EQ(merge.MergeKey(key, &records, &copies, seen.data()), RC_OK);
    EXPECT_EQ(seen, info);
    ASSERT_EQ(records.size(), 6u);  // block 3 of the merged version does not stand in
    std::vector<std::pair<uint32_t, uint64_t>> got;
    for (const auto& r : records) got.emplace_back(r.blockNumber, r.position);
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {{1, 1100}, {2, 1700}, {4, 500},
                                                                 {5, 2500}, {6, 1600}, {7, 3499}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(copies, std::vector<size_t>{1});  // block 2 lives on only in the merged-away files

    // Once the copy is made, a later version naming it finds it.
    VoDataIndexRecord made = Rec(2, 4100, 0xB);
    ASSERT_EQ(map.AddCopied(1700, made), RC_OK);
    VoDataIndexRecord now{};
    CRebaseStreamMap::Where where{};
    ASSERT_EQ(map.Resolve(key, Rec(2, 1700, 0xB), &now, &where), RC_OK);
    EXPECT_EQ(where, CRebaseStreamMap::Where::Moved);
    EXPECT_EQ(now.position, 4100u);

    // A zone without blocks stays without blocks.
    ASSERT_EQ(merge.MergeKey(otherKey, &records, &copies, seen.data()), RC_OK);
    EXPECT_TRUE(records.empty());
}

TEST_F(MergeDataIndexTest, ARecordNamingNoStoredDataOfTheSetIsDamage) {
    version = Manager({{key, {Rec(1, 2500, 0xA)}}});  // neither kept, merged, moved nor own
    CRebaseStreamMap map;
    ASSERT_EQ(map.Init(1000, 2000, nullptr, nullptr), RC_OK);
    CMergeDataIndex merge(TestJournal(), nullptr);
    ASSERT_EQ(merge.Init(folder.c_str(), &map, version.get(), 3000, 4000, 2500), RC_OK);
    std::vector<VoDataIndexRecord> records;
    std::vector<size_t> copies;
    std::vector<uint8_t> seen(kVolumeInfoSize);
    EXPECT_EQ(ResultCode(merge.MergeKey(key, &records, &copies, seen.data())), RC_BAD_DATA);
}

TEST_F(MergeDataIndexTest, MergeIntoAManagerKeepsOwnAndKeptRecordsAndRefusesUnmadeCopies) {
    version = Manager({{key, {Rec(1, 3000, 0xA), Rec(2, 10, 0xB)}}});
    CRebaseStreamMap map;
    ASSERT_EQ(map.Init(1000, 2000, nullptr, nullptr), RC_OK);
    CMergeDataIndex merge(TestJournal(), nullptr);
    ASSERT_EQ(merge.Init(folder.c_str(), &map, version.get(), 3000, 4000, 7000), RC_OK);
    CDataIndexManager* made = nullptr;
    ASSERT_EQ(merge.Merge(&made), RC_OK);
    DataIndexManagerPtr result(made);
    std::vector<VoDataIndexRecord> records(2);
    uint32_t size = 2 * sizeof(VoDataIndexRecord);
    ASSERT_EQ(result->GetVolumeDataIndex(key, records.data(), &size), RC_OK);
    EXPECT_EQ(records[0].position, 7000u);  // exactly at T lands exactly at B
    EXPECT_EQ(records[1].position, 10u);
    result.reset();

    DataIndexManagerPtr inRange = Manager({{otherKey, {Rec(1, 1500, 0xA)}}});
    CMergeDataIndex needsCopy(TestJournal(), nullptr);
    ASSERT_EQ(needsCopy.Init(folder.c_str(), &map, inRange.get(), 3000, 4000, 7000), RC_OK);
    CDataIndexManager* none = nullptr;
    EXPECT_EQ(ResultCode(needsCopy.Merge(&none)), RC_BAD_DATA);
    EXPECT_EQ(none, nullptr);

    CMergeDataIndex empty(TestJournal(), nullptr);
    EXPECT_EQ(ResultCode(empty.Init(nullptr, &map, version.get(), 0, 0, 0)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(empty.Merge(&none)), RC_NOT_READY);
}

}  // namespace
}  // namespace imgmerge
