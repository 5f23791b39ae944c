// Volumes on block devices: backed up from one, restored onto another (loop
// devices over files; skipped where they cannot be set up).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

// A loop device over a file, detached at the end.
class CLoopDevice {
public:
    explicit CLoopDevice(const std::string& file) {
        if (geteuid() != 0) return;
        const std::string command = "losetup -f --show '" + file + "' 2>/dev/null";
        if (std::FILE* p = popen(command.c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p)) m_path = std::string(line, strcspn(line, "\n"));
            pclose(p);
        }
    }
    ~CLoopDevice() {
        if (!m_path.empty()) std::system(("losetup -d " + m_path + " 2>/dev/null").c_str());
    }
    CLoopDevice(const CLoopDevice&) = delete;
    CLoopDevice& operator=(const CLoopDevice&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

bool WriteDevice(const std::string& device, const std::vector<uint8_t>& bytes) {
    const int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

TEST(BlockDeviceTest, AVolumeIsBackedUpFromADeviceAndRestoredOntoOne) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "sets");
    CTestVolume volume(dir / "source.img", 4 << 20);
    std::mt19937_64 rnd(TestSeed(71));
    volume.FillMixed(rnd);
    ASSERT_TRUE(volume.Save());
    ASSERT_TRUE(WriteWholeFile(dir / "target.img", std::string(4 << 20, '\x55')));
    CLoopDevice source(volume.Path()), target(dir / "target.img");
    if (source.Path().empty() || target.Path().empty()) GTEST_SKIP() << "no loop devices here";

    const std::string set = dir / "sets/disk";
    CliResult run = RunImgMerge({"backup", set, "--volume", source.Path(), "--kind", "full"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    const std::vector<uint8_t> v0 = volume.Bytes();
    volume.Change(rnd);
    ASSERT_TRUE(WriteDevice(source.Path(), volume.Bytes()));
    run = RunImgMerge({"backup", set, "--volume", source.Path(), "--kind", "incremental"});
    ASSERT_EQ(run.status, 0) << run.Describe();

    // A device is written over only when asked to, zeros included.
    run = RunImgMerge({"restore", set, "--version", "0", "--output", target.Path()});
    EXPECT_EQ(run.status, 2) << run.Describe();
    run = RunImgMerge({"restore", set, "--version", "0", "--output", target.Path(), "--force"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(target.Path()) == v0);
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

    // The third write to the device fails: two MiB of the volume are on it.
    CliEnv fault;
    fault.vars.push_back({"IMGMERGE_FAULT", "eio@3"});
    run = RunImgMerge({"restore", set, "--version", "0", "--output", target.Path(), "--force"}, fault);
    EXPECT_EQ(run.status, 4) << run.Describe();
    EXPECT_NE(run.err.find("the device " + target.Path() + " is partly written (2.0 MiB of 4.0 MiB)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("no output file"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace imgmerge::test
