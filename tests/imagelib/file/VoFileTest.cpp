// CVoFile: open modes, path limits, error mapping, reads, writes, seeks and
// the plain reference count.
#include "imagelib/file/VoFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/CaptureLog.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"

namespace imgmerge {
namespace {

namespace fs = std::filesystem;
namespace fault = plat::fault;

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

// A fresh folder below `root`, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& root) {
        std::string templ = root + "/vofile-XXXXXX";
        // mkdtemp replaces the X's in place. If it fails, m_path stays empty, which SetUp checks
        // before a test begins.
        if (mkdtemp(templ.data())) m_path = templ;
    }
    ~TempDir() {
        // Without a folder there is nothing to remove, and the calls below must not run on an
        // empty path.
        if (m_path.empty()) return;
        std::error_code ec;
        // Read-only files made by a test must not stop the clean-up.
        for (const auto& e : fs::recursive_directory_iterator(m_path, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        // With ec given, a failure is stored there instead of being thrown out of a destructor.
        fs::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file object as the library holds it: released, never deleted.
struct FileRef {
    // A new object starts with a count of 1, so the single Release in the destructor is the one
    // that deletes it and closes its file.
    CVoFile* file = new CVoFile;
    ~FileRef() {
        if (file) file->Release();
    }
    CVoFile* operator->() const { return file; }
};

class VoFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        // Faults are armed for the whole program. Disarming on both sides keeps one from striking
        // in another test, even when an ASSERT leaves a test before its own Disarm.
        fault::Disarm();
    }
    void TearDown() override { fault::Disarm(); }

    std::string PathOf(const std::string& name) const { return m_dir.Path() + "/" + name; }
    std::string MakeFile(const std::string& name, const std::string& bytes) {
        WriteFileBytes(PathOf(name), bytes);
        return PathOf(name);
    }

    TempDir m_dir{"/tmp"};
};

// ---- error mapping -------------------------------------------------------------

TEST(VoFileErrorMapping, WindowsErrorsOfOpenAndWrite) {
    struct Case {
        uint32_t winError;
        uint32_t open;
        uint32_t write;
    };
    // One Windows error can mean different things to the two calls: a file not found is
    // RC_FILE_NOT_FOUND to an open but RC_TARGET_LOST to a write. Errors with no special meaning
    // give RC_OPEN_FAILED or RC_WRITE_FAILED. ERROR_SUCCESS does so too, so a failure with no
    // error set cannot turn into RC_OK.
    const Case cases[] = {
        {plat::ERROR_FILE_NOT_FOUND, RC_FILE_NOT_FOUND, RC_TARGET_LOST},
        {plat::ERROR_PATH_NOT_FOUND, RC_FILE_NOT_FOUND, RC_WRITE_FAILED},
        {plat::ERROR_INVALID_FUNCTION, RC_OPEN_FAILED, RC_TARGET_LOST},
        {plat::ERROR_CANNOT_MAKE, RC_CANNOT_MAKE, RC_WRITE_FAILED},
        {plat::ERROR_DISK_FULL, RC_DISK_FULL, RC_DISK_FULL},
        {plat::ERROR_HANDLE_DISK_FULL, RC_DISK_FULL, RC_DISK_FULL},
        {plat::ERROR_NETNAME_DELETED, RC_NET_NAME_DELETED, RC_NET_NAME_DELETED},
        {plat::ERROR_ACCESS_DENIED, RC_OPEN_FAILED, RC_WRITE_FAILED},
        {plat::ERROR_SHARING_VIOLATION, RC_OPEN_FAILED, RC_WRITE_FAILED},
        {plat::ERROR_IO_DEVICE, RC_OPEN_FAILED, RC_WRITE_FAILED},
        {plat::ERROR_SUCCESS, RC_OPEN_FAILED, RC_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpenErrorCode(c.winError), c.open) << "open, error " << c.winError;
        EXPECT_EQ(WriteErrorCode(c.winError), c.write) << "write, error " << c.winError;
    }
}

// ---- open modes ----------------------------------------------------------------

struct ModeCase {
    uint32_t mode;
    bool writable;
    bool creates;
    bool unbuffered;  // on a local disk
};
const ModeCase kModes[] = {
    {VO_OPEN_READ, false, false, false},           {VO_OPEN_READWRITE, true, false, false},
    {VO_OPEN_READWRITE_ALWAYS, true, true, false}, {VO_OPEN_READWRITE_EXISTING, true, false, false},
    {VO_OPEN_UNBUFFERED_ALWAYS, true, true, true}, {VO_OPEN_UNBUFFERED_EXISTING, true, false, true},
};

TEST_F(VoFileTest, EveryModeOnAnExistingFile) {
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        const std::string path = MakeFile(std::string("m").append(std::to_string(c.mode)), std::string(4096, 'a'));
        FileRef f;
        ASSERT_EQ(f->Open(U16(path).c_str(), c.mode), RC_OK);
        // Needs a /tmp that takes direct I/O; on a file system without it the open succeeds but
        // the handle is buffered, as the tmpfs test below shows.
        EXPECT_EQ(plat::IsUnbuffered(f->NativeHandle()), c.unbuffered);

        // Whole aligned sectors, as callers of the unbuffered modes write them.
        void* block = plat::VirtualAlloc(4096);
        ASSERT_NE(block, nullptr);
        std::memset(block, 'b', 4096);
        uint32_t written = 99;
        const Result w = f->Write(block, 4096, &written);
        if (c.writable) {
            EXPECT_EQ(w, RC_OK);
            EXPECT_EQ(written, 4096u);
        } else {
            EXPECT_EQ(ResultCode(w), RC_WRITE_FAILED);
        }
        plat::VirtualFree(block, 4096);
        EXPECT_EQ(f->Close(), RC_OK);
        // Read back after the close. A read-only mode must leave all 4096 bytes as 'a', and a
        // writable one must have replaced them all.
        EXPECT_EQ(ReadFileBytes(path), std::string(4096, c.writable ? 'b' : 'a'));
    }
}

TEST_F(VoFileTest, EveryModeOnAMissingFile) {
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        const std::string path = PathOf("missing" + std::to_string(c.mode));
        FileRef f;
        const Result r = f->Open(U16(path).c_str(), c.mode);
        if (c.creates) {
            EXPECT_EQ(r, RC_OK);
            EXPECT_TRUE(fs::exists(path));
        } else {
            EXPECT_EQ(ResultCode(r), RC_FILE_NOT_FOUND);
            // The Windows error stays readable after Open has returned. It is checked before other
            // calls that could set it again.
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
            EXPECT_FALSE(f->IsOpen());
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

// Whether the file system of `folder` takes direct I/O (tmpfs does from Linux 6.6 on).
bool FileSystemTakesDirectIo(const std::string& folder) {
    const std::string probe = folder + "/direct-probe";
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    if (fd >= 0) close(fd);
    // Runs in both cases, since O_CREAT can leave the file behind even when O_DIRECT makes the
    // open fail.
    unlink(probe.c_str());
    return fd >= 0;
}

TEST_F(VoFileTest, UnbufferedModesOnTmpfsOpenEitherWay) {
    TempDir shm("/dev/shm");
    ASSERT_FALSE(shm.Path().empty());
    const bool direct = FileSystemTakesDirectIo(shm.Path());
    // The order matters: the first mode creates the file and the second, which opens only existing
    // files, finds it there.
    for (uint32_t mode : {VO_OPEN_UNBUFFERED_ALWAYS, VO_OPEN_UNBUFFERED_EXISTING}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const std::string path = shm.Path() + "/f";
        FileRef f;
        ASSERT_EQ(f->Open(U16(path).c_str(), mode), RC_OK);
        // The open must succeed either way, and the handle is unbuffered exactly when the probe
        // could open with O_DIRECT.
        EXPECT_EQ(plat::IsUnbuffered(f->NativeHandle()), direct);
        // An odd, unaligned write still lands.
        uint32_t written = 0;
        EXPECT_EQ(f->Write("abc", 3, &written), RC_OK);
        EXPECT_EQ(written, 3u);
        f->Close();
        // Only the three written bytes are compared, so the length of the file is left open.
        EXPECT_EQ(ReadFileBytes(path).substr(0, 3), "abc");
    }
}

TEST_F(VoFileTest, OpenFailuresMapTheirErrors) {
    struct Case {
        std::string path;
        uint32_t mode;
        uint32_t code;
        uint32_t lastError;
    };
    const std::string readOnly = MakeFile("ro", "x");
    // The two rows with this file rely on a user whom the permission bits bind; root may open it
    // for writing regardless.
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    // In the first row even a creating mode fails, because it makes the file but not its folders.
    // The code is the same as for a missing file, and only the Windows error tells the two apart.
    const Case cases[] = {
        {PathOf("no/such/folder/f"), VO_OPEN_READWRITE_ALWAYS, RC_FILE_NOT_FOUND, plat::ERROR_PATH_NOT_FOUND},
        {readOnly, VO_OPEN_READWRITE, RC_OPEN_FAILED, plat::ERROR_ACCESS_DENIED},
        {readOnly, VO_OPEN_UNBUFFERED_EXISTING, RC_OPEN_FAILED, plat::ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileRef f;
        const Result r = f->Open(U16(c.path).c_str(), c.mode);
        EXPECT_EQ(ResultCode(r), c.code);
        EXPECT_EQ(ResultModule(r), MODULE_MERGE);
        EXPECT_EQ(plat::GetLastError(), c.lastError);
        EXPECT_FALSE(f->IsOpen());
    }
    // Reading a read-only file is fine.
    FileRef f;
    EXPECT_EQ(f->Open(U16(readOnly).c_str(), VO_OPEN_READ), RC_OK);
}

TEST_F(VoFileTest, DiskFullWhileCreatingIsReportedAsDiskFull) {
    // Armed just before Open, so the fault strikes inside it. A full disk has to keep its own code
    // instead of ending up as RC_OPEN_FAILED.
    fault::Arm(1, fault::Kind::Fail, ENOSPC);
    FileRef f;
    const Result r = f->Open(U16(PathOf("new")).c_str(), VO_OPEN_READWRITE_ALWAYS);
    EXPECT_EQ(ResultCode(r), RC_DISK_FULL);
    EXPECT_FALSE(f->IsOpen());
}

TEST_F(VoFileTest, PathLengthLimits) {
    // A path of exactly 259 characters: folders of 100 characters and a file
    // name that fills the rest.
    std::string path = m_dir.Path();
    // Each pass adds 101 characters and stops early enough to leave a name of at least 10. From an
    // 18-character folder the path grows to 119 and then 220; a third pass would reach 321, so the
    // name gets 259 - 220 - 1 = 38 characters.
    while (path.size() + 1 + 100 < 259 - 10) {
        path += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    const std::string at259 = path + "/" + std::string(259 - path.size() - 1, 'f');
    ASSERT_EQ(at259.size(), 259u);
    const std::string at260 = at259 + "g";

    FileRef f;
    EXPECT_EQ(f->Open(U16(at259).c_str(), VO_OPEN_READWRITE_ALWAYS), RC_OK);
    uint32_t size = 0;
    char16_t name[300];
    size = sizeof(name);
    EXPECT_EQ(f->GetFileName(name, &size), RC_OK);
    // The size is in bytes and includes the terminator: 259 + 1 characters of two bytes each, 520
    // in all.
    EXPECT_EQ(size, 260u * 2);
    EXPECT_EQ(std::u16string(name), U16(at259));

    // A second object, because f still has its file open and would refuse any other path for that
    // reason alone.
    FileRef g;
    EXPECT_EQ(ResultCode(g->Open(U16(at260).c_str(), VO_OPEN_READWRITE_ALWAYS)), RC_BAD_PATH);
    EXPECT_FALSE(fs::exists(at260));
    // Empty and null paths give the general open failure, not RC_BAD_PATH, which marks the path
    // that is too long.
    EXPECT_EQ(ResultCode(g->Open(u"", VO_OPEN_READWRITE_ALWAYS)), RC_OPEN_FAILED);
    EXPECT_EQ(ResultCode(g->Open(nullptr, VO_OPEN_READ)), RC_OPEN_FAILED);
    EXPECT_FALSE(g->IsOpen());
}

TEST_F(VoFileTest, UnknownModeIsRefused) {
    const std::string path = MakeFile("f", "x");
    FileRef f;
    // The file exists and can be read, so only the mode can be the reason for the refusal.
    EXPECT_EQ(ResultCode(f->Open(U16(path).c_str(), 6)), RC_OPEN_FAILED);
    EXPECT_FALSE(f->IsOpen());
}

TEST_F(VoFileTest, SecondOpenIsRefusedAndKeepsTheFirstFile) {
    const std::string first = MakeFile("first", "first file");
    const std::string second = MakeFile("second", "second file");
    FileRef f;
    ASSERT_EQ(f->Open(U16(first).c_str(), VO_OPEN_READ), RC_OK);
    // The refusal must come before anything of the first file is changed: its handle, position and
    // name are all checked afterwards.
    EXPECT_EQ(ResultCode(f->Open(U16(second).c_str(), VO_OPEN_READ)), RC_OPEN_FAILED);
    ASSERT_TRUE(f->IsOpen());

    char buffer[32] = {};
    uint32_t read = 0;
    EXPECT_EQ(f->Read(buffer, sizeof(buffer), &read), RC_OK);
    EXPECT_EQ(std::string(buffer, read), "first file");
    char16_t name[300];
    uint32_t size = sizeof(name);
    EXPECT_EQ(f->GetFileName(name, &size), RC_OK);
    EXPECT_EQ(std::u16string(name), U16(first));
}

TEST_F(VoFileTest, CloseEmptiesTheObjectAndAllowsAnotherOpen) {
    const std::string a = MakeFile("a", "A");
    const std::string b = MakeFile("b", "B");
    FileRef f;
    ASSERT_EQ(f->Open(U16(a).c_str(), VO_OPEN_READ), RC_OK);
    EXPECT_EQ(f->Close(), RC_OK);
    // Closing a closed file succeeds here, whereas CVoFileKiln answers RC_NOT_READY.
    EXPECT_EQ(f->Close(), RC_OK);
    char16_t name[8];
    uint32_t size = sizeof(name);
    // Close drops the name along with the handle, so a closed object has none to report.
    EXPECT_EQ(ResultCode(f->GetFileName(name, &size)), RC_FAILED);
    ASSERT_EQ(f->Open(U16(b).c_str(), VO_OPEN_READ), RC_OK);
    char c = 0;
    uint32_t read = 0;
    EXPECT_EQ(f->Read(&c, 1, &read), RC_OK);
    EXPECT_EQ(c, 'B');
}

// ---- file name -----------------------------------------------------------------

TEST_F(VoFileTest, GetFileNameReportsTheSizeItNeeds) {
    const std::string path = MakeFile("name", "");
    const std::u16string wide = U16(path);
    // In bytes, with the terminator: a path of 23 characters needs (23 + 1) * 2 = 48.
    const uint32_t needed = static_cast<uint32_t>((wide.size() + 1) * 2);
    FileRef f;
    char16_t buffer[300];
    uint32_t size = sizeof(buffer);
    EXPECT_EQ(ResultCode(f->GetFileName(buffer, &size)), RC_FAILED);  // closed
    ASSERT_EQ(f->Open(wide.c_str(), VO_OPEN_READ), RC_OK);
    EXPECT_EQ(ResultCode(f->GetFileName(nullptr, &size)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->GetFileName(buffer, nullptr)), RC_INVALID_ARG);

    // One byte short: nothing copied, the needed size reported.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    size = needed - 1;
    // A buffer that is too small still gives RC_OK. The caller has to compare the returned size
    // with the one passed in to know whether the name was copied.
    EXPECT_EQ(f->GetFileName(buffer, &size), RC_OK);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buffer[0], u'#');

    // Exactly enough: the path with its terminator, nothing beyond.
    size = needed;
    EXPECT_EQ(f->GetFileName(buffer, &size), RC_OK);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::u16string(buffer), wide);
    // The terminator is at index wide.size(), so this is the first element beyond the copied
    // bytes.
    EXPECT_EQ(buffer[wide.size() + 1], u'#');
}

// ---- reads -----------------------------------------------------------------------

TEST_F(VoFileTest, ReadAndReadAtRefuseBadArgumentsInOrder) {
    const std::string path = MakeFile("r", "0123456789");
    FileRef f;
    char buffer[16];
    uint32_t read = 0;
    EXPECT_EQ(ResultCode(f->Read(buffer, 4, &read)), RC_READ_FAILED);
    // Closed comes before every argument check.
    EXPECT_EQ(ResultCode(f->ReadAt(0, -1, nullptr, 0, &read)), RC_READ_FAILED);
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READ), RC_OK);
    // The two calls differ on a null buffer: Read reports RC_READ_FAILED, ReadAt reports
    // RC_INVALID_ARG.
    EXPECT_EQ(ResultCode(f->Read(nullptr, 4, &read)), RC_READ_FAILED);
    // The offset comes in two halves, low and high, and -1 in the high half makes it negative.
    EXPECT_EQ(ResultCode(f->ReadAt(0, -1, buffer, 4, &read)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->ReadAt(0, 0, nullptr, 4, &read)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->ReadAt(0, 0, buffer, 0, &read)), RC_INVALID_ARG);
}

TEST_F(VoFileTest, ReadsAreShortAtTheEnd) {
    const std::string path = MakeFile("r", "0123456789");
    FileRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READ), RC_OK);
    char buffer[16] = {};
    uint32_t read = 0;
    // 16 bytes are asked for at offset 6 of a 10-byte file. Four are left, and the short read is a
    // success that only the count reveals.
    EXPECT_EQ(f->ReadAt(6, 0, buffer, sizeof(buffer), &read), RC_OK);
    EXPECT_EQ(std::string(buffer, read), "6789");
    // ReadAt leaves the file where it stopped reading.
    uint64_t position = 0;
    EXPECT_EQ(f->Seek(0, 0, VO_SEEK_CURRENT, &position), RC_OK);
    EXPECT_EQ(position, 10u);
    EXPECT_EQ(f->Read(buffer, sizeof(buffer), &read), RC_OK);
    EXPECT_EQ(read, 0u);
    // An offset beyond the end is not an error either; it reads 0 bytes.
    EXPECT_EQ(f->ReadAt(100, 0, buffer, sizeof(buffer), &read), RC_OK);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(f->ReadAt(2, 0, buffer, 3, &read), RC_OK);
    EXPECT_EQ(std::string(buffer, read), "234");
    // The ReadAt before it read offsets 2 to 4 and left the position at 5, so this Read continues
    // with "56".
    EXPECT_EQ(f->Read(buffer, 2, &read), RC_OK);
    EXPECT_EQ(std::string(buffer, read), "56");
}

