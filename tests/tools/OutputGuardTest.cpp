// What the program refuses to write, or to read, before it opens anything:
// a restore whose output is one of a set's own files, however it is reached;
// a FIFO, socket, character device or folder as an output or a volume (refused
// at once, never waited on); a backup that would read its own set or the
// device its folder lies on; a restore onto a device that holds a mounted
// file system.  The oracle of every refusal: status 2, and every file of the
// set's folder with the names and bytes it had, every version restoring as
// before.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CliRun.h"
#include "MergeChain.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// Runs that might wait forever are cut off here: a refusal comes at once.
constexpr int kLimitMs = 20000;

// A socket bound to `path`, kept while the object lives.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        path.copy(address.sun_path, path.size());
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~BoundSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    bool Ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

class OutputGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ChainOptions options;
        options.kinds = {"full", "incremental"};
        options.volumeSize = 512 * 1024;
        options.maxFileSize = "64K";
        options.compress = "none";
        std::string failure;
        ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;
    }
    // Every file of the set is as it was, and every version restores as before.
    void ExpectSetIntact(const std::map<std::string, std::string>& before) {
        EXPECT_TRUE(chain.Snapshot() == before) << "a file of the set's folder changed";
        const CliResult run = chain.Run({"verify", chain.Set()});
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_EQ(chain.CheckRestores(), "");
    }
    CliResult Restore(const std::string& output) const {
        return RunImgMergeWithin(kLimitMs, {"restore", chain.Set(), "--version", "1", "--output", output, "--force"});
    }

    TempFolder dir;
    CMergeChain chain;
};

TEST_F(OutputGuardTest, ARestoreIntoTheSetIsRefusedHoweverTheOutputReachesIt) {
    const std::string folder = chain.Folder();
    // A recovery folder without a journal: nothing is pending, but it is the set's.
    fs::create_directory(folder + "/VORecovery");
    ASSERT_TRUE(WriteWholeFile(folder + "/VORecovery/TrackLog.itm", ""));
    std::vector<std::string> outputs;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".kzi") outputs.push_back(entry.path().string());
    ASSERT_GE(outputs.size(), 4u) << "several image files per version";
    const std::string newest = folder + "/disk_" + std::to_string(outputs.size() - 1) + ".kzi";
    ASSERT_TRUE(fs::exists(newest));
    ASSERT_TRUE(fs::exists(folder + "/.disk.hashes"));
    fs::create_symlink(folder + "/disk_0.kzi", dir / "link.img");
    fs::create_hard_link(newest, dir / "hard.img");
    fs::create_directory_symlink(folder, dir / "folder-link");
    const std::vector<std::string> more = {
        folder + "/.disk.hashes",
        folder + "/.disk.full.hashes",
        folder + "/.disk.lock",
        folder + "/.disk.backup",  // a backup's intent record, present or not
        folder + "/.disk.backup-lock",
        folder + "/.imgmerge.lock",
        folder + "/VORecovery",
        folder + "/VORecovery/TrackLog.itm",
        folder + "/VORecovery/restored.img",  // a new file in the recovery folder
        dir / "link.img",
        dir / "hard.img",
        folder + "/../sets/disk_0.kzi",
        dir / "folder-link/disk_1.kzi",
        folder + "/disk_99.kzi",  // a file of the set not made yet
        folder,
        folder + "/",
    };
    outputs.insert(outputs.end(), more.begin(), more.end());
    const auto before = chain.Snapshot();
    for (const std::string& output : outputs) {
        SCOPED_TRACE(output);
        const CliResult run = Restore(output);
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find("--output " + output), std::string::npos) << "one sentence names it: " << run.err;
        EXPECT_NE(run.err.find("image set"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.img"));
    EXPECT_EQ(ReadWholeFile(dir / "hard.img"), ReadWholeFile(newest));
    ExpectSetIntact(before);

    // --force still replaces an ordinary file, in the set's folder too.
    ASSERT_TRUE(WriteWholeFile(folder + "/restored.img", "an older restore"));
    const CliResult run = Restore(folder + "/restored.img");
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(folder + "/restored.img") == chain.States()[1][0]);
}

