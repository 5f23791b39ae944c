// The selected-version merger on its own, as the merge run drives it: the
// progress it counts, the blocks it must not drop, and its refusals.
#include "ImgMerge/PnImgMerge/merge/VoMergeSelImg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"
#include "support/TestJournal.h"
#include "platform/IoCounters.h"
#include "MergeSetSupport.h"

namespace imgmerge::test {
namespace {

// A plain global, because the progress callback is a bare function pointer that can't carry a
// fixture; Make clears it so that percents from an earlier test don't leak in.
std::vector<uint64_t> g_percents;

Result NotePercent(uintptr_t, uint64_t percent) {
    g_percents.push_back(percent);
    return RC_OK;
}

class SelectedVersionMerger : public ::testing::Test {
protected:
    void Make(const std::vector<uint32_t>& kinds, const std::u16string& password = {}) {
        ImageChainOptions options;
        options.name = u"disk";
        options.compression = 5;
        options.password = password;
        options.fileSizeLimit = 40 * 1024;
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        ChainPlan plan;
        plan.kinds = kinds;
        plan.volumes = 2;
        ASSERT_EQ(BuildChain(*chain, plan), RC_OK);
        for (uint32_t v = 0; v < chain->VersionCount(); ++v) {
            for (uint32_t n = chain->FirstFileOfVersion(v); n <= chain->LastFileOfVersion(v); ++n) {
                ImageRecord record{};
                record.version = v;
                record.fileNumber = n;
                record.backupFlags = chain->BackupType(v);
                const std::u16string path = plat::Utf8ToUtf16(chain->PathOfFile(n));
                std::memcpy(record.path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
                records.push_back(record);
            }
        }
        recovery = dir.Path() + "/VORecovery";
        std::filesystem::create_directory(recovery);
        ASSERT_EQ(TestJournal().CreateLogFile(plat::Utf8ToUtf16(recovery).c_str()), RC_OK);
        g_percents.clear();
    }
    void TearDown() override { TestJournal().CloseLogFile(true); }

    // The records of some versions; selected ones are moved to their temporary names, as the run does.
    ImgRecordList Versions(std::initializer_list<uint32_t> versions, bool select = false) {
        // The list holds pointers to the fixture's records, in record order whatever the order of
        // the arguments: {1, 0} still lists version 0 first.
        ImgRecordList list;
        for (ImageRecord& record : records) {
            if (std::find(versions.begin(), versions.end(), record.version) == versions.end()) continue;
            list.push_back(&record);
            if (select) {
                const std::string path = plat::Utf16ToUtf8(record.path);
                // The last four characters give way to ".T", so "x.abc" becomes "x.T". Only the
                // file on disk is renamed and the record keeps the old path, so selecting the same
                // version twice would throw on the second rename.
                std::filesystem::rename(path, path.substr(0, path.size() - 4) + ".T");
            }
        }
        return list;
    }
    // The records of the versions, one version after another.
    ImgRecordList Versions(const std::vector<uint32_t>& versions, bool select = false) {
        ImgRecordList list;
        for (uint32_t v : versions) {
            // The braces pick the initializer_list overload, so this doesn't call itself. Going
            // version by version makes the order of the argument decide the order of the list.
            ImgRecordList part = Versions({v}, select);
            list.insert(list.end(), part.begin(), part.end());
        }
        return list;
    }
    // Stored blocks of a version, over every zone of every volume.
    uint64_t StoredBlocks(uint32_t version) const {
        uint64_t blocks = 0;
        for (const ImageVolume& volume : chain->Content(version)) {
            for (const ImageZone& zone : volume.zones) {
                // A fresh set for each zone: the same block number in two zones counts twice,
                // while several units of one block count once. With 8 units to a block, units 0, 3
                // and 9 give blocks 0 and 1, so two.
                std::set<uint64_t> stored;
                for (const auto& [unit, bytes] : zone.units) stored.insert(unit / zone.UnitsPerBlock());
                blocks += stored.size();
            }
        }
        return blocks;
    }

    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
    // Owns the records that all the lists point to, so it has to stay unchanged while a merger
    // uses them.
    std::vector<ImageRecord> records;
    std::string recovery;
    ScopedBuiltParts parts;
};

TEST_F(SelectedVersionMerger, ProgressCountsEveryBlockTheViewStores) {
    Make({kBackupFull, kBackupIncremental, kBackupIncremental, kBackupIncremental});
    CVoMergeSelImg merger(TestJournal(), CImgMergeInitInfo::Instance(), &CImgMergeParts::CreateSteward);
    ASSERT_EQ(merger.Init(Versions({1}), Versions({0, 1}), Versions({2, 3}, true), nullptr, BACKUP_INCREMENTAL), RC_OK);
    ASSERT_EQ(merger.SetProcessCallback(&NotePercent, 1), RC_OK);
    EXPECT_EQ(merger.ProgressTotal(), StoredBlocks(3)) << "every stored block of the newest selected version";

    ASSERT_EQ(merger.Merge(), RC_OK);

    EXPECT_EQ(merger.BlocksDone(), merger.ProgressTotal()) << "skipped blocks are counted too";
    ASSERT_FALSE(g_percents.empty());
    EXPECT_EQ(g_percents.back(), 100u);
    EXPECT_TRUE(std::is_sorted(g_percents.begin(), g_percents.end()));
    EXPECT_EQ(std::set<uint64_t>(g_percents.begin(), g_percents.end()).size(), g_percents.size())
        << "each percent once";
    EXPECT_EQ(std::memcmp(merger.GetMergedBackupInfo(), chain->ImageSetRecord().data(), kBackupInfoSize), 0);
    const std::vector<VoFileRequest>& created = merger.GetCreatedFileList();
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(created.front().fileNumber, chain->LastFileOfVersion(1) + 1) << "the set's stream runs on";
    for (const VoFileRequest& request : created) {
        char16_t path[kPathUnits];
        std::memcpy(path, reinterpret_cast<const uint8_t*>(&request) + offsetof(VoFileRequest, path), sizeof path);
        EXPECT_TRUE(PathExists(plat::Utf16ToUtf8(path)));
    }
}

// A range of a chain to merge: the versions before it, the selected ones,
// the version an incremental or differential result depends on.
struct RangeCase {
    const char* name;
    // The position in the list is the version number, which the ranges below refer to.
    std::vector<uint32_t> kinds;
    std::vector<uint32_t> earlier, selected;
    // Read only when the result is not a full backup; full cases carry a 0 that is ignored.
    uint32_t dependency;
    uint32_t resultType;
    std::u16string password;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SelectedVersionMergerDrops : public SelectedVersionMerger, public ::testing::WithParamInterface<RangeCase> {};

// A block whose newest copy lies in a file of the selected range that is not
// at hand cannot be left to a record: the merge fails instead of dropping it.
TEST_P(SelectedVersionMergerDrops, NoBlockOfTheRangeIsDropped) {
    const RangeCase& c = GetParam();
    Make(c.kinds);
    const ImgRecordList earlier = Versions(c.earlier);
    const ImgRecordList selected = Versions(c.selected, true);
    const ImgRecordList dependency = c.resultType == BACKUP_FULL ? ImgRecordList{} : Versions({c.dependency});
    CVoMergeSelImg merger(TestJournal(), CImgMergeInitInfo::Instance(), &CImgMergeParts::CreateSteward);
    Result r = merger.Init(dependency, earlier, selected, nullptr, c.resultType);
    if (Succeeded(r)) r = merger.Merge();
    EXPECT_EQ(ResultCode(r), RC_NOT_PRESENT) << std::hex << r;
}

const RangeCase kDropCases[] = {
    {"IncrementalMissingTheMiddleVersion",
     {kBackupFull, kBackupIncremental, kBackupIncremental, kBackupIncremental},
     {0},
     {1, 3},
     0,
     BACKUP_INCREMENTAL,
     {}},
    {"FullMissingTheMiddleVersion",
     {kBackupFull, kBackupIncremental, kBackupIncremental},
     {},
     {0, 2},
     0,
     BACKUP_FULL,
     {}},
    {"FullWithoutItsFullBackup",
     {kBackupFull, kBackupIncremental, kBackupIncremental},
     {0},
     {1, 2},
     0,
     BACKUP_FULL,
     {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, SelectedVersionMergerDrops, ::testing::ValuesIn(kDropCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SelectedVersionMergerRuns : public SelectedVersionMerger, public ::testing::WithParamInterface<RangeCase> {
protected:
    struct Outcome {
        std::map<std::string, std::string> files;  // every new image file with its bytes
        uint64_t readCalls = 0;
    };

    // Puts the folder back to `state`, byte for byte.
    void RestoreFolder(const std::map<std::string, std::string>& state) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove_all(entry);
        for (const auto& [name, bytes] : state) {
            const std::string path = dir.Path() + "/" + name;
            // Names ending in a slash stand for folders. The map is sorted, so a folder's entry
            // comes before the files inside it.
            if (name.back() == '/') std::filesystem::create_directories(path);
            else ASSERT_TRUE(WriteWholeFile(path, bytes)) << path;
        }
    }

    // One merge of the range from the folder as `state` holds it.
    void MergeFrom(const std::map<std::string, std::string>& state, uint32_t runLimit, Outcome* out) {
        const RangeCase& c = GetParam();
        RestoreFolder(state);
        ASSERT_EQ(TestJournal().CreateLogFile(plat::Utf8ToUtf16(recovery).c_str()), RC_OK);
        const plat::io::Counts before = plat::io::Snapshot();
        {
            CVoMergeSelImg merger(TestJournal(), CImgMergeInitInfo::Instance(), &CImgMergeParts::CreateSteward);
            merger.SetCopyRunLimit(runLimit);
            ASSERT_EQ(merger.Init(m_dependency, m_earlier, m_selected,
                                  c.password.empty() ? nullptr : c.password.c_str(), c.resultType),
                      RC_OK);
            ASSERT_EQ(merger.Merge(), RC_OK);
            for (const VoFileRequest& request : merger.GetCreatedFileList()) {
                char16_t path[kPathUnits];
                std::memcpy(path, reinterpret_cast<const uint8_t*>(&request) + offsetof(VoFileRequest, path),
                            sizeof path);
                out->files[plat::Utf16ToUtf8(path)] = "";
            }
        }
        out->readCalls = plat::io::Since(before).readCalls;
        for (auto& [path, bytes] : out->files) bytes = ReadWholeFile(path);
        ASSERT_EQ(TestJournal().CloseLogFile(true), RC_OK);
    }

    ImgRecordList m_dependency, m_earlier, m_selected;
};

// Reading runs of blocks at once changes how the bytes move, not which:
// the new image files come out exactly as a copy block by block makes them,
// cuts between files included, with fewer reads.
TEST_P(SelectedVersionMergerRuns, RunsWriteWhatABlockByBlockCopyWrites) {
    const RangeCase& c = GetParam();
    Make(c.kinds, c.password);
    ASSERT_EQ(TestJournal().CloseLogFile(true), RC_OK);
    m_earlier = Versions(c.earlier);
    m_selected = Versions(c.selected, true);
    if (c.resultType != BACKUP_FULL) m_dependency = Versions({c.dependency});
    const std::map<std::string, std::string> state = FolderBytes(dir.Path());

    Outcome blockByBlock, runs;
    MergeFrom(state, 0, &blockByBlock);
    MergeFrom(state, CStoredRunCopier::kDefaultRunLimit, &runs);

    ASSERT_GT(blockByBlock.files.size(), 1u) << "the new version spans files: runs must stop at their ends";
    EXPECT_TRUE(runs.files == blockByBlock.files) << "the same files with the same bytes";
    EXPECT_LT(runs.readCalls, blockByBlock.readCalls);
}

const RangeCase kRunCases[] = {
    {"FullFromTheFullBackup", {kBackupFull, kBackupIncremental, kBackupIncremental}, {}, {0, 1}, 0, BACKUP_FULL, {}},
    {"IncrementalOfTwoIncrementals",
     {kBackupFull, kBackupIncremental, kBackupIncremental, kBackupIncremental},
     {0},
     {1, 2},
     0,
     BACKUP_INCREMENTAL,
     {}},
    {"DifferentialEncrypted",
     {kBackupFull, kBackupIncremental, kBackupIncremental, kBackupIncremental},
     {0, 1},
     {2, 3},
     0,
     BACKUP_DIFFERENTIAL,
     u"secret"},
};
INSTANTIATE_TEST_SUITE_P(Cases, SelectedVersionMergerRuns, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelectedVersionMerger, RefusesWhatItCannotMerge) {
    Make({kBackupFull, kBackupIncremental});
    CVoMergeSelImg merger(TestJournal(), CImgMergeInitInfo::Instance(), &CImgMergeParts::CreateSteward);
    EXPECT_EQ(ResultCode(merger.Init({}, {}, {}, nullptr, BACKUP_FULL)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(merger.Init({}, Versions({0}), Versions({1}), nullptr, BACKUP_INCREMENTAL)), RC_INVALID_ARG)
        << "an incremental result names the version it depends on";
    EXPECT_EQ(ResultCode(merger.Merge()), RC_NOT_READY);
    EXPECT_EQ(ResultCode(CVoMergeSelImg::ImgHelpCallBack(0, kImgCallbackNextFile, nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(CVoMergeSelImg::DiskImgCallBack(0, 5, nullptr)), RC_EVENT_NOT_HANDLED);
}

}  // namespace
}  // namespace imgmerge::test
