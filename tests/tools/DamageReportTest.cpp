// Damage that takes a version away is reported, and contained: a newest
// version whose last file is damaged, cut short or gone makes verify fail
// while the versions before it still restore; damage at the end of the
// newest file's data keeps only that version from being read; the files a
// killed backup left are named in file-number order and `recover` removes
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CliRun.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// The image files of a folder, by file number (other files, such as locks, are not counted).
std::vector<std::string> SetFiles(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;  // a folder not made yet holds none
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".kzi") files.push_back(it->path().string());
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return files;
}

bool ReadZone(const std::string& path, VoDataZone* zone) {
    ComPtr<CVoFile> file(new CVoFile());
    ComPtr<CVoImgReader> reader(new CVoImgReader());
    uint32_t length = 0;
    return Succeeded(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READ)) &&
           Succeeded(reader->Init(file.Get())) &&
           Succeeded(reader->GetItem(kItemDataZone, zone, sizeof *zone, &length, 0));
}

class DamageReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(61));
        volume.FillMixed(rnd);
        for (int v = 0; v < 3; ++v) {
            if (v) volume.Change(rnd);
            ASSERT_TRUE(volume.Save());
            Backup(v == 0 ? "full" : "incremental");
            versions.push_back(volume.Bytes());
            versionFiles.push_back(SetFiles(dir / "sets").size());
        }
        files = SetFiles(dir / "sets");
    }
    void Backup(const char* kind) {
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", kind, "--compress",
                                           "none", "--max-file-size", "128K"});
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    // Restores `version` and compares it with the volume as it was.
    void ExpectRestores(uint32_t version) {
        const std::string out = dir / ("out" + std::to_string(version));
        const CliResult run = RunImgMerge({"restore", set, "--version", std::to_string(version), "--output", out});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(ReadFileBytes(out) == versions[version]) << "version " << version;
        fs::remove(out);
    }

    TempFolder dir;
    std::string set = dir / "sets/disk";
    CTestVolume volume{dir / "vol.img", 1 << 20};
    std::vector<std::vector<uint8_t>> versions;
    std::vector<size_t> versionFiles;  // files of the set after each version
    std::vector<std::string> files;
};

struct NewestFileDamage {
    const char* name;
    void (*apply)(const std::string& path);
    const char* cause;  // what the leftovers probably are
};

