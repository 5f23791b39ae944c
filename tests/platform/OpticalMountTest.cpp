/*
 * Checks how a path is turned into its place on a mounted file system and when it counts as lying
 * on an optical disc. The table lookup works on mount table text passed in, so its paths need not
 * exist, while the later tests use real folders and links. The optical test folder is set through
 * a free function and outlives a fixture object, so it has to be cleared after each test.
 */
#include "platform/OpticalMount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::plat {
namespace {

// A mount table of a machine with a disc in /dev/sr1 mounted twice: whole at
// "/media/my disc" (escaped space) and its folder "/set" bound to /srv/backup.
const char kMountInfo[] =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "40 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw\n"
    "61 22 11:1 / /media/my\\040disc ro,nosuid shared:30 - iso9660 /dev/sr1 ro\n"
    "62 22 11:1 /set /srv/backup ro shared:30 - iso9660 /dev/sr1 ro\n"
    "63 22 8:3 / /media/my\\040disc/inner rw - ext4 /dev/sda3 rw\n"
    "malformed\n";

TEST(OpticalMount, ThePlaceIsBelowTheLongestMountPointOnTheMountedRoot) {
    struct Case {
        const char* path;
        const char* place;  // nullptr: no mount holds it
    } cases[] = {
        {"/media/my disc/set/disk_0.kzi", "set/disk_0.kzi"},
        {"/media/my disc", ""},
        {"/srv/backup/disk_1.kzi", "set/disk_1.kzi"},  // bind mount of a disc folder
        {"/srv/backup", "set"},
        {"/media/my disc/inner/x", "x"},            // the later, deeper mount hides the disc
        {"/media/my discs/x", "media/my discs/x"},  // a name that only begins like the mount point
        {"/home/u/x.kzi", "home/u/x.kzi"},
    };
    // Traced for "/srv/backup/disk_1.kzi": both "/" and "/srv/backup" hold it, the longer one wins
    // and leaves "disk_1.kzi", and the mounted root "/set" goes in front, giving "set/disk_1.kzi".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Refilled for each case, so an expected empty place proves that the function wrote it.
        std::string place = "unchanged";
        ASSERT_TRUE(PlaceOnMountedFileSystem(kMountInfo, c.path, &place));
        EXPECT_EQ(place, c.place);
    }
    std::string place = "unchanged";
    EXPECT_FALSE(PlaceOnMountedFileSystem("", "/x", &place));
    // This table has no entry for "/", so nothing holds "/x"; on failure the output keeps its old
    // value.
    EXPECT_FALSE(PlaceOnMountedFileSystem("61 22 11:1 / /media/cd ro - iso9660 /dev/sr1 ro\n", "/x", &place));
    EXPECT_EQ(place, "unchanged");
}

TEST(OpticalMount, PathsBelowAFolderAreCutOnWholeNames) {
    std::string rest = "unchanged";
    EXPECT_TRUE(PathBelow("/a/b/c", "/a/b", &rest));
    EXPECT_EQ(rest, "c");
    EXPECT_TRUE(PathBelow("/a/b", "/a/b", &rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(PathBelow("/a", "/", &rest));
    EXPECT_EQ(rest, "a");
    rest = "unchanged";
    // "/a/bc" begins with the text "/a/b", but the next character is no slash, so it is a
    // different name.
    EXPECT_FALSE(PathBelow("/a/bc", "/a/b", &rest));
    EXPECT_FALSE(PathBelow("/a", "/a/b", &rest));
    EXPECT_FALSE(PathBelow("/a", "", &rest));
    EXPECT_EQ(rest, "unchanged");
}

TEST(OpticalMount, CanonicalPathsResolveWhatExistsAndKeepTheRest) {
    test::TempFolder dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    // The expected value is made canonical too, because the path of the temporary folder may
    // itself run through a link.
    const std::string real = CanonicalPath(dir / "real");
    EXPECT_EQ(real.front(), '/');
    EXPECT_EQ(CanonicalPath(dir / "link/new/file.kzi"), real + "/new/file.kzi");
    EXPECT_EQ(CanonicalPath(dir / "real/../real/file.kzi"), real + "/file.kzi");

    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(real.c_str()), 0);
    EXPECT_EQ(CanonicalPath("sub/file.kzi"), real + "/sub/file.kzi");
    ASSERT_EQ(chdir(cwd), 0);
}

class OpticalTestFolderTest : public testing::Test {
protected:
    void TearDown() override { SetOpticalFolderForTesting(nullptr, 0); }
    test::TempFolder m_dir;
};

TEST_F(OpticalTestFolderTest, TheTestFolderIsAnOpticalMountOfItsRecorder) {
    // Only "disc" is created. "set/disk_0.kzi" never exists, so the lookups below must work for
    // files not yet written.
    ASSERT_EQ(mkdir((m_dir / "disc").c_str(), 0700), 0);
    ASSERT_EQ(symlink((m_dir / "disc").c_str(), (m_dir / "alias").c_str()), 0);
    const std::u16string file = Utf8ToUtf16(m_dir / "disc/set/disk_0.kzi");
    // Starts at a value other than the 3 set below, so the later check proves it was written.
    uint32_t recorder = 99;
    std::u16string place;
    EXPECT_FALSE(IsOpticalPath(file.c_str(), &recorder));
    EXPECT_FALSE(OpticalDiscPath(file.c_str(), &place));

    SetOpticalFolderForTesting(Utf8ToUtf16(m_dir / "disc").c_str(), 3);
    EXPECT_TRUE(IsOpticalPath(file.c_str(), &recorder));
    EXPECT_EQ(recorder, 3u);
    ASSERT_TRUE(OpticalDiscPath(file.c_str(), &place));
    EXPECT_EQ(place, u"set/disk_0.kzi");
    // Found through a link too, and not beside the folder or as the folder itself.
    ASSERT_TRUE(OpticalDiscPath(Utf8ToUtf16(m_dir / "alias/a.kzi").c_str(), &place));
    EXPECT_EQ(place, u"a.kzi");
    EXPECT_FALSE(IsOpticalPath(Utf8ToUtf16(m_dir / "discs/a.kzi").c_str(), &recorder));
    // Here the folder itself is refused, although PathBelow accepts equal paths and returns an
    // empty rest.
    EXPECT_FALSE(OpticalDiscPath(Utf8ToUtf16(m_dir / "disc").c_str(), &place));
    EXPECT_FALSE(OpticalDiscPath(nullptr, &place));

    SetOpticalFolderForTesting(nullptr, 0);
    EXPECT_FALSE(IsOpticalPath(file.c_str(), &recorder));
}

}  // namespace
}  // namespace imgmerge::plat
