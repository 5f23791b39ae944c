// Volumes on block devices: backed up from one, restored onto another (loop
// devices over files; skipped where they cannot be set up).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

// Writes the bytes from the device's start. A short write counts as failure, and fsync makes an
// error in writing them out show here rather than go unnoticed.
bool WriteDevice(const std::string& device, const std::vector<uint8_t>& bytes) {
    const int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

// Takes a full and an incremental backup from one device, then restores both versions in turn onto
// another and compares every byte.
TEST(BlockDeviceTest, AVolumeIsBackedUpFromADeviceAndRestoredOntoOne) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "sets");
    CTestVolume volume(dir / "source.img", 4 << 20);
    std::mt19937_64 rnd(TestSeed(71));
    volume.FillMixed(rnd);
    ASSERT_TRUE(volume.Save());
    // The target is as large as the volume and filled with 0x55, so a zero range that the restore
    // left out would show as old bytes.
    ASSERT_TRUE(WriteWholeFile(dir / "target.img", std::string(4 << 20, '\x55')));
    CLoopDevice source(volume.Path()), target(dir / "target.img");
    if (source.Path().empty() || target.Path().empty()) GTEST_SKIP() << "no loop devices here";

    const std::string set = dir / "sets/disk";
    CliResult run = RunImgMerge({"backup", set, "--volume", source.Path(), "--kind", "full"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    // A copy, taken before Change alters the volume: version 0 is compared with it later.
    const std::vector<uint8_t> v0 = volume.Bytes();
    volume.Change(rnd);
    // The change goes in through the device, not by saving the file beneath it, so the incremental
    // reads what was written to the device.
    ASSERT_TRUE(WriteDevice(source.Path(), volume.Bytes()));
    run = RunImgMerge({"backup", set, "--volume", source.Path(), "--kind", "incremental"});
    ASSERT_EQ(run.status, 0) << run.Describe();

    // A device is written over only when asked to, zeros included.
    run = RunImgMerge({"restore", set, "--version", "0", "--output", target.Path()});
    EXPECT_EQ(run.status, 2) << run.Describe();
    run = RunImgMerge({"restore", set, "--version", "0", "--output", target.Path(), "--force"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(target.Path()) == v0);
    // The target now holds version 0, so whatever differs in version 1 must be written over it,
    // ranges that became zeros too.
    run = RunImgMerge({"restore", set, "--version", "1", "--output", target.Path(), "--force"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(target.Path()) == volume.Bytes());
}

TEST(BlockDeviceTest, ARestoreCutShortSaysTheDeviceIsPartlyWritten) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "sets");
    CTestVolume volume(dir / "source.img", 4 << 20);
    std::mt19937_64 rnd(TestSeed(73));
    volume.FillMixed(rnd);
    ASSERT_TRUE(volume.Save());
    ASSERT_TRUE(WriteWholeFile(dir / "target.img", std::string(4 << 20, '\x55')));
    CLoopDevice target(dir / "target.img");
    if (target.Path().empty()) GTEST_SKIP() << "no loop devices here";
    const std::string set = dir / "sets/disk";
    CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "full"});
    ASSERT_EQ(run.status, 0) << run.Describe();

    // The third write to the device fails: what the first two wrote is on it.
    CliEnv fault;
    // Set only for the restore; the backup above has already run without it.
    fault.vars.push_back({"IMGMERGE_FAULT", "eio@3"});
    run = RunImgMerge({"restore", set, "--version", "0", "--output", target.Path(), "--force"}, fault);
    EXPECT_EQ(run.status, 4) << run.Describe();
    // The amount written follows the bracket and is not fixed here; the next checks pin the total
    // and that the amount is not zero.
    EXPECT_NE(run.err.find("the device " + target.Path() + " is partly written ("), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" of 4.0 MiB): what it held before is gone"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("partly written (0 B"), std::string::npos) << run.err;
    // This would be untrue of a device, which stays in place with part of the new content.
    EXPECT_EQ(run.err.find("no output file"), std::string::npos) << run.err;
}

TEST(BlockDeviceTest, AStoppedRestoreSaysTheDeviceIsPartlyWritten) {
    // A large volume, data at its start and holes behind: the restore writes
    // the holes' zeros to the device long after its first bytes are there.
    TempFolder dir;
    std::filesystem::create_directories(dir / "sets");
    // 1 GiB, so that the restore still has much to write when the signal comes.
    const uint64_t size = 1ull << 30;
    std::vector<uint8_t> head(1 << 20);
    std::mt19937_64 rnd(TestSeed(75));
    // No byte is zero, so the head cannot be mistaken for the zeros the target starts with.
    for (auto& b : head) b = static_cast<uint8_t>(rnd() | 1);
    // Both files get the full size, but only the source gets data; the target reads as zeros until
    // the restore writes to it.
    for (const std::string& file : {dir / "source.img", dir / "target.img"}) {
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        if (file == dir / "source.img") {
            ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        }
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }
    CLoopDevice target(dir / "target.img");
    if (target.Path().empty()) GTEST_SKIP() << "no loop devices here";
    const std::string set = dir / "sets/disk";
    CliResult run = RunImgMerge({"backup", set, "--volume", dir / "source.img", "--kind", "full"});
    ASSERT_EQ(run.status, 0) << run.Describe();

    CCliProcess restore;
    // Start is followed by polling and Wait, so the restore runs while the test watches the
    // device.
    ASSERT_TRUE(restore.Start({"restore", set, "--version", "0", "--output", target.Path(), "--force"}));
    const int device = open(target.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    bool started = false;
    std::vector<uint8_t> seen(4096);
    // Looks about once a millisecond, for at least a minute in all if nothing comes, and stops as
    // soon as the first 4 KiB of the head are on the device. Signalling before that could stop the
    // restore with nothing written, and the message expected below would not apply.
    for (int i = 0; i < 60000 && !started; ++i) {
        started = pread(device, seen.data(), seen.size(), 0) == ssize_t(seen.size()) &&
                  std::equal(seen.begin(), seen.end(), head.begin());
        if (!started) usleep(1000);
    }
    close(device);
    ASSERT_TRUE(started) << "the restore wrote nothing to the device";
    restore.Signal(SIGTERM);
    run = restore.Wait();
    EXPECT_EQ(run.status, 130) << run.Describe();
    // Matched only up to "partly written", as the amount depends on when the signal arrived.
    EXPECT_NE(run.err.find("the restore was stopped; the device " + target.Path() + " is partly written"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("no output file"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace imgmerge::test
