// Sets with one crafted field each (CRCs recomputed, so the file is taken):
// every length and count read from a file is bounded before it is used, and a
// value that disagrees with the rest of the set is damage, never wrong bytes
// handed on with exit 0, an endless loop or a huge allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CliRun.h"
#include "CraftedFields.h"
#include "support/TailPatch.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// Offsets in a block zone record (item 0x400001) and the volume information (0x400000).
constexpr size_t kZoneBlockSize = 24, kZoneHeaderSize = 32, kZoneLastSector = 48;
constexpr size_t kVolumeSectors = 296, kVolumeBytes = 312;

class CraftedSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(97));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        Backup("full");
        volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
        Backup("incremental");
        for (const auto& entry : fs::directory_iterator(dir / "sets"))
            if (entry.path().extension() == ".kzi") files.push_back(entry.path().string());  // not the lock or hashes
        std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        ASSERT_EQ(RunImgMerge({"verify", set}).status, 0);
    }
    void Backup(const char* kind) {
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", kind, "--compress",
                                           "none", "--max-file-size", "128K"});
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    const std::string& LastFile() const { return files.back(); }
    CliResult Restore() { return RunImgMerge({"restore", set, "--version", "1", "--output", dir / "out"}); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "sets")) names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder dir;
    std::string set = dir / "sets/disk";
    CTestVolume volume{dir / "vol.img", 1 << 20};
    std::vector<std::string> files;  // by file number
};

// The missing-file scan once looped for ever on a last file number of 0xFFFFFFFF.
TEST_F(CraftedSetTest, AVersionNamingAFileBeyondTheNewestIsDamage) {
    ASSERT_TRUE(PatchTailItem(LastFile(), 0x200100, [](std::vector<uint8_t>& records) {
        Put<uint32_t>(records, records.size() - 32 + 20, 0xFFFFFFFFu);
    }));
    EXPECT_NE(RunImgMerge({"list", set}).status, 0);
    const CliResult verify = RunImgMerge({"verify", set});
    EXPECT_EQ(verify.status, 3) << verify.Describe();
    EXPECT_LT(verify.out.size(), 4096u) << "no endless list of missing files";
}

// A block header size of 0xFFFFFFFF once made verify allocate 4 GiB and end
// as an internal error.
TEST_F(CraftedSetTest, AZoneHeaderSizeBeyondItsBlockIsDamage) {
    ASSERT_TRUE(PatchVolumeItem(LastFile(), 0, 0x400001, [](std::vector<uint8_t>& zones) {
        Put<uint32_t>(zones, kZoneHeaderSize, 0xFFFFFFFFu);
    }));
    const CliResult verify = RunImgMerge({"verify", set});
    EXPECT_EQ(verify.status, 3) << verify.Describe();
    EXPECT_NE(Restore().status, 0);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// The volume's size must be the one its zones describe: a size far beyond,
// one that is not whole sectors, one far short; block sizes and last sectors
// that disagree with the volume information.
TEST_F(CraftedSetTest, AVolumeGeometryThatDisagreesWithItsZonesIsDamage) {
    const std::string pristine = ReadWholeFile(LastFile());
    struct Case {
        const char* what;
        uint32_t item;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    const Case cases[] = {
        {"size 2^50", 0x400000, [](std::vector<uint8_t>& v) { Put<uint64_t>(v, kVolumeBytes, uint64_t{1} << 50); }},
        {"size 2^40 + 1", 0x400000,
         [](std::vector<uint8_t>& v) { Put<uint64_t>(v, kVolumeBytes, (uint64_t{1} << 40) + 1); }},
        {"size 4096 with its sector count", 0x400000,
         [](std::vector<uint8_t>& v) {
             Put<uint64_t>(v, kVolumeBytes, 4096);
             Put<uint64_t>(v, kVolumeSectors, 8);
         }},
        {"zone block size doubled", 0x400001,
         [](std::vector<uint8_t>& z) { Put<uint32_t>(z, kZoneBlockSize, Get<uint32_t>(z, kZoneBlockSize) * 2); }},
        {"zone ends early", 0x400001,
         [](std::vector<uint8_t>& z) { Put<uint64_t>(z, kZoneLastSector, Get<uint64_t>(z, kZoneLastSector) / 2); }},
        {"zone ends late", 0x400001,
         [](std::vector<uint8_t>& z) { Put<uint64_t>(z, kZoneLastSector, Get<uint64_t>(z, kZoneLastSector) + 8); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteWholeFile(LastFile(), pristine));
        ASSERT_TRUE(PatchVolumeItem(LastFile(), 0, c.item, c.change));
        const CliResult restore = Restore();
        EXPECT_EQ(restore.status, 3) << restore.Describe();
        EXPECT_FALSE(fs::exists(dir / "out"));
        const CliResult verify = RunImgMerge({"verify", set});
        EXPECT_EQ(verify.status, 3) << verify.Describe();
        fs::remove(dir / "out");
    }
}

// A new version copies the list of file data lengths: one wrong value there
// would leave every version unreadable, so the backup refuses and writes nothing.
TEST_F(CraftedSetTest, ABackupRefusesAListOfFileLengthsThatDisagreesWithTheFiles) {
    ASSERT_TRUE(PatchTailItem(LastFile(), 0x200202, [](std::vector<uint8_t>& lengths) {
        Put<uint64_t>(lengths, 8, Get<uint64_t>(lengths, 8) + 4096);
    }));
    const std::vector<std::string> before = Names();
    const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental"});
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.err.find("file data lengths"), std::string::npos) << run.err;
    EXPECT_EQ(Names(), before);
}

}  // namespace
}  // namespace imgmerge::test
