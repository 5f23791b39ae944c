// The recovery folder: its length limit, creation over an existing one,
// removal of one that is gone, and the codes of its own module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "../MergeTestSupport.h"
#include "platform/FaultInjection.h"

namespace imgmerge::test {
namespace {

// Drives the static Create and Remove of CImgMergeTempDir against real folders and checks both the
// returned code and what is left on disk. Each test gets a fresh scratch folder from the fixture
// and passes it as a base ending in "/", under which VORecovery is expected. Error paths that a
// real folder cannot easily produce are forced through the process-wide fault switch, armed just
// before the call under test.
class TempDir : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so an armed fault cannot leak into the next
    // test. The destructor body also runs before the members are destroyed, so the fault is off by
    // the time the scratch folder goes.
    ~TempDir() override { plat::fault::Disarm(); }

    // A folder path of exactly `units` units ending in "/", made of real folders.
    std::u16string BaseOfLength(size_t units) {
        // Each round adds "/" and up to 200 letters, which keeps a single name below the usual
        // 255-byte limit. With a 40-byte scratch path and 260 units, the first round reaches 241,
        // the second adds "/" and 17 letters to reach 259, and the final "/" makes 260.
        std::string path = folder.Path();
        while (path.size() + 1 < units) {
            const size_t room = units - path.size() - 1;  // what is left before the final "/"
            size_t part = std::min<size_t>(200, room - 1);
            // With room 202, a part of 200 would leave room 1 for the next round, enough for a "/"
            // but no name. Taking 199 instead leaves room 2, which holds "/" and one letter.
            if (room - 1 - part == 1) --part;  // never leave a one-unit gap ("/" alone)
            path.push_back('/');
            path.append(part, 'd');
            // The result is not looked at because a second call in the same test can meet a folder
            // the first one made.
            mkdir(path.c_str(), 0755);
        }
        path += "/";
        EXPECT_EQ(path.size(), units);
        return U16(path);
    }
    std::string RecoveryFolder() const { return folder.File("VORecovery"); }
    std::u16string Base() const { return folder.Path16() + u"/"; }

    ScratchFolder folder;
};

TEST_F(TempDir, CreatesTheRecoveryFolderAndReusesAnExistingOne) {
    ASSERT_EQ(CImgMergeTempDir::Create(Base().c_str()), RC_OK);
    EXPECT_TRUE(Exists(RecoveryFolder()));
    // The journal is the set's business alone, whatever the umask.
    struct stat st {};
    ASSERT_EQ(stat(RecoveryFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A marker file: if the second Create removed and remade the folder, it would be gone.
    WriteFile(RecoveryFolder() + "/TrackLog.itm");
    EXPECT_EQ(CImgMergeTempDir::Create(Base().c_str()), RC_OK) << "already there";
    EXPECT_TRUE(Exists(RecoveryFolder() + "/TrackLog.itm"));
}

// A link where the recovery folder should be is refused: the journal is
// never written to the place it points at.
TEST_F(TempDir, ALinkInThePlaceOfTheRecoveryFolderIsRefused) {
    ScratchFolder elsewhere;
    // The link leads to a real folder, so a check that follows links would take it for an existing
    // recovery folder.
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), RecoveryFolder().c_str()), 0);
    EXPECT_EQ(ResultCode(CImgMergeTempDir::Create(Base().c_str())), RC_BAD_DATA);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
    // unlink takes away the link itself and leaves its target alone, which frees the name for the
    // plain file tried next.
    ASSERT_EQ(unlink(RecoveryFolder().c_str()), 0);
    WriteFile(RecoveryFolder());
    EXPECT_EQ(ResultCode(CImgMergeTempDir::Create(Base().c_str())), RC_BAD_DATA) << "a file in its place";
}