// ---- writes ----------------------------------------------------------------------

TEST_F(VoFileTest, WriteRefusalsAndMappedFailures) {
    FileRef f;
    uint32_t written = 7;
    EXPECT_EQ(ResultCode(f->Write("x", 1, &written)), RC_WRITE_FAILED);
    const std::string path = PathOf("w");
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE_ALWAYS), RC_OK);
    EXPECT_EQ(ResultCode(f->Write(nullptr, 1, &written)), RC_WRITE_FAILED);

    struct Case {
        fault::Kind kind;
        int err;
        uint32_t code;
    };
    // The faults are errno values, which the platform layer turns into Windows errors before the
    // file object maps them. In the ShortWrite row the write stops part way and must still be
    // reported as a failure with the code of its cause.
    const Case cases[] = {
        {fault::Kind::Fail, ENOSPC, RC_DISK_FULL},        {fault::Kind::Fail, EDQUOT, RC_DISK_FULL},
        {fault::Kind::Fail, EIO, RC_WRITE_FAILED},        {fault::Kind::Fail, ENOENT, RC_TARGET_LOST},
        {fault::Kind::Fail, ESTALE, RC_NET_NAME_DELETED}, {fault::Kind::ShortWrite, ENOSPC, RC_DISK_FULL},
    };
    const std::string data(1000, 'w');
    for (const Case& c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.err));
        fault::Arm(1, c.kind, c.err);
        const Result r = f->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
        EXPECT_EQ(ResultCode(r), c.code);
        EXPECT_EQ(ResultModule(r), MODULE_MERGE);
        // Holds for both kinds of fault: after a failed write the count must not claim the full
        // 1000 bytes.
        EXPECT_LT(written, data.size());
        fault::Disarm();
    }
    // The file works again once the fault is gone.
    EXPECT_EQ(f->Write("ok", 2, &written), RC_OK);
    EXPECT_EQ(written, 2u);
}

