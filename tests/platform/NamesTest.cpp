/*
 * Checks the platform layer's operations on file names against a real temporary folder: moving,
 * deleting, making and removing folders, attributes, pattern lookup and deferred folder syncs. The
 * calls under test take UTF-16 paths, while the set-up and the checks mostly go through the test
 * helpers and POSIX calls on UTF-8 paths, so the layer is not judged only by its own answers. Each
 * test has its own fixture object and folder, and short names such as "a" can be used again. Where
 * an error code matters, GetLastError is read right after the failed call, before another call can
 * replace it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/IoCounters.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::plat {
namespace {

using test::PathExists;
using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

class NamesTest : public ::testing::Test {
protected:
    // The string is returned by value, so a c_str() taken from it in a call lives only until the
    // end of that statement. Don't store the pointer.
    std::u16string Path(const std::string& name) const { return U(dir_ / name); }
    // Uses chmod so that the starting state does not depend on SetFileAttributes. A failed ASSERT
    // here returns from this helper only; the calling test runs on, though it is marked as failed.
    void MakeReadOnly(const std::string& name) const { ASSERT_EQ(chmod((dir_ / name).c_str(), 0444), 0); }
    TempFolder dir_;
};

TEST_F(NamesTest, MoveRenamesAndNeverReplaces) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "a", "source"));
    ASSERT_TRUE(WriteWholeFile(dir_ / "b", "target"));
    // Both names exist, so the call must fail and leave both contents alone. A plain POSIX rename
    // would replace "b" without an error, which is why the contents are read back as well.
    EXPECT_FALSE(MoveFile(Path("a").c_str(), Path("b").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadWholeFile(dir_ / "a"), "source");
    EXPECT_EQ(ReadWholeFile(dir_ / "b"), "target");

    ASSERT_TRUE(MoveFile(Path("a").c_str(), Path("c").c_str()));
    EXPECT_FALSE(PathExists(dir_ / "a"));
    EXPECT_EQ(ReadWholeFile(dir_ / "c"), "source");

    // Into another folder, and a folder itself.
    ASSERT_TRUE(CreateDirectory(Path("sub").c_str()));
    ASSERT_TRUE(MoveFile(Path("c").c_str(), Path("sub/c").c_str()));
    EXPECT_EQ(ReadWholeFile(dir_ / "sub/c"), "source");
    // A folder moves with what it holds: "sub/c" must be readable as "sub2/c" afterwards.
    ASSERT_TRUE(MoveFile(Path("sub").c_str(), Path("sub2").c_str()));
    EXPECT_EQ(ReadWholeFile(dir_ / "sub2/c"), "source");
}

TEST_F(NamesTest, MoveFailuresName) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "a", "x"));
    struct Case {
        const char* from;
        const char* to;
        uint32_t error;
    } cases[] = {
        {"absent", "b", ERROR_FILE_NOT_FOUND},
        {"no-folder/absent", "b", ERROR_PATH_NOT_FOUND},
        {"a", "no-folder/b", ERROR_PATH_NOT_FOUND},
    };
    // The code tells a missing name from a missing folder. "absent" would lie in a folder that
    // exists and gives ERROR_FILE_NOT_FOUND; "no-folder/absent" gives ERROR_PATH_NOT_FOUND. A
    // missing folder on the target side gives the path error too, though the source "a" is there.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_FALSE(MoveFile(Path(c.from).c_str(), Path(c.to).c_str()));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The last case named a real source, so this shows that a move with no place to go leaves its
    // source intact.
    EXPECT_EQ(ReadWholeFile(dir_ / "a"), "x");
}

// Windows enforces the read-only attribute for every user; so does the layer, root included.
TEST_F(NamesTest, ReadOnlyFileCannotBeMovedOrDeletedUntilTheAttributeIsCleared) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "ro", "data"));
    MakeReadOnly("ro");
    EXPECT_FALSE(MoveFile(Path("ro").c_str(), Path("moved").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFile(Path("ro").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadWholeFile(dir_ / "ro"), "data");
    EXPECT_FALSE(PathExists(dir_ / "moved"));

    // The library's "access denied, clear the attribute, try again".
    ASSERT_TRUE(SetFileAttributes(Path("ro").c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(MoveFile(Path("ro").c_str(), Path("moved").c_str()));
    // No second attribute change is needed: the file is still writable under its new name.
    ASSERT_TRUE(DeleteFile(Path("moved").c_str()));
    EXPECT_FALSE(PathExists(dir_ / "moved"));
}

TEST_F(NamesTest, DeleteFailures) {
    ASSERT_TRUE(CreateDirectory(Path("folder").c_str()));
    EXPECT_FALSE(DeleteFile(Path("absent").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFile(Path("no-folder/absent").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Deleting files and removing folders are separate operations: an existing folder given to
    // DeleteFile is refused as access denied, not reported as absent.
    EXPECT_FALSE(DeleteFile(Path("folder").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(PathExists(dir_ / "folder"));
}

TEST_F(NamesTest, FoldersAreMadeAndRemoved) {
    ASSERT_TRUE(CreateDirectory(Path("d").c_str()));
    EXPECT_FALSE(CreateDirectory(Path("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectory(Path("missing/d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Compared for equality, not as a bit test: a writable folder reports the directory attribute
    // alone, without FILE_ATTRIBUTE_NORMAL.
    EXPECT_EQ(GetFileAttributes(Path("d").c_str()), FILE_ATTRIBUTE_DIRECTORY);

    ASSERT_TRUE(WriteWholeFile(dir_ / "d/f", "x"));
    EXPECT_FALSE(RemoveDirectory(Path("d").c_str()));  // not empty
    EXPECT_TRUE(PathExists(dir_ / "d/f"));
    // The file has to go first, since the folder can be removed only once it is empty.
    ASSERT_TRUE(DeleteFile(Path("d/f").c_str()));
    ASSERT_TRUE(RemoveDirectory(Path("d").c_str()));
    EXPECT_FALSE(PathExists(dir_ / "d"));
    EXPECT_TRUE(SyncFolder(U(dir_.Path()).c_str()));
    // "d" was removed just above, while its parent still exists, hence the file error and not the
    // path error.
    EXPECT_FALSE(SyncFolder(Path("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamesTest, ReadOnlyAttributeIsTheOwnerWriteBit) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "f", "x"));
    // Sets the mode outright so that the umask has no say. Group write is included on purpose: the
    // steps below show what becomes of it.
    ASSERT_EQ(chmod((dir_ / "f").c_str(), 0664), 0);
    EXPECT_EQ(GetFileAttributes(Path("f").c_str()), FILE_ATTRIBUTE_NORMAL);

    ASSERT_TRUE(SetFileAttributes(Path("f").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributes(Path("f").c_str()), FILE_ATTRIBUTE_READONLY);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);  // no one may write it

    // Clearing the attribute gives back the owner's write bit only. The mode went from 0664 to
    // 0444 and is now 0644, so group write does not survive the round trip.
    ASSERT_TRUE(SetFileAttributes(Path("f").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributes(Path("f").c_str()), FILE_ATTRIBUTE_NORMAL);
    ASSERT_EQ(stat((dir_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(GetFileAttributes(Path("absent").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributes(Path("no-folder/absent").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(SetFileAttributes(Path("absent").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A deferred create, move or delete leaves its folder unsynced; the next
// SyncDeferredFolders syncs each folder once, and then there is none left.
TEST_F(NamesTest, DeferredNameChangesShareOneFolderSync) {
    // The counters are compared as differences from this point, so syncs made by earlier tests in
    // the same process do not disturb the numbers.
    const io::Counts start = io::Snapshot();
    const FileHandle h =
        CreateFile(Path("a").c_str(), Access::ReadWrite, Creation::CreateNew, false, FolderSync::Deferred);
    ASSERT_NE(h, kInvalidHandle);
    ASSERT_TRUE(CloseHandle(h));
    // The create, this move and the delete below all touch the same folder, so three deferred
    // changes must end in one sync, not three.
    ASSERT_TRUE(MoveFile(Path("a").c_str(), Path("b").c_str(), FolderSync::Deferred));
    ASSERT_TRUE(WriteWholeFile(dir_ / "c", "c"));
    ASSERT_TRUE(DeleteFile(Path("c").c_str(), FolderSync::Deferred));
    EXPECT_EQ(io::Since(start).folderSyncs, 0u);
    EXPECT_TRUE(HasDeferredFolders());
    ASSERT_TRUE(SyncDeferredFolders());
    EXPECT_EQ(io::Since(start).folderSyncs, 1u);
    EXPECT_FALSE(HasDeferredFolders());
    // With nothing pending the call still succeeds, and the count stays at 1.
    ASSERT_TRUE(SyncDeferredFolders());
    EXPECT_EQ(io::Since(start).folderSyncs, 1u);
    // The default stays: the folder is synced before the call returns.
    ASSERT_TRUE(MoveFile(Path("b").c_str(), Path("d").c_str()));
    EXPECT_EQ(io::Since(start).folderSyncs, 2u);
    EXPECT_FALSE(HasDeferredFolders());
}

TEST_F(NamesTest, FindFirstFileTestsNamesAndPatterns) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "img0001.kzi", "x"));
    ASSERT_TRUE(WriteWholeFile(dir_ / "we[ir]d.kzi", "x"));
    ASSERT_TRUE(WriteWholeFile(dir_ / ".hidden", "x"));
    ASSERT_TRUE(WriteWholeFile(dir_ / "back\\slash", "x"));
    struct Case {
        const char* pattern;
        bool found;
        // Looked at only when found is false; the 0 in the other rows is a filler.
        uint32_t error;
    } cases[] = {
        {"img0001.kzi", true, 0},
        {"img*.kzi", true, 0},
        {"img000?.kzi", true, 0},
        {"img00?.kzi", false, ERROR_FILE_NOT_FOUND},
        {"*.T", false, ERROR_FILE_NOT_FOUND},
        {"we[ir]d*", true, 0},  // brackets are plain characters
        {"wei*", false, ERROR_FILE_NOT_FOUND},
        {"*hidden", true, 0},    // a wildcard matches a leading dot
        {"back\\sl*", true, 0},  // so is a backslash
        {"absent", false, ERROR_FILE_NOT_FOUND},
        {"no-folder/absent", false, ERROR_PATH_NOT_FOUND},
        {"no-folder/*.kzi", false, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Cleared for each case so that a code left by the one before cannot pass for this one:
        // "img00?.kzi" and "*.T" follow each other and expect the same error.
        SetLastError(0);
        // A '?' does not stretch over two characters: "img000?.kzi" finds img0001.kzi, while
        // "img00?.kzi" is one character short of it.
        EXPECT_EQ(FindFirstFile(Path(c.pattern).c_str()), c.found);
        if (!c.found) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// Where renameat2 cannot refuse to replace, the move links and unlinks.
TEST_F(NamesTest, LinkFallbackNeverReplacesEither) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "a", "source"));
    ASSERT_TRUE(WriteWholeFile(dir_ / "b", "target"));
    // Unlike MoveFile, this takes UTF-8 paths and returns the errno value itself, with 0 for
    // success, so GetLastError plays no part.
    EXPECT_EQ(MoveByLink(dir_ / "a", dir_ / "b"), EEXIST);
    EXPECT_EQ(ReadWholeFile(dir_ / "a"), "source");
    EXPECT_EQ(ReadWholeFile(dir_ / "b"), "target");
    EXPECT_EQ(MoveByLink(dir_ / "a", dir_ / "c"), 0);
    EXPECT_FALSE(PathExists(dir_ / "a"));
    EXPECT_EQ(ReadWholeFile(dir_ / "c"), "source");
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "c").c_str(), &st), 0);
    // Between linking and unlinking the file has two names. A count of 1 shows that the old name
    // is really gone and no extra link remains.
    EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
}  // namespace imgmerge::plat
