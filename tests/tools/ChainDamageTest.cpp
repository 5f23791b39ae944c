// Sets whose files disagree about their chain (one field changed, CRCs
// recomputed, so every file is taken): verify names the file and the field
// and exits 3, list warns, a restore of a version the damage touches, every
// merge and a backup refuse with status 3 and leave every file as it was, and
// the merger library refuses the set on its own for hosts that do not check.
#include <gtest/gtest.h>

#include <sys/vfs.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CliRun.h"
#include "CraftedFields.h"
#include "imagelib/format/VoImgFormat.h"
#include "platform/Platform.h"
#include "support/TailPatch.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/MergerLibrary.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRecordFirst = 16, kRecordLast = 20;  // in a 32-byte version record
constexpr size_t kZoneVersion = 28;                    // in the data zone descriptor

class ChainDamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(211));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        Backup("full");
        for (int v = 1; v < 5; ++v) {
            volume.Change(rnd);
            ASSERT_TRUE(volume.Save());
            Backup("incremental");
        }
        std::vector<uint8_t> records;
        ASSERT_TRUE(ReadTailItem(File(LastFileOf(-1)), kItemVersionRecords, &records));
        versions.resize(records.size() / sizeof(VoVersionRecord));
        std::memcpy(versions.data(), records.data(), records.size());
        ASSERT_EQ(versions.size(), 5u);
    }
    void Backup(const char* kind) {
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", kind, "--compress",
                                           "none", "--max-file-size", "128K"});
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    std::string File(uint32_t number) const { return dir / ("sets/disk_" + std::to_string(number) + ".kzi"); }
    // The last file of a version (-1: the newest).
    uint32_t LastFileOf(int version) const {
        if (version >= 0) return versions[version].lastFileNumber;
        uint32_t newest = 0;
        while (fs::exists(File(newest + 1))) ++newest;
        return newest;
    }
    // Every name in the set's folder, lock files and records included.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "sets")) names.insert(entry.path().filename().string());
        return names;
    }
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> state;
        for (const auto& entry : fs::directory_iterator(dir / "sets"))
            if (entry.path().extension() == ".kzi") state[entry.path().string()] = ReadWholeFile(entry.path().string());
        return state;
    }

    TempFolder dir;
    std::string set = dir / "sets/disk";
    CTestVolume volume{dir / "vol.img", 512 << 10};
    std::vector<VoVersionRecord> versions;
};

TEST_F(ChainDamageTest, FilesThatDisagreeAboutTheChainAreDamageThatNothingUsesOrMakesWorse) {
    struct Case {
        const char* what;
        int file;  // version whose last file is changed (-1: the newest)
        uint32_t item;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* field;  // what verify names
        uint32_t restored;  // a version whose restore must be refused
    };
    const Case cases[] = {
        {"a data zone that gives its file to the next version", 2, kItemDataZone,
         [](std::vector<uint8_t>& z) { Put<uint32_t>(z, kZoneVersion, 3); }, "item 0x200103", 2},
        {"an earlier last file whose first record names files 0 to 2^31", 2, kItemVersionRecords,
         [](std::vector<uint8_t>& r) { Put<uint32_t>(r, kRecordLast, 0x80000000u); }, "item 0x200100", 2},
        {"an earlier last file with one file length off by one", 2, kItemFileLengths,
         [](std::vector<uint8_t>& l) { Put<uint64_t>(l, 0, Get<uint64_t>(l, 0) + 1); }, "item 0x200202", 2},
        {"the newest records give version 1 the files of version 0", -1, kItemVersionRecords,
         [](std::vector<uint8_t>& r) {
             Put<uint32_t>(r, 32 + kRecordFirst, Get<uint32_t>(r, kRecordFirst));
             Put<uint32_t>(r, 32 + kRecordLast, Get<uint32_t>(r, kRecordLast));
         },
         "item 0x200100", 1},
    };
    const std::map<std::string, std::string> pristine = Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [path, bytes] : pristine) ASSERT_TRUE(WriteWholeFile(path, bytes));
        const std::string changed = File(LastFileOf(c.file));
        ASSERT_TRUE(PatchTailItem(changed, c.item, c.change));
        const std::map<std::string, std::string> crafted = Files();

        const CliResult verify = RunImgMerge({"verify", set});
        EXPECT_EQ(verify.status, 3) << verify.Describe();
        EXPECT_NE(verify.out.find(changed), std::string::npos) << verify.Describe();
        EXPECT_NE(verify.out.find(c.field), std::string::npos) << verify.Describe();

        const CliResult list = RunImgMerge({"list", set});
        EXPECT_EQ(list.status, 0) << list.Describe();
        EXPECT_NE(list.err.find(changed), std::string::npos) << list.Describe();

        const CliResult restore =
            RunImgMerge({"restore", set, "--version", std::to_string(c.restored), "--output", dir / "out"});
        EXPECT_EQ(restore.status, 3) << restore.Describe();
        EXPECT_FALSE(fs::exists(dir / "out"));

        for (const auto& range : {std::pair{"3", "4"}, std::pair{"1", "2"}}) {
            const CliResult merge = RunImgMerge({"merge", set, "--begin", range.first, "--end", range.second});
            EXPECT_EQ(merge.status, 3) << merge.Describe();
        }
        const CliResult prune = RunImgMerge({"prune", set, "--keep-last", "2"});
        EXPECT_EQ(prune.status, 3) << prune.Describe();
        // A backup would copy the disagreeing records into its new tail.
        const std::set<std::string> entries = Entries();
        const CliResult backup = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental",
                                              "--compress", "none", "--max-file-size", "128K"});
        EXPECT_EQ(backup.status, 3) << backup.Describe();
        EXPECT_NE(backup.err.find(changed), std::string::npos) << backup.Describe();
        EXPECT_NE(backup.err.find(c.field), std::string::npos) << backup.Describe();
        EXPECT_EQ(Entries(), entries) << "the refused backup left a file";
        EXPECT_TRUE(Files() == crafted) << "a refusal changed the set";

        // A host that does not check first is refused by the library itself.
        host::CMergerLibrary library;
        std::string problem;
        ASSERT_EQ(library.Load(&problem), RC_OK) << problem;
        const std::u16string path = plat::Utf8ToUtf16(File(LastFileOf(-1)));
        const Result init = library.Merger()->Init(path.c_str(), u"", 1, 3, 4);
        EXPECT_EQ(ResultCode(init), RC_BAD_DATA);
        EXPECT_TRUE(Files() == crafted) << "the library changed the set";
    }
}