TEST_F(VoFileTest, WriteAtWritesNothing) {
    const std::string path = MakeFile("w", "keep");
    FileRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    uint32_t written = 99;
    // Reports success with a count of 0, so a caller that checks only the result would take the
    // bytes for written.
    EXPECT_EQ(f->WriteAt(0, 0, "XXXX", 4, &written), RC_OK);
    EXPECT_EQ(written, 0u);
    f->Close();
    EXPECT_EQ(ReadFileBytes(path), "keep");
}

TEST_F(VoFileTest, WritesLandAtTheCurrentPosition) {
    const std::string path = MakeFile("w", "0123456789");
    FileRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    uint64_t position = 0;
    ASSERT_EQ(f->Seek(4, 0, VO_SEEK_BEGIN, &position), RC_OK);
    uint32_t written = 0;
    // Overwrites in place: "45" at offset 4 becomes "ab" and the length stays 10, which the seek
    // to the end confirms. The "Z" written there makes it 11.
    ASSERT_EQ(f->Write("ab", 2, &written), RC_OK);
    ASSERT_EQ(f->Seek(0, 0, VO_SEEK_END, &position), RC_OK);
    EXPECT_EQ(position, 10u);
    ASSERT_EQ(f->Write("Z", 1, &written), RC_OK);
    EXPECT_EQ(f->Flush(), RC_OK);
    uint64_t size = 0;
    EXPECT_EQ(f->GetSize(&size), RC_OK);
    EXPECT_EQ(size, 11u);
    f->Close();
    EXPECT_EQ(ReadFileBytes(path), "0123ab6789Z");
}

