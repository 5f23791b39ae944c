// The program's own units around a set's entry: which lock a command line's
// SET stands for, and the lock file itself.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempFolder.h"
#include "tools/imgmerge/FileLock.h"
#include "tools/imgmerge/SetEntry.h"

namespace imgmerge::test {
namespace {

using host::CFileLock;
using host::CSetEntry;

// Only a last underscore followed by digits counts as a file number, and only before .kzi. So
// my_set_3.kzi loses just _3, disk_x.kzi keeps _x, and _5.kzi stays _5 since the name would
// otherwise be empty.
TEST(SetEntryTest, ASetIsLockedByItsNameWhicheverOfItsFilesNamesIt) {
    const struct {
        const char* leaf;
        const char* name;
    } cases[] = {
        {"disk", "disk"},         {"disk_0.kzi", "disk"},   {"disk_17.kzi", "disk"}, {"my_set_3.kzi", "my_set"},
        {"my_set", "my_set"},     {"disk.kzi", "disk"},     {"disk_x.kzi", "disk_x"}, {"_5.kzi", "_5"},
        {"disk_.kzi", "disk_"},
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

}  // namespace
}  // namespace imgmerge::test