// Damage touches the versions read through the damaged file, not the ones before it.
TEST_F(ChainDamageTest, AVersionBeforeTheDamagedFileStillRestores) {
    ASSERT_TRUE(PatchTailItem(File(LastFileOf(3)), kItemFileLengths,
                              [](std::vector<uint8_t>& l) { Put<uint64_t>(l, 8, Get<uint64_t>(l, 8) + 512); }));
    const CliResult early = RunImgMerge({"restore", set, "--version", "2", "--output", dir / "v2"});
    EXPECT_EQ(early.status, 0) << early.Describe();
    const CliResult touched = RunImgMerge({"restore", set, "--version", "3", "--output", dir / "v3"});
    EXPECT_EQ(touched.status, 3) << touched.Describe();
}

// Offsets in a block zone record (item 0x400001) and in the volume information (0x400000).
constexpr size_t kZoneLastSector = 48, kZoneBlockCount = 56;
constexpr size_t kVolumeSectors = 296, kVolumeBytes = 312;

// A stored-block count its data index does not back once made a merge ask
// for hundreds of GiB and end as a full disk (status 4): it is damage.
TEST_F(ChainDamageTest, ACountTheDataIndexDoesNotBackIsDamageNotAFullDisk) {
    ASSERT_TRUE(PatchVolumeItem(File(LastFileOf(-1)), 0, 0x400001, [](std::vector<uint8_t>& zones) {
        Put<uint32_t>(zones, kZoneBlockCount, 0xFFFFFFFFu);
    }));
    const std::map<std::string, std::string> crafted = Files();
    const CliResult merge = RunImgMerge({"merge", set, "--begin", "1", "--end", "2"});
    EXPECT_EQ(merge.status, 3) << merge.Describe();
    EXPECT_TRUE(Files() == crafted);
    const CliResult verify = RunImgMerge({"verify", set});
    EXPECT_EQ(verify.status, 3) << verify.Describe();
}

// A volume whose size and zones agree on more than a file can hold is
// refused before the restore starts, with nothing left behind; not found
// after years of writing zeros.
TEST_F(ChainDamageTest, AVolumeLargerThanAFileCanBeIsRefusedBeforeTheRestoreRuns) {
    const std::string last = File(LastFileOf(-1));
    const std::string pristine = ReadWholeFile(last);
    struct statfs where {};
    ASSERT_EQ(statfs(dir.Path().c_str(), &where), 0);
    std::vector<uint64_t> sizes = {uint64_t{1} << 63};
    if (where.f_type == 0xEF53) sizes.push_back(uint64_t{1} << 62);  // ext4 files end at 16 TiB
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(WriteWholeFile(last, pristine));
        ASSERT_TRUE(PatchVolumeItem(last, 0, 0x400000, [&](std::vector<uint8_t>& v) {
            Put<uint64_t>(v, kVolumeBytes, size);
            Put<uint64_t>(v, kVolumeSectors, size / 512);
        }));
        ASSERT_TRUE(PatchVolumeItem(last, 0, 0x400001, [&](std::vector<uint8_t>& z) {
            Put<uint64_t>(z, kZoneLastSector, size / 512 - 1);
        }));
        const CliResult restore =
            RunImgMergeWithin(120000, {"restore", set, "--version", "4", "--output", dir / "out"});
        ASSERT_FALSE(restore.timedOut) << "the restore ran instead of refusing";
        EXPECT_EQ(restore.status, 2) << restore.Describe();
        EXPECT_NE(restore.err.find("cannot be"), std::string::npos) << restore.Describe();
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            EXPECT_EQ(entry.path().filename().string().find("out"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace imgmerge::test