// ---- seek, size, flush ----------------------------------------------------------

TEST_F(VoFileTest, SeekSemantics) {
    const std::string path = MakeFile("s", std::string(100, 's'));
    FileRef f;
    uint64_t position = 0;
    EXPECT_EQ(ResultCode(f->Seek(0, 0, VO_SEEK_BEGIN, &position)), RC_FAILED);  // closed
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READ), RC_OK);

    struct Case {
        uint64_t distance;  // as the two halves are passed
        uint32_t method;
        uint32_t code;
        uint64_t position;  // afterwards
    };
    // The rows build on each other, each starting where the one before left the position: 30, then
    // 30 - 10 = 20, then 100 - 1 = 99, then 4 GiB. The two failing rows must leave it at 4 GiB.
    // Reordering them changes the expected numbers.
    const Case cases[] = {
        {30, VO_SEEK_BEGIN, RC_OK, 30},
        {static_cast<uint64_t>(-10), VO_SEEK_CURRENT, RC_OK, 20},
        {static_cast<uint64_t>(-1), VO_SEEK_END, RC_OK, 99},
        {0x100000000ull, VO_SEEK_BEGIN, RC_OK, 0x100000000ull},  // beyond the end is allowed
        {static_cast<uint64_t>(-5), VO_SEEK_BEGIN, RC_FAILED, 0x100000000ull},
        {static_cast<uint64_t>(-1000), VO_SEEK_END, RC_FAILED, 0x100000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("distance " + std::to_string(static_cast<int64_t>(c.distance)) + " method " +
                     std::to_string(c.method));
        position = 12345;
        // A negative distance is split as its 64-bit pattern: -10 has the low half 0xFFFFFFF6 and
        // a high half of all ones. The 4 GiB row has a low half of 0, so it works only if the high
        // half is used.
        const Result r = f->Seek(LowPart(c.distance), HighPart(c.distance), c.method, &position);
        EXPECT_EQ(ResultCode(r), c.code);
        if (c.code == RC_OK) {
            EXPECT_EQ(position, c.position);
        }
        uint64_t now = 0;
        // A seek by 0 from the current position moves nothing and reports where the file stands,
        // also after a failed seek.
        EXPECT_EQ(f->Seek(0, 0, VO_SEEK_CURRENT, &now), RC_OK);
        EXPECT_EQ(now, c.position);
    }
    EXPECT_EQ(f->Seek(5, 0, VO_SEEK_BEGIN, nullptr), RC_OK);  // the new position is optional
}

