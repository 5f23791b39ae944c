/*
 * Pins down how the Windows-style file calls behave on a POSIX system: which error each failure
 * leaves, what happens to the file, and when unbuffered access is given up. Tests prepare files
 * with plain helpers or system calls, act through the platform layer, and often check the outcome
 * from outside with stat or a whole-file read, so the layer is not its own only witness. Errors
 * travel through GetLastError, which must be read before the next layer call can replace it. The
 * unbuffered tests for a disk folder and for tmpfs share one round-trip routine and differ in
 * whether direct access is demanded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <cstring>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::plat {
namespace {

using test::PathExists;
using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

// Closes the handle at the end of the scope.
struct Handle {
    FileHandle h = kInvalidHandle;
    // Takes over the handle. A copy of this object would close the same handle a second time, so
    // tests hand on the plain h instead.
    explicit Handle(FileHandle fd) : h(fd) {}
    ~Handle() {
        if (h != kInvalidHandle) CloseHandle(h);
    }
    bool Valid() const { return h != kInvalidHandle; }
};

struct AlignedFree {
    // Memory from posix_memalign has to go back through free, not delete.
    void operator()(void* p) const { std::free(p); }
};
// The start address is a multiple of 4096, as direct I/O commonly demands; the caller chooses a
// suitable size. Returns null if the allocation fails.
std::unique_ptr<uint8_t, AlignedFree> AlignedBuffer(size_t size, uint8_t fill) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, size) != 0) return nullptr;
    std::memset(p, fill, size);
    return std::unique_ptr<uint8_t, AlignedFree>(static_cast<uint8_t*>(p));
}

bool WriteString(FileHandle h, const std::string& s) {
    uint32_t written = 0;
    // Writing only part of the string counts as failure.
    return WriteFile(h, s.data(), static_cast<uint32_t>(s.size()), &written) && written == s.size();
}

class FileTest : public ::testing::Test {
protected:
    std::u16string Path(const std::string& name) const { return U(dir_ / name); }
    TempFolder dir_;
};

TEST_F(FileTest, MissingFileIsTwoAndMissingFolderIsThree) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "plain", "x"));
    // The error depends on what is missing: the last name alone gives "file not found", anything
    // before it gives "path not found". The modes that may create a file do not create its folder,
    // so they fail the same way.
    struct Case {
        const char* name;
        Creation creation;
        uint32_t error;
    } cases[] = {
        {"absent", Creation::OpenExisting, ERROR_FILE_NOT_FOUND},
        {"no-such-folder/absent", Creation::OpenExisting, ERROR_PATH_NOT_FOUND},
        {"no-such-folder/absent", Creation::OpenAlways, ERROR_PATH_NOT_FOUND},
        {"no-such-folder/absent", Creation::CreateNew, ERROR_PATH_NOT_FOUND},
        {"plain/absent", Creation::OpenExisting, ERROR_PATH_NOT_FOUND},  // a file in the way: ENOTDIR
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so an old error cannot pass for the expected one.
        SetLastError(0);
        Handle h(CreateFile(Path(c.name).c_str(), Access::Read, c.creation, false));
        EXPECT_FALSE(h.Valid());
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(FileTest, CreateNewRefusesAnExistingFileAndLeavesItAlone) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "f", "keep"));
    Handle h(CreateFile(Path("f").c_str(), Access::ReadWrite, Creation::CreateNew, false));
    EXPECT_FALSE(h.Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadWholeFile(dir_ / "f"), "keep");

    Handle fresh(CreateFile(Path("g").c_str(), Access::ReadWrite, Creation::CreateNew, false));
    ASSERT_TRUE(fresh.Valid());
    // Starts at 1 so that the zero checked below must come from the call.
    uint64_t size = 1;
    ASSERT_TRUE(GetFileSizeEx(fresh.h, &size));
    EXPECT_EQ(size, 0u);
}

// Many creators of one new file at once: exactly one makes it, every other
// is refused, and the winner's bytes are the file's.
TEST_F(FileTest, CreatorsRacingForOneNewFileEndInOneWinner) {
    for (int round = 0; round < 20; ++round) {
        // A new name per round, because the winner's file stays and would refuse everyone in the
        // next round.
        const std::string name = "race" + std::to_string(round);
        std::atomic<int> winners{0}, refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                Handle h(CreateFile(Path(name).c_str(), Access::ReadWrite, Creation::CreateNew, false));
                if (!h.Valid()) {
                    // Read on the thread that made the call; the count only works out if each
                    // thread has its own last error, as on Windows.
                    if (GetLastError() == ERROR_FILE_EXISTS) ++refused;
                    return;
                }
                ++winners;
                WriteString(h.h, "writer " + std::to_string(t));
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
        // Four threads, one winner, three refusals: a creator that failed for any other reason
        // would leave this count short.
        EXPECT_EQ(refused.load(), 3);
        // rfind from position 0 is a prefix test. Which thread wins is open, so the digit after
        // "writer " is not checked.
        EXPECT_EQ(ReadWholeFile(dir_ / name).rfind("writer ", 0), 0u);
    }
}

// New files hold whole disks: the owner's only.
TEST_F(FileTest, NewFilesAreTheOwnersOnly) {
    // Both modes can make a file, and each gets its own name so that both really do.
    for (const Creation creation : {Creation::CreateNew, Creation::OpenAlways}) {
        const std::string name = creation == Creation::CreateNew ? "new" : "always";
        Handle h(CreateFile(Path(name).c_str(), Access::ReadWrite, creation, false));
        ASSERT_TRUE(h.Valid());
        struct stat st {};
        ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// A symbolic link is never followed: not to open, not to create, not to
// change attributes; what it points at stays as it is.
TEST_F(FileTest, SymbolicLinksAreNeverFollowed) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "target", "keep"));
    ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling").c_str()), 0);
    // Opening through a link is a general failure, with or without a target. For CreateNew the
    // link's own name already counts as taken, so even a dangling link gives "file exists".
    struct Case {
        const char* name;
        Access access;
        Creation creation;
        uint32_t error;
    } cases[] = {
        {"link", Access::Read, Creation::OpenExisting, ERROR_GEN_FAILURE},
        {"link", Access::ReadWrite, Creation::OpenAlways, ERROR_GEN_FAILURE},
        {"link", Access::ReadWrite, Creation::CreateNew, ERROR_FILE_EXISTS},
        {"dangling", Access::ReadWrite, Creation::OpenAlways, ERROR_GEN_FAILURE},
        {"dangling", Access::ReadWrite, Creation::CreateNew, ERROR_FILE_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h(CreateFile(Path(c.name).c_str(), c.access, c.creation, false));
        EXPECT_FALSE(h.Valid());
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(SetFileAttributes(Path("link").c_str(), FILE_ATTRIBUTE_READONLY));
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "target").c_str(), &st), 0);
    // Setting read-only through the link would have cleared the write permission of the target.
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(ReadWholeFile(dir_ / "target"), "keep");
    // OpenAlways on the dangling link must not have created the file it points at.
    EXPECT_FALSE(PathExists(dir_ / "nowhere"));

    NodeKind kind = NodeKind::Missing;
    ASSERT_TRUE(GetNodeKind(Path("link").c_str(), &kind));
    EXPECT_EQ(kind, NodeKind::Link);
    ASSERT_TRUE(GetNodeKind(Path("target").c_str(), &kind));
    EXPECT_EQ(kind, NodeKind::File);
    // A path whose folder is missing too is an answer, not an error. kind still holds File from
    // the call before, so Missing has to be set by this one.
    ASSERT_TRUE(GetNodeKind(Path("absent/deeper").c_str(), &kind));
    EXPECT_EQ(kind, NodeKind::Missing);
}

TEST_F(FileTest, OpenAlwaysOpensWhatIsThereOrCreatesIt) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "f", "old"));
    {
        Handle h(CreateFile(Path("f").c_str(), Access::ReadWrite, Creation::OpenAlways, false));
        ASSERT_TRUE(h.Valid());
        // The call succeeds and still leaves this code; it is how a caller tells an opened file
        // from a created one.
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        char buf[8] = {};
        uint32_t read = 0;
        ASSERT_TRUE(ReadFile(h.h, buf, sizeof buf, &read));
        // The old content is intact, so opening did not truncate the file.
        EXPECT_EQ(std::string(buf, read), "old");
    }
    // Plants an old error: the check for ERROR_SUCCESS below then shows that creating a file
    // resets it.
    SetLastError(ERROR_GEN_FAILURE);
    Handle made(CreateFile(Path("new").c_str(), Access::ReadWrite, Creation::OpenAlways, false));
    ASSERT_TRUE(made.Valid());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(PathExists(dir_ / "new"));
}

// Windows enforces the read-only attribute for every user; so does the layer, root included.
TEST_F(FileTest, ReadOnlyFileRefusesWritingEvenForRootButOpensForReading) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "ro", "data"));
    // Root passes the kernel's permission check even without write bits, so the refusal has to
    // come from the layer itself.
    ASSERT_EQ(chmod((dir_ / "ro").c_str(), 0444), 0);
    for (const Creation c : {Creation::OpenExisting, Creation::OpenAlways}) {
        Handle h(CreateFile(Path("ro").c_str(), Access::ReadWrite, c, false));
        EXPECT_FALSE(h.Valid());
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    Handle r(CreateFile(Path("ro").c_str(), Access::Read, Creation::OpenExisting, false));
    EXPECT_TRUE(r.Valid());
    EXPECT_EQ(ReadWholeFile(dir_ / "ro"), "data");
}

TEST_F(FileTest, FolderIsNotAFile) {
    // POSIX lets a folder be opened for reading, so that case needs a check of its own, while
    // opening for writing fails in the system. Both must look alike to the caller.
    for (const Access a : {Access::Read, Access::ReadWrite}) {
        Handle h(CreateFile(U(dir_.Path()).c_str(), a, Creation::OpenExisting, false));
        EXPECT_FALSE(h.Valid());
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

TEST_F(FileTest, WriteReadSeekAndSize) {
    Handle h(CreateFile(Path("f").c_str(), Access::ReadWrite, Creation::CreateNew, false));
    ASSERT_TRUE(h.Valid());
    ASSERT_TRUE(WriteString(h.h, "0123456789"));
    uint64_t pos = 0;
    // Ten bytes less 4 gives position 6; "AB" then replaces "67" and leaves the position at 8.
    ASSERT_TRUE(SetFilePointerEx(h.h, -4, 2, &pos));  // from the end
    EXPECT_EQ(pos, 6u);
    ASSERT_TRUE(WriteString(h.h, "AB"));
    // One back from 8 is 7. The third argument picks the origin: 0 is the start, 1 the current
    // position, 2 the end.
    ASSERT_TRUE(SetFilePointerEx(h.h, -1, 1, &pos));  // from the current position
    EXPECT_EQ(pos, 7u);
    ASSERT_TRUE(SetFilePointerEx(h.h, 2, 0, &pos));
    char buf[32] = {};
    uint32_t read = 0;
    ASSERT_TRUE(ReadFile(h.h, buf, sizeof buf, &read));  // short at the end: still a success
    // From position 2 only eight bytes are left, though 32 were asked for.
    EXPECT_EQ(std::string(buf, read), "2345AB89");
    ASSERT_TRUE(ReadFile(h.h, buf, sizeof buf, &read));
    // At the end of the file a read succeeds with zero bytes, so callers must look at the count
    // and not wait for a failure.
    EXPECT_EQ(read, 0u);
    uint64_t size = 0;
    ASSERT_TRUE(GetFileSizeEx(h.h, &size));
    EXPECT_EQ(size, 10u);
    // There is no origin 3, and the next seek would land before the start of the file; both are
    // refused as invalid parameters.
    EXPECT_FALSE(SetFilePointerEx(h.h, 0, 3, &pos));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetFilePointerEx(h.h, -100, 0, &pos));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, SetEndOfFileAllocatesGrowthAndCutsShrinking) {
    Handle h(CreateFile(Path("f").c_str(), Access::ReadWrite, Creation::CreateNew, false));
    ASSERT_TRUE(h.Valid());
    ASSERT_TRUE(WriteString(h.h, "abc"));
    constexpr uint64_t kGrown = 1 << 20;
    // Moving the position past the end does not change the file; SetEndOfFile then makes the
    // position its new size.
    ASSERT_TRUE(SetFilePointerEx(h.h, kGrown, 0, nullptr));
    ASSERT_TRUE(SetEndOfFile(h.h));
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "f").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kGrown);
    // Allocated, not sparse: a full disk would have shown at this call.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kGrown);

    // The same pair of calls cuts the file when the position lies inside it: "abc" and the grown
    // part become "ab".
    ASSERT_TRUE(SetFilePointerEx(h.h, 2, 0, nullptr));
    ASSERT_TRUE(SetEndOfFile(h.h));
    EXPECT_EQ(ReadWholeFile(dir_ / "f"), "ab");
}

TEST_F(FileTest, LastWriteTimeRoundTripsAndLeavesTheAccessTime) {
    Handle h(CreateFile(Path("f").c_str(), Access::ReadWrite, Creation::CreateNew, false));
    ASSERT_TRUE(h.Valid());
    struct stat before {};
    // Taken before the time is set, as the reference for the access time; nothing reads the file's
    // content in between.
    ASSERT_EQ(stat((dir_ / "f").c_str(), &before), 0);
    // 2021-03-04 05:06:07.1234567 UTC, to the 100 ns unit.
    const uint64_t when = 132593079671234567ull;
    ASSERT_TRUE(SetFileTime(h.h, when));
    uint64_t got = 0;
    ASSERT_TRUE(GetFileTime(h.h, &got));
    EXPECT_EQ(got, when);
    struct stat after {};
    ASSERT_EQ(stat((dir_ / "f").c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
    // The value divided by 10,000,000 is 13259307967 seconds since 1601. Less the 11644473600
    // seconds up to 1970 that leaves 1614834367, and the remaining 1234567 units of 100 ns are
    // 123456700 ns.
    EXPECT_EQ(after.st_mtim.tv_sec, 1614834367);
    EXPECT_EQ(after.st_mtim.tv_nsec, 123456700);
}

TEST_F(FileTest, CallsOnABadHandleLeaveSix) {
    // The buffer and the result variables are valid, so the handle is the only thing wrong with
    // these calls.
    uint8_t b = 0;
    uint32_t n = 0;
    uint64_t v = 0;
    EXPECT_FALSE(ReadFile(kInvalidHandle, &b, 1, &n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(kInvalidHandle, &b, 1, &n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetFileSizeEx(kInvalidHandle, &v));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FlushFileBuffers(kInvalidHandle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(kInvalidHandle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, WriteOnAReadHandleFailsAndChangesNothing) {
    ASSERT_TRUE(WriteWholeFile(dir_ / "f", "x"));
    Handle h(CreateFile(Path("f").c_str(), Access::Read, Creation::OpenExisting, false));
    ASSERT_TRUE(h.Valid());
    // Starts at 7 to show that a failed write still sets the count to zero.
    uint32_t n = 7;
    EXPECT_FALSE(WriteFile(h.h, "y", 1, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);  // EBADF: not open for writing
    EXPECT_EQ(ReadWholeFile(dir_ / "f"), "x");
}

// ---- unbuffered I/O ------------------------------------------------------------

// Aligned transfers stay direct; an unaligned one quietly goes buffered and
// still does what was asked.
void CheckUnbufferedRoundTrip(const std::string& folder, bool expectDirect) {
    const std::u16string path = U(folder + "/direct");
    // The last argument asks for unbuffered access; the file system may decline, and the handle is
    // valid either way.
    Handle h(CreateFile(path.c_str(), Access::ReadWrite, Creation::CreateNew, true));
    ASSERT_TRUE(h.Valid());
    if (expectDirect) {
        ASSERT_TRUE(IsUnbuffered(h.h));
    }
    // Start address, length and the file offset 0 are all multiples of 4096, so this write gives
    // no cause to leave direct mode.
    auto block = AlignedBuffer(8192, 0x5A);
    ASSERT_TRUE(block);
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(h.h, block.get(), 8192, &n));
    EXPECT_EQ(n, 8192u);
    if (expectDirect) {
        EXPECT_TRUE(IsUnbuffered(h.h));
    }

    ASSERT_TRUE(WriteFile(h.h, "odd", 3, &n));  // unaligned length, offset and buffer
    EXPECT_EQ(n, 3u);
    if (expectDirect) {
        // The switch is a lasting change of the handle, which is why it can still be seen after
        // the write has returned.
        EXPECT_FALSE(IsUnbuffered(h.h));
    }
    ASSERT_TRUE(FlushFileBuffers(h.h));

    const std::string content = ReadWholeFile(folder + "/direct");
    // 8192 bytes from the aligned write plus 3 from the odd one, with no padding up to a full
    // block.
    ASSERT_EQ(content.size(), 8195u);
    EXPECT_EQ(content.substr(0, 8192), std::string(8192, '\x5A'));
    EXPECT_EQ(content.substr(8192), "odd");

    // An unaligned read on a fresh direct handle also succeeds.
    Handle r(CreateFile(path.c_str(), Access::Read, Creation::OpenExisting, true));
    ASSERT_TRUE(r.Valid());
    char buf[5] = {};
    // Neither the offset 8190 nor the length 5 is aligned. The read takes the last two bytes of
    // the block and the three of "odd", ending exactly at the file's end.
    ASSERT_TRUE(SetFilePointerEx(r.h, 8190, 0, nullptr));
    ASSERT_TRUE(ReadFile(r.h, buf, 5, &n));
    EXPECT_EQ(std::string(buf, n),
              "\x5A\x5A"
              "odd");
}

TEST(UnbufferedFile, DirectOnADiskFileSystemWithUnalignedFallback) {
    TempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    // Probe: the temporary folder must be on a disk file system that takes O_DIRECT.
    {
        Handle probe(CreateFile(U(dir / "probe").c_str(), Access::ReadWrite, Creation::CreateNew, true));
        ASSERT_TRUE(probe.Valid());
        // Without direct access here the shared routine would fail its first direct check, so the
        // test is skipped instead.
        if (!IsUnbuffered(probe.h)) GTEST_SKIP() << dir.Path() << " does not take O_DIRECT";
    }
    CheckUnbufferedRoundTrip(dir.Path(), true);
}

TEST(UnbufferedFile, TmpfsWorksWhetherOrNotItTakesDirectIo) {
    TempFolder dir("/dev/shm");
    // An empty path means that no temporary folder could be made there.
    if (dir.Path().empty()) GTEST_SKIP() << "no /dev/shm";
    // Passing false drops the checks on the mode, since kernels differ in whether tmpfs takes
    // direct I/O; the data must come out the same.
    CheckUnbufferedRoundTrip(dir.Path(), false);
}

TEST(UnbufferedFile, FileSystemRefusingDirectIoOpensBuffered) {
    // procfs has no direct I/O at all: the open must still succeed, buffered.
    Handle h(CreateFile(u"/proc/self/status", Access::Read, Creation::OpenExisting, true));
    ASSERT_TRUE(h.Valid());
    // The handle reports the mode it really got, not the one requested.
    EXPECT_FALSE(IsUnbuffered(h.h));
    char buf[5] = {};
    uint32_t n = 0;
    ASSERT_TRUE(ReadFile(h.h, buf, 5, &n));
    // The status text begins with this field name on Linux, so five bytes are enough to prove that
    // the handle reads.
    EXPECT_EQ(std::string(buf, n), "Name:");
}

}  // namespace
}  // namespace imgmerge::plat
