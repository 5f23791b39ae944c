// The program's own units around a set's entry: which lock a command line's
// SET stands for, and the lock file itself.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/TempFolder.h"
#include "tools/imgmerge/engine/FileLock.h"
#include "tools/imgmerge/engine/SetEntry.h"

namespace imgmerge::test {
namespace {

using host::CFileLock;
using host::CSetEntry;

TEST(SetEntryTest, ASetIsLockedByItsNameWhicheverOfItsFilesNamesIt) {
    const struct {
        const char* leaf;
        const char* name;
    } cases[] = {
        {"disk", "disk"},           {"disk_0.kzi", "disk"}, {"disk_17.kzi", "disk"},
        {"my_set_3.kzi", "my_set"}, {"my_set", "my_set"},   {"disk.kzi", "disk"},
        {"disk_x.kzi", "disk_x"},   {"_5.kzi", "_5"},       {"disk_.kzi", "disk_"},
    };
    for (const auto& c : cases) EXPECT_EQ(CSetEntry::SetNameOf(c.leaf), c.name) << c.leaf;
    EXPECT_EQ(CSetEntry::SetLockPath("/b/sets", "disk"), "/b/sets/.disk.lock");
}

TEST(SetEntryTest, TheLockFileIsKeptSharedLocksShareAndALinkIsRefused) {
    TempFolder dir;
    const std::string path = dir / ".disk.lock";
    std::string problem;
    {
        // Three locks on one path within one process: the test needs each object to hold its own
        // lock, so that c can conflict with a and b.
        CFileLock a, b, c;
        ASSERT_EQ(a.Lock(path, CFileLock::Mode::Shared, false, &problem), RC_OK) << problem;
        EXPECT_EQ(b.Lock(path, CFileLock::Mode::Shared, false, &problem), RC_OK) << problem;
        EXPECT_EQ(ResultCode(c.Lock(path, CFileLock::Mode::Exclusive, false, &problem)), RC_BUSY);
        a.Unlock();
        b.Unlock();
        // Exclusive succeeds only after both shared holders have let go.
        EXPECT_EQ(c.Lock(path, CFileLock::Mode::Exclusive, false, &problem), RC_OK) << problem;
    }
    // The locks are destroyed by now. A lock file deleted on release could let one program hold
    // the old file while another locks a new one of the same name.
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The link's target does not exist, so an open that followed the link and created files would
    // leave "elsewhere" behind.
    std::filesystem::create_symlink(dir / "elsewhere", dir / ".other.lock");
    CFileLock linked;
    EXPECT_EQ(ResultCode(linked.Lock(dir / ".other.lock", CFileLock::Mode::Exclusive, false, &problem)),
              RC_OPEN_FAILED);
    EXPECT_NE(problem.find("symbolic link"), std::string::npos) << problem;
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere")) << "nothing made through the link";
}

// Its maker removes a lock file only while no other command has it; one
// waiting for it then locks the file the name has afterwards, never the
// removed one, so that two commands never hold "one" lock at once.
TEST(SetEntryTest, ALockFileGoesOnlyFromItsMakerAndAWaiterLocksItsSuccessor) {
    TempFolder dir;
    const std::string path = dir / ".disk.lock";
    std::string problem;
    CFileLock maker, reader, made;
    ASSERT_EQ(maker.Lock(path, CFileLock::Mode::Shared, false, &problem), RC_OK) << problem;
    EXPECT_TRUE(maker.Made());
    ASSERT_EQ(reader.Lock(path, CFileLock::Mode::Shared, false, &problem), RC_OK) << problem;
    EXPECT_FALSE(reader.Made());
    EXPECT_FALSE(reader.RemoveMadeFile()) << "not its file";
    EXPECT_FALSE(maker.RemoveMadeFile()) << "another command holds it";
    EXPECT_TRUE(std::filesystem::exists(path));
    reader.Unlock();

    std::filesystem::remove(path);
    ASSERT_EQ(made.Lock(path, CFileLock::Mode::Exclusive, false, &problem), RC_OK) << problem;
    ASSERT_TRUE(made.Made());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    CFileLock waiter;
    Result waited = RC_FAILED;
    std::thread wait([&] {
        std::string why;
        waited = waiter.Lock(path, CFileLock::Mode::Exclusive, true, &why);
    });
    // The waiter is blocked in its flock on this very file when /proc/locks
    // shows a waiting entry ("->") for its inode.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto blocked = [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
        return false;
    };
    for (int i = 0; i < 20000 && !blocked(); ++i) usleep(100);
    ASSERT_TRUE(blocked());
    EXPECT_TRUE(made.RemoveMadeFile());
    wait.join();
    ASSERT_EQ(waited, RC_OK);
    EXPECT_TRUE(waiter.Held());
    // The waiter holds the file of the name now: nobody else gets it.
    CFileLock other;
    EXPECT_EQ(ResultCode(other.Lock(path, CFileLock::Mode::Exclusive, false, &problem)), RC_BUSY);
}

}  // namespace
}  // namespace imgmerge::test
