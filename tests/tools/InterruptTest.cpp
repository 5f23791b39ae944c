// What an interruption, a full disk or a crash leaves: Ctrl-C stops a backup
// or a restore with status 130 and removes what it had written; a full disk
// ends it with status 4 the same way; the files a crashed backup left behind
// are named by the next backup, which refuses to write over them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string()[0] != '.')
            names.push_back(entry.path().filename().string());  // lock files stay
    std::sort(names.begin(), names.end());
    return names;
}

// A large sparse volume whose first MiBs hold data: reading its holes keeps
// a backup busy long after its first image file appeared.
void MakeSparseVolume(const std::string& path, uint64_t size, uint8_t seed) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(2 << 20);
    std::mt19937_64 rnd(seed);
    for (auto& b : data) b = static_cast<uint8_t>(rnd());
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

// Waits (without a time limit on the work itself) until `ready` holds.
template <class F>
bool WaitFor(F ready) {
    for (int i = 0; i < 60000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir / "sets"); }
    TempFolder dir;
    std::string set = dir / "sets/disk";
};

TEST_F(InterruptTest, CtrlCStopsTheFirstBackupAndLeavesNoImageFile) {
    MakeSparseVolume(dir / "big.img", 24ull << 30, 1);
    CCliProcess backup;
    ASSERT_TRUE(backup.Start({"backup", set, "--volume", dir / "big.img", "--kind", "full"}));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "sets/disk_0.kzi"); }));
    backup.Signal(SIGINT);
    const CliResult run = backup.Wait();
    EXPECT_EQ(run.status, 130) << run.Describe();
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 file(s) were removed"), std::string::npos) << run.err;
    EXPECT_TRUE(FilesIn(dir / "sets").empty());
}