// The limit counts the base with its final "/" but not the ten units of "VORecovery", so the
// accepted folder has a path of 270 units. Remove has to accept the same length, or a folder could
// be made that cannot be taken away.
TEST_F(TempDir, ABaseOf260UnitsFitsAnd261DoesNot) {
    const std::u16string fits = BaseOfLength(260);
    ASSERT_EQ(CImgMergeTempDir::Create(fits.c_str()), RC_OK);
    EXPECT_TRUE(Exists(U8(fits) + "VORecovery"));
    EXPECT_EQ(CImgMergeTempDir::Remove(fits.c_str()), RC_OK);

    const std::u16string tooLong = BaseOfLength(261);
    const Result r = CImgMergeTempDir::Create(tooLong.c_str());
    EXPECT_EQ(ResultCode(r), RC_INVALID_ARG);
    EXPECT_EQ(ResultModule(r), MODULE_TEMPDIR);
    // The length must be refused before anything is made on disk.
    EXPECT_FALSE(Exists(U8(tooLong) + "VORecovery"));
}

TEST_F(TempDir, RefusalsCarryModule242) {
    // The calls run while the array is being filled, in the order written; the loop below only
    // inspects their results.
    struct Case {
        Result r;
        uint32_t code;
    } cases[] = {
        {CImgMergeTempDir::Create(nullptr), RC_INVALID_ARG},
        {CImgMergeTempDir::Remove(nullptr), RC_INVALID_ARG},
        {CImgMergeTempDir::Create((folder.Path16() + u"/missing/").c_str()), RC_CREATE_DIR_FAILED},
    };
    // Both halves of the result matter: the code tells what went wrong, the module tells which
    // part reported it.
    for (const Case& c : cases) {
        EXPECT_EQ(ResultCode(c.r), c.code);
        EXPECT_EQ(ResultModule(c.r), MODULE_TEMPDIR);
    }
}

TEST_F(TempDir, RemovingAFolderThatIsGoneSucceeds) {
    // Here the base exists without a recovery folder; in the next call the base itself does not
    // exist either. Both count as already removed.
    EXPECT_EQ(CImgMergeTempDir::Remove(Base().c_str()), RC_OK);
    EXPECT_EQ(CImgMergeTempDir::Remove((folder.Path16() + u"/missing/").c_str()), RC_OK);
}

TEST_F(TempDir, ANonEmptyFolderStays) {
    ASSERT_EQ(CImgMergeTempDir::Create(Base().c_str()), RC_OK);
    WriteFile(RecoveryFolder() + "/TrackLog.itm");
    // Remove does not empty the folder first, so a journal still lying in it survives and the
    // caller gets an error.
    const Result r = CImgMergeTempDir::Remove(Base().c_str());
    EXPECT_EQ(ResultCode(r), RC_REMOVE_DIR_FAILED);
    EXPECT_EQ(ResultModule(r), MODULE_TEMPDIR);
    EXPECT_TRUE(Exists(RecoveryFolder()));
}

TEST_F(TempDir, AccessDeniedIsRetriedOnce) {
    ASSERT_EQ(CImgMergeTempDir::Create(Base().c_str()), RC_OK);
    // One failing call only: Remove can return RC_OK here just because it tries again after
    // EACCES.
    plat::fault::Arm(1, plat::fault::Kind::Fail, EACCES);
    EXPECT_EQ(CImgMergeTempDir::Remove(Base().c_str()), RC_OK);
    EXPECT_FALSE(Exists(RecoveryFolder()));

    ASSERT_EQ(CImgMergeTempDir::Create(Base().c_str()), RC_OK);
    // The fault now persists, so the second try fails as well and the error reaches the caller.
    plat::fault::Arm(1, plat::fault::Kind::FailFromThen, EACCES);
    EXPECT_EQ(ResultCode(CImgMergeTempDir::Remove(Base().c_str())), RC_REMOVE_DIR_FAILED);
    // Lifted before looking at the disk, so that the check itself does not run under the fault.
    plat::fault::Disarm();
    EXPECT_TRUE(Exists(RecoveryFolder()));
}

TEST_F(TempDir, ACreateFailureIsReported) {
    // A single ENOSPC is enough to fail Create, unlike the single EACCES that Remove gets over.
    plat::fault::Arm(1, plat::fault::Kind::Fail, ENOSPC);
    EXPECT_EQ(ResultCode(CImgMergeTempDir::Create(Base().c_str())), RC_CREATE_DIR_FAILED);
    EXPECT_FALSE(Exists(RecoveryFolder()));
}

}  // namespace
}  // namespace imgmerge::test