const NewestFileDamage kNewestFileDamage[] = {
    {"cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }, "interrupted-backup"},
    {"bytes flipped in its tail",
     [](const std::string& p) {
         std::string bytes = ReadWholeFile(p);
         // Inside the tail, before its trailer (the padding lies behind it).
         size_t end = bytes.size();
         while (end > 0 && static_cast<uint8_t>(bytes[end - 1]) == 0xFF) --end;
         for (size_t i = end - 200; i < end - 197; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
         ASSERT_TRUE(WriteWholeFile(p, bytes));
     },
     "damaged-newest-version"},
    {"deleted", [](const std::string& p) { fs::remove(p); }, "damaged-newest-version"},
};

TEST_F(DamageReportTest, ADamagedNewestLastFileFailsVerifyAndLeavesTheEarlierVersionsReadable) {
    for (const NewestFileDamage& c : kNewestFileDamage) {
        SCOPED_TRACE(c.name);
        const std::string last = files.back();
        const std::string saved = ReadWholeFile(last);
        c.apply(last);

        CliResult run = RunImgMerge({"verify", set});
        EXPECT_EQ(run.status, 3) << run.Describe();
        EXPECT_NE(run.out.find("DAMAGED: the files "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("belong to no complete version"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(files[versionFiles[1]]), std::string::npos) << "the newest version's first file";
        EXPECT_EQ(run.out.find("the image set is sound"), std::string::npos);
        run = RunImgMerge({"verify", set, "--json"});
        EXPECT_EQ(run.status, 3);
        nlohmann::json result = ResultRecord(run.out);
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["leftover_files"]["cause"], c.cause);
        EXPECT_EQ(result["versions"].size(), 2u);

        run = RunImgMerge({"list", set, "--json"});
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_NE(run.err.find("DAMAGED: "), std::string::npos) << run.err;
        result = ResultRecord(run.out);
        EXPECT_EQ(result["leftover_files"]["cause"], c.cause);
        EXPECT_FALSE(result["leftover_files"]["files"].empty());

        // A check of one complete version is not about them.
        run = RunImgMerge({"verify", set, "--version", "1"});
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_NE(run.err.find("warning: the file"), std::string::npos) << run.err;
        // The next backup does not build on what is left.
        run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental"});
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_NE(run.err.find("no complete version"), std::string::npos);
        ExpectRestores(0);
        ExpectRestores(1);
        ASSERT_TRUE(WriteWholeFile(last, saved));
    }
    EXPECT_EQ(RunImgMerge({"verify", set}).status, 0);
}

TEST_F(DamageReportTest, DamageAtTheEndOfAVersionsDataKeepsOnlyThatVersionFromBeingRead) {
    // The last bytes of a version's data: its own data entry, which only
    // that version reads.  The newest version's, and the first one's.
    for (const uint32_t damaged : {2u, 0u}) {
        SCOPED_TRACE("version " + std::to_string(damaged));
        const std::string file = files[versionFiles[damaged] - 1];
        const std::string saved = ReadWholeFile(file);
        VoDataZone zone{};
        ASSERT_TRUE(ReadZone(file, &zone));
        std::string bytes = saved;
        const uint64_t dataEnd = zone.dataOffset + zone.dataLength;
        ASSERT_LE(dataEnd, bytes.size());
        for (uint64_t i = dataEnd - 12; i < dataEnd - 9; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
        ASSERT_TRUE(WriteWholeFile(file, bytes));

        CliResult run = RunImgMerge({"verify", set});
        EXPECT_EQ(run.status, 3) << run.Describe();
        std::vector<size_t> at;
        for (uint32_t v = 0; v < versions.size(); ++v) {
            const std::string label = std::string(v == damaged ? "DAMAGED: " : "") + "version " + std::to_string(v) +
                                      (v == 0 ? " (full" : " (incremental");
            at.push_back(run.out.find(label));
            ASSERT_NE(at.back(), std::string::npos) << label << " in " << run.out;
        }
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << "versions in order: " << run.out;
        EXPECT_NE(run.out.find("cannot be read from its last file " + file), std::string::npos) << run.out;
        for (uint32_t v = 0; v < versions.size(); ++v) {
            if (v == damaged) continue;
            EXPECT_EQ(RunImgMerge({"verify", set, "--version", std::to_string(v)}).status, 0);
            ExpectRestores(v);
        }
        run = RunImgMerge({"restore", set, "--version", std::to_string(damaged), "--output", dir / "out"});
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_NE(run.err.find(file), std::string::npos) << run.err;
        ASSERT_TRUE(WriteWholeFile(file, saved));
    }
}

// ---- what a killed backup leaves -----------------------------------------------------

// The number in NAME_<n>.kzi.
uint32_t FileNumberOf(const std::string& path) {
    const size_t cut = path.rfind('_');
    return static_cast<uint32_t>(std::stoul(path.substr(cut + 1)));
}

class LeftoverTest : public ::testing::Test {
protected:
    void MakeVolume(size_t size, uint64_t seed) {
        rnd.seed(TestSeed(seed));
        volume = std::make_unique<CTestVolume>(dir / "vol.img", size);
        volume->FillMixed(rnd);
        ASSERT_TRUE(volume->Save());
    }
    void ChangeVolume(int times) {
        for (int i = 0; i < times; ++i) volume->Change(rnd);
        ASSERT_TRUE(volume->Save());
    }
    std::vector<std::string> Backup(const char* kind) const {
        return {"backup", set,          "--volume", volume->Path(),    "--kind",
                kind,     "--compress", "none",     "--max-file-size", "64K"};
    }
    // Runs `args` with a crash (the process ends as with kill -9) at mutating
    // call K, for K from `first` on (each next one `growth` percent further),
    // until what it left holds `wanted`; the files a try left beyond those
    // there before are removed before the next.  Whether one did.
    template <class Wanted>
    bool CrashUntil(const std::vector<std::string>& args, int first, int growth, Wanted wanted) {
        const size_t kept = SetFiles(dir / "sets").size();
        for (int call = first; call < 4000; call += std::max(1, call * growth / 100)) {
            CliEnv crash;
            crash.vars.push_back({"IMGMERGE_FAULT", "crash@" + std::to_string(call)});
            const CliResult run = RunImgMerge(args, crash);
            if (run.status != 86) {
                ADD_FAILURE() << "the backup ended before a crash left what was wanted: " << run.Describe();
                return false;
            }
            if (wanted()) return true;
            const std::vector<std::string> left = SetFiles(dir / "sets");
            for (size_t i = kept; i < left.size(); ++i) fs::remove(left[i]);
        }
        return false;
    }
    // What verify (or list) --json calls the leftovers.
    std::string LeftoverCause(const char* command) const {
        return ResultRecord(RunImgMerge({command, set, "--json"}).out)["leftover_files"].value("cause", "");
    }

    TempFolder dir;
    std::string set = dir / "sets/disk";
    std::mt19937_64 rnd;
    std::unique_ptr<CTestVolume> volume;
};

TEST_F(LeftoverTest, TheFilesOfAKilledBackupAreNamedInOrderAndTheNextBackupRemovesThem) {
    MakeVolume(3 << 20, 81);
    CliResult run = RunImgMerge(Backup("full"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    const std::vector<std::string> before = SetFiles(dir / "sets");
    ChangeVolume(6);
    const std::vector<std::string> incremental = Backup("incremental");

    // Killed while the twelfth new file or a later one is written.
    ASSERT_TRUE(CrashUntil(incremental, 40, 25, [&] { return SetFiles(dir / "sets").size() >= before.size() + 12; }));
    const std::vector<std::string> after = SetFiles(dir / "sets");
    ASSERT_GE(FileNumberOf(after.back()), 10u);

    // They are no damage: the backup record names them as a backup's that never finished.
    run = RunImgMerge({"verify", set, "--json"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("cut short"), std::string::npos) << run.err;
    EXPECT_EQ(ResultRecord(run.out)["backup"]["files"].size(), after.size() - before.size()) << run.out;

    // The next backup removes them, each named, by file number (NAME_9 before NAME_10).
    run = RunImgMerge(incremental);
    ASSERT_EQ(run.status, 0) << run.Describe();
    size_t at = 0;
    for (size_t i = before.size(); i < after.size(); ++i) {
        const size_t found = run.err.find(after[i], at);
        ASSERT_NE(found, std::string::npos) << after[i] << " in order: " << run.err;
        at = found + after[i].size();
    }
    EXPECT_EQ(RunImgMerge({"verify", set}).status, 0);
    run = RunImgMerge({"restore", set, "--version", "1", "--output", dir / "out.img"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(dir / "out.img") == volume->Bytes());
}

TEST_F(LeftoverTest, RecoverRemovesWhatAKilledFirstBackupLeft) {
    MakeVolume(1 << 20, 83);
    // Killed while a file after the first is written.
    ASSERT_TRUE(CrashUntil(Backup("full"), 4, 0, [&] { return SetFiles(dir / "sets").size() >= 2; }));
    CliResult run = RunImgMerge({"verify", set});
    EXPECT_EQ(run.status, 3) << "no complete version: " << run.Describe();
    EXPECT_NE(run.err.find("cut short"), std::string::npos) << run.err;
    run = RunImgMerge({"recover", dir / "sets"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(SetFiles(dir / "sets").empty()) << run.out;
    EXPECT_FALSE(fs::exists(dir / "sets/.disk.backup"));
    run = RunImgMerge(Backup("full"));
    ASSERT_EQ(run.status, 0) << run.Describe();
}

TEST_F(LeftoverTest, RecoverLeavesTheFilesOfADamagedNewestVersionWhereTheyAre) {
    MakeVolume(1 << 20, 91);
    CliResult run = RunImgMerge(Backup("full"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    ChangeVolume(1);
    run = RunImgMerge(Backup("incremental"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    std::vector<std::string> files = SetFiles(dir / "sets");
    fs::remove(files.back());  // the newest version's last file is lost
    files.pop_back();
    run = RunImgMerge({"recover", dir / "sets"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.out.find("left as they are"), std::string::npos) << run.out;
    EXPECT_EQ(SetFiles(dir / "sets"), files) << "nothing removed that may hold the newest backup";
}

}  // namespace
}  // namespace imgmerge::test