TEST_F(OutputGuardTest, AFifoSocketCharacterDeviceOrFolderIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "fifo-link");
    fs::create_directory(dir / "folder");
    BoundSocket socket(dir / "socket");
    ASSERT_TRUE(socket.Ok());
    const auto before = chain.Snapshot();
    const std::string volume = dir / "vol0.img";
    for (const std::string& path :
         {dir / "fifo", dir / "fifo-link", dir / "socket", std::string("/dev/null"), dir / "folder"}) {
        SCOPED_TRACE(path);
        CliResult run = Restore(path);
        EXPECT_FALSE(run.timedOut) << "the restore waited on " << path;
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find("--output " + path + " is a"), std::string::npos) << run.err;
        for (const char* kind : {"full", "incremental"}) {
            run = RunImgMergeWithin(kLimitMs,
                                    {"backup", chain.Set(), "--kind", kind, "--volume", volume, "--volume", path});
            EXPECT_FALSE(run.timedOut) << "the backup waited on " << path;
            EXPECT_EQ(run.status, 2) << run.Describe();
            EXPECT_NE(run.err.find("the volume " + path + " is a"), std::string::npos) << run.err;
        }
        // A new set is refused before its folder is made.
        run = RunImgMergeWithin(kLimitMs, {"backup", dir / "new/disk", "--kind", "full", "--volume", path});
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_FALSE(fs::exists(dir / "new"));
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    ExpectSetIntact(before);
}

TEST_F(OutputGuardTest, ABackupNeverReadsTheSetItWrites) {
    const std::string folder = chain.Folder();
    fs::create_hard_link(folder + "/disk_0.kzi", dir / "hard.img");
    const auto before = chain.Snapshot();
    for (const std::string& volume : {folder + "/disk_0.kzi", dir / "hard.img", folder + "/.disk.hashes"}) {
        SCOPED_TRACE(volume);
        const CliResult run = chain.Run({"backup", chain.Set(), "--kind", "full", "--volume", volume});
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find("a backup cannot read the set it writes"), std::string::npos) << run.err;
    }
    ExpectSetIntact(before);
}

// A file system on a loop device, mounted on DIR/mnt (root only).
class MountedLoop {
public:
    MountedLoop(const std::string& dir) : m_image(dir + "/fs.img"), m_mount(dir + "/mnt") {
        if (geteuid() != 0 || !WriteWholeFile(m_image, "") || truncate(m_image.c_str(), 16 << 20) != 0) return;
        if (std::system(("mkfs.ext4 -q -F '" + m_image + "' >/dev/null 2>&1").c_str()) != 0) return;
        m_loop = std::make_unique<CLoopDevice>(m_image);
        fs::create_directory(m_mount);
        m_mounted = !m_loop->Path().empty() && mount(m_loop->Path().c_str(), m_mount.c_str(), "ext4", 0, nullptr) == 0;
    }
    ~MountedLoop() { Unmount(); }
    MountedLoop(const MountedLoop&) = delete;
    MountedLoop& operator=(const MountedLoop&) = delete;
    void Unmount() {
        if (m_mounted) umount(m_mount.c_str());
        m_mounted = false;
    }
    bool Mounted() const { return m_mounted; }
    const std::string& Device() const { return m_loop->Path(); }
    const std::string& MountPoint() const { return m_mount; }

private:
    std::string m_image, m_mount;
    std::unique_ptr<CLoopDevice> m_loop;
    bool m_mounted = false;
};

TEST_F(OutputGuardTest, AMountedDeviceIsNeitherWrittenNorBackedUpIntoItself) {
    MountedLoop loop(dir.Path());
    if (!loop.Mounted()) GTEST_SKIP() << "no loop device can be made and mounted here";
    const std::string marker = loop.MountPoint() + "/kept.txt";
    ASSERT_TRUE(WriteWholeFile(marker, "the mounted file system's own file"));

    // A set whose folder lies on the device it backs up.
    const std::string inside = loop.MountPoint() + "/sets/disk";
    CliResult run = chain.Run({"backup", inside, "--kind", "full", "--volume", loop.Device()});
    EXPECT_EQ(run.status, 2) << run.Describe();
    EXPECT_NE(run.err.find("would read itself"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(loop.MountPoint() + "/sets")) << "refused before the folder is made";

    run = Restore(loop.Device());
    EXPECT_EQ(run.status, 2) << run.Describe();
    EXPECT_NE(run.err.find("mounted file system"), std::string::npos) << run.err;
    EXPECT_EQ(ReadWholeFile(marker), "the mounted file system's own file");

    // Once it is unmounted, --force writes over it.
    const std::string device = loop.Device();
    loop.Unmount();
    run = Restore(device);
    ASSERT_EQ(run.status, 0) << run.Describe();
    const std::vector<uint8_t> restored = ReadFileBytes(device);
    ASSERT_GE(restored.size(), chain.States()[1][0].size());
    EXPECT_TRUE(std::equal(chain.States()[1][0].begin(), chain.States()[1][0].end(), restored.begin()));
}

}  // namespace
}  // namespace imgmerge::test