TEST_F(InterruptTest, CtrlCStopsALaterBackupAndARestoreAndTheSetStaysAsItWas) {
    MakeSparseVolume(dir / "big.img", 3ull << 30, 2);
    CliResult run = RunImgMerge({"backup", set, "--volume", dir / "big.img", "--kind", "full"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    const auto before = FilesIn(dir / "sets");
    MakeSparseVolume(dir / "big.img", 3ull << 30, 3);

    // Held by the fault layer at its fifth change (its record made, its first file not yet
    // written), however fast the backup has become; the signal is seen once it goes on.
    CCliProcess backup;
    ASSERT_TRUE(
        backup.Start({"backup", set, "--volume", dir / "big.img", "--kind", "incremental", "--json"}, PausedAt(5)));
    ASSERT_TRUE(backup.WaitUntilStopped(10000)) << "the backup never reached its pause";
    backup.Signal(SIGINT);
    backup.Signal(SIGCONT);
    run = backup.Wait();
    EXPECT_EQ(run.status, 130) << run.Describe();
    EXPECT_EQ(FilesIn(dir / "sets"), before);
    const auto lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "error");
    EXPECT_EQ(lines.back()["kind"], "interrupted");
    run = RunImgMerge({"verify", set, "--version", "0"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(ResultRecord(RunImgMerge({"list", set, "--json"}).out)["versions"].size(), 1u);

    // Held after its temporary output is made, before the first write.
    CCliProcess restore;
    ASSERT_TRUE(restore.Start({"restore", set, "--version", "0", "--output", dir / "out.img"}, PausedAt(2)));
    ASSERT_TRUE(restore.WaitUntilStopped(10000)) << "the restore never reached its pause";
    bool temporary = false;
    for (const auto& name : FilesIn(dir.Path())) temporary = temporary || name.rfind("out.img.", 0) == 0;
    EXPECT_TRUE(temporary) << "held with its temporary output made";
    restore.Signal(SIGTERM);
    restore.Signal(SIGCONT);
    run = restore.Wait();
    EXPECT_EQ(run.status, 130) << run.Describe();
    for (const auto& name : FilesIn(dir.Path())) EXPECT_EQ(name.rfind("out.img", 0), std::string::npos) << name;
}

TEST_F(InterruptTest, AFullDiskEndsWithStatusFourAndRemovesTheUnfinishedVersion) {
    std::mt19937_64 rnd(TestSeed(21));
    CTestVolume volume(dir / "vol.img", 1 << 20);
    volume.FillMixed(rnd);
    ASSERT_TRUE(volume.Save());
    const std::vector<std::string> full = {"backup", set,    "--volume",        volume.Path(),
                                           "--kind", "full", "--max-file-size", "128K"};
    // The seventh mutating call is the first write of the first image file
    // (the backup record's create, write, sync and its note of that file come first).
    CliEnv fault;
    fault.vars.push_back({"IMGMERGE_FAULT", "enospc@7"});
    CliResult run = RunImgMerge(full, fault);
    EXPECT_EQ(run.status, 4) << run.Describe();
    EXPECT_NE(run.err.find("(disk full)"), std::string::npos);
    EXPECT_TRUE(FilesIn(dir / "sets").empty());

    run = RunImgMerge(full);
    ASSERT_EQ(run.status, 0) << run.Describe();
    const auto before = FilesIn(dir / "sets");
    volume.Change(rnd);
    ASSERT_TRUE(volume.Save());
    fault.vars[0].second = "enospc@2+";  // and every call after it
    run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental"}, fault);
    EXPECT_EQ(run.status, 4) << run.Describe();
    EXPECT_EQ(FilesIn(dir / "sets"), before);

    fault.vars[0].second = "enospc@2";
    run = RunImgMerge({"restore", set, "--version", "0", "--output", dir / "out.img"}, fault);
    EXPECT_EQ(run.status, 4) << run.Describe();
    for (const auto& name : FilesIn(dir.Path())) EXPECT_EQ(name.rfind("out.img", 0), std::string::npos) << name;
}

TEST_F(InterruptTest, FilesACrashedBackupLeftAreNamedAndNeverWrittenOver) {
    std::mt19937_64 rnd(TestSeed(31));
    CTestVolume volume(dir / "vol.img", 2 << 20);
    volume.FillMixed(rnd);
    ASSERT_TRUE(volume.Save());
    CliResult run =
        RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "full", "--max-file-size", "128K"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    const auto before = FilesIn(dir / "sets");
    for (int i = 0; i < 4; ++i) volume.Change(rnd);
    ASSERT_TRUE(volume.Save());
    const std::vector<std::string> incremental = {"backup", set,           "--volume",        volume.Path(),
                                                  "--kind", "incremental", "--max-file-size", "128K"};
    // The first crash point after which a file of the new version is on disk.
    std::vector<std::string> after;
    for (int call = 1; call < 100 && after.size() <= before.size(); ++call) {
        CliEnv crash;
        crash.vars.push_back({"IMGMERGE_FAULT", "crash@" + std::to_string(call)});
        run = RunImgMerge(incremental, crash);
        ASSERT_TRUE(run.status == 86 || run.status == 0) << run.Describe();
        ASSERT_EQ(run.status, 86) << "the backup ended before a crash left a file";
        after = FilesIn(dir / "sets");
    }
    ASSERT_GT(after.size(), before.size());
    std::vector<std::string> made;
    for (const auto& name : after)
        if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);

    // Without the backup record (a backup of an older program left them, or
    // a complete version was damaged later) nothing tells what they are.
    const std::string record = dir / "sets/.disk.backup";
    const std::string recordBytes = ReadWholeFile(record);
    ASSERT_FALSE(recordBytes.empty());
    fs::remove(record);
    run = RunImgMerge(incremental);
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("no complete version"), std::string::npos) << run.err;
    EXPECT_EQ(FilesIn(dir / "sets"), after) << "nothing written over, nothing removed";
    // The complete versions are still sound; verify names the leftovers as damage.
    run = RunImgMerge({"verify", set});
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.out.find("no complete version"), std::string::npos);
    EXPECT_NE(run.out.find("version 0 (full"), std::string::npos);

    // With it, the next backup removes them, names them, and goes through.
    ASSERT_TRUE(WriteWholeFile(record, recordBytes));
    run = RunImgMerge(incremental);
    EXPECT_EQ(run.status, 0) << run.Describe();
    for (const auto& name : made) EXPECT_NE(run.err.find(name), std::string::npos) << run.err;
    run = RunImgMerge({"restore", set, "--version", "1", "--output", dir / "out.img"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(dir / "out.img") == volume.Bytes());
}

}  // namespace
}  // namespace imgmerge::test