TEST_F(VoFileTest, GetSizeAndFlushNeedAnOpenFile) {
    FileRef f;
    uint64_t size = 0;
    EXPECT_EQ(ResultCode(f->GetSize(&size)), RC_FAILED);
    EXPECT_EQ(ResultCode(f->Flush()), RC_FAILED);
    ASSERT_EQ(f->Open(U16(MakeFile("g", "12345")).c_str(), VO_OPEN_READWRITE), RC_OK);
    // The file is open here, so the refusal is due to the null pointer alone; the code is the same
    // as for a closed file.
    EXPECT_EQ(ResultCode(f->GetSize(nullptr)), RC_FAILED);
    EXPECT_EQ(f->GetSize(&size), RC_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(f->Flush(), RC_OK);
    // A failed flush says what failed: a full disk, a failed device, or anything else.
    const struct {
        int err;
        uint32_t code;
    } cases[] = {{ENOSPC, RC_DISK_FULL}, {EDQUOT, RC_DISK_FULL}, {EIO, RC_WRITE_FAILED}, {EBADF, RC_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        fault::Arm(1, fault::Kind::Fail, c.err);
        EXPECT_EQ(ResultCode(f->Flush()), c.code);
    }
}

// ---- the file layer's own messages -------------------------------------------------

// The captured traces with this format.
std::vector<test::CapturedTrace> WithFormat(const std::vector<test::CapturedTrace>& traces, const char16_t* format) {
    std::vector<test::CapturedTrace> found;
    for (const auto& t : traces)
        if (t.format == format) found.push_back(t);
    return found;
}

TEST_F(VoFileTest, FailuresWriteTheFileLayerMessages) {
    // Has to exist before the first failing call, as it collects the traces written during its
    // life.
    test::ScopedCapture capture;
    const std::string missing = PathOf("missing");
    FileRef f;
    ASSERT_EQ(ResultCode(f->Open(U16(missing).c_str(), VO_OPEN_READ)), RC_FILE_NOT_FOUND);
    ASSERT_EQ(ResultCode(f->Open(u"", VO_OPEN_READ)), RC_OPEN_FAILED);
    ASSERT_EQ(f->Open(U16(MakeFile("f", "x")).c_str(), VO_OPEN_READWRITE), RC_OK);
    char buffer[4];
    uint32_t count = 0;
    // A length of 0 makes ReadAt fail on its arguments, so a read failure is traced without any
    // fault being armed.
    const Result readRet = f->ReadAt(0, 0, buffer, 0, &count);
    fault::Arm(1, fault::Kind::Fail, ENOSPC);
    const Result writeRet = f->Write("abc", 3, &count);
    const auto traces = capture.Traces();

    // The Windows error only where the open itself failed; the name on every failed open.
    const auto openErrors = WithFormat(traces, u"[RVK:PnArbor] OpenFile Failed GetLastError = %d");
    // Two opens failed, but the empty path was refused before the system was asked, so there is
    // only one Windows error to report.
    ASSERT_EQ(openErrors.size(), 1u);
    // 2 is the value of ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(openErrors[0].args, std::vector<std::string>{"2"});
    EXPECT_EQ(openErrors[0].level, 1u);
    EXPECT_EQ(openErrors[0].module, MODULE_MERGE);
    const auto openNames = WithFormat(traces, u"[RVK:PnArbor] OpenFile Failed pFileName= %s");
    ASSERT_EQ(openNames.size(), 2u);
    EXPECT_EQ(openNames[0].args, std::vector<std::string>{missing});
    EXPECT_EQ(openNames[1].args, std::vector<std::string>{""});

    const auto reads = WithFormat(traces, u"[RVK:PnArbor] ReadFile Failed voReturn = %x, GetLastError = %d");
    ASSERT_EQ(reads.size(), 1u);
    // Only the result is compared; the read was refused for its arguments, so no particular last
    // error is expected beside it.
    EXPECT_EQ(reads[0].args.at(0), test::Num(readRet));
    const auto writes = WithFormat(traces, u"[RVK:PnArbor] WriteFile Failed voReturn = %x, GetLastError = %d");
    ASSERT_EQ(writes.size(), 1u);
    // 112 is the Windows value of ERROR_DISK_FULL, which the ENOSPC of the armed fault became.
    EXPECT_EQ(writes[0].args, (std::vector<std::string>{test::Num(writeRet), "112"}));
}

// ---- reference count ---------------------------------------------------------------

TEST(VoFileCount, PlainCountAndQueryInterface) {
    CVoFile* f = new CVoFile;
    // A new object already counts 1 for its maker, so the first AddRef gives 2, and three releases
    // are needed to reach 0.
    EXPECT_EQ(f->AddRef(), 2u);
    EXPECT_EQ(f->AddRef(), 3u);
    EXPECT_EQ(f->Release(), 2u);
    EXPECT_EQ(f->Release(), 1u);
    // A null output pointer is accepted here, while CVoFileKiln refuses it with RC_INVALID_ARG.
    EXPECT_EQ(f->QueryInterface(1, nullptr), RC_OK);
    void* out = f;
    EXPECT_EQ(f->QueryInterface(1, &out), RC_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(f->Release(), 0u);  // deleted here (the sanitizer build sees a leak otherwise)
}

TEST(VoFileCount, LastReleaseClosesAnOpenFile) {
    char templ[] = "/tmp/vofile-release-XXXXXX";
    const int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    // Only the file made by mkstemp is needed; the object under test opens a descriptor of its
    // own.
    close(fd);
    CVoFile* f = new CVoFile;
    ASSERT_EQ(f->Open(plat::Utf8ToUtf16(templ).c_str(), VO_OPEN_READ), RC_OK);
    // Taken before Release, which deletes the object and with it the means to ask for the handle.
    const int handle = f->NativeHandle();
    EXPECT_EQ(f->Release(), 0u);
    // fcntl gives -1 for a descriptor that is not open. Nothing may open a file between the
    // release and this check, because the system could hand out the same number again.
    EXPECT_EQ(fcntl(handle, F_GETFD), -1);  // the descriptor went with the object
    unlink(templ);
}

}  // namespace
}  // namespace imgmerge
