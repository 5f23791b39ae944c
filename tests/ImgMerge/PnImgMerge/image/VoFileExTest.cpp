// CVoFileEx: its own position, size and time changes, the read-only retry of
// OpenEx, and the write retry with its host message and waits.
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"
#include "frame/CaptureLog.h"
#include "imagelib/format/LittleEndian.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"

namespace imgmerge {
namespace {

namespace fs = std::filesystem;
namespace fault = plat::fault;

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

// Truncates what is there, so calling it again for the same path starts from exactly these bytes.
void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the replaced sleep and the fake host ----------------------------------------

struct SleepLog {
    std::vector<uint32_t> waits;
    std::function<void(size_t)> onSleep;  // called with the number of the wait (1-based)
};
// The replaced sleep function has no context parameter, so it reaches the current test's log
// through this pointer. It is null outside a test, and RecordSleep then does nothing.
SleepLog* g_sleeps = nullptr;

// Notes the wait and returns at once, so a retry with waits of 15000 ms takes no real time. The
// wait is added before the hook runs, so the hook gets 1 for the first wait and can change files
// at that moment.
void RecordSleep(uint32_t ms) {
    if (!g_sleeps) return;
    g_sleeps->waits.push_back(ms);
    if (g_sleeps->onSleep) g_sleeps->onSleep(g_sleeps->waits.size());
}

struct HostAnswer {
    uint32_t returned;
    uint32_t replyWord;  // put at offset 28 of the reply
};

// Records every message and answers from a queue (the last answer repeats).
struct FakeHost {
    std::vector<std::vector<uint8_t>> messages;
    // Must hold at least one entry, because Call reads the front without looking at the size.
    std::deque<HostAnswer> answers{{0, 0}};
    std::function<void(size_t)> onCall;  // called with the number of the call (1-based)
    uint32_t lastMessageSize = 0, lastReplySize = 0;
    bool replyWasZero = true;

    static uint32_t Call(const void* message, uint32_t messageSize, void* reply, uint32_t replySize,
                         uintptr_t context) {
        auto* self = reinterpret_cast<FakeHost*>(context);
        const auto* bytes = static_cast<const uint8_t*>(message);
        self->messages.emplace_back(bytes, bytes + messageSize);
        self->lastMessageSize = messageSize;
        self->lastReplySize = replySize;
        const auto* r = static_cast<const uint8_t*>(reply);
        // Stays false once any reply block had a non-zero byte, so one check at the end covers
        // every call.
        for (uint32_t i = 0; i < replySize; ++i) self->replyWasZero = self->replyWasZero && r[i] == 0;
        // The hook runs before the answer is given, so what it changes, such as disarming a fault,
        // is in effect when the writer tries again.
        if (self->onCall) self->onCall(self->messages.size());
        const HostAnswer a = self->answers.front();
        // The last entry is kept, so it answers all further calls: a single entry stands for a
        // host that says the same each time.
        if (self->answers.size() > 1) self->answers.pop_front();
        StoreLe32(static_cast<uint8_t*>(reply) + 28, a.replyWord);
        return a.returned;
    }
};

struct FileExRef {
    // A new object starts with a count of one, which the destructor gives back, also when an
    // ASSERT leaves the test early. Pass this holder by reference; a copy would release the same
    // object a second time.
    CVoFileEx* file = new CVoFileEx(CImgMergeInitInfo::Instance());
    ~FileExRef() { file->Release(); }
    CVoFileEx* operator->() const { return file; }
};

class VoFileExTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/vofileex-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        fault::Disarm();
        g_sleeps = &m_sleeps;
        // The earlier function is kept so that TearDown can put it back; the setting is shared by
        // the whole process.
        m_previousSleep = plat::SetSleepFunction(&RecordSleep);
        // Every word of the block differs, so words swapped in the host message are noticed.
        for (uint32_t i = 0; i < kHostBlockWords; ++i) m_hostBlock[i] = 0xB0000000u + i * 0x00010101u;
        UseHost(false);
    }
    void TearDown() override {
        // Faults, the sleep function and the host callback are process-wide and must not reach the
        // next test. The callback in particular holds the address of this fixture's host.
        fault::Disarm();
        plat::SetSleepFunction(m_previousSleep);
        g_sleeps = nullptr;
        CImgMergeInitInfo::Instance()->SetCallback(nullptr, 0, 0, nullptr);
        std::error_code ec;
        // Some tests leave read-only files behind, so the owner's rights are added before the
        // folder is deleted. The error_code overloads keep a failed cleanup from throwing.
        for (const auto& e : fs::recursive_directory_iterator(m_dir, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }

    void UseHost(bool quiet) {
        CImgMergeInitInfo::Instance()->SetCallback(&FakeHost::Call, reinterpret_cast<uintptr_t>(&m_host), quiet ? 1 : 0,
                                                   m_hostBlock);
    }
    std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }
    std::string MakeFile(const std::string& name, const std::string& bytes) {
        WriteFileBytes(PathOf(name), bytes);
        return PathOf(name);
    }
    // Open for writing at `position`, ready for a write that is to fail.
    void OpenAt(FileExRef& f, const std::string& path, uint64_t position, uint32_t mode = VO_OPEN_READWRITE) {
        // An ASSERT ends just this helper and not the test that called it. Faults must be armed
        // after this call, so that the first faulted call is the write itself.
        ASSERT_EQ(f->Open(U16(path).c_str(), mode), RC_OK);
        ASSERT_EQ(f->Seek(LowPart(position), HighPart(position), VO_SEEK_BEGIN, nullptr), RC_OK);
    }
    // The code a plain CVoFile gives for a write failing with `err`: the
    // first write's code that CVoFileEx::Write must hand back unchanged.
    Result PlainWriteFailure(int err) {
        // The complete result is returned, not just its code. Two disk-full results can differ in
        // their other parts, so the tests can tell the first write's result from that of a retry.
        CVoFile* plain = new CVoFile;
        const std::string path = PathOf("plain");
        EXPECT_EQ(plain->Open(U16(path).c_str(), VO_OPEN_READWRITE_ALWAYS), RC_OK);
        // Armed after Open and disarmed before the cleanup, so the write is the call that fails.
        // The helper leaves no fault armed, so callers run it before arming their own.
        fault::Arm(1, fault::Kind::Fail, err);
        uint32_t written = 0;
        const Result r = plain->Write("x", 1, &written);
        fault::Disarm();
        plain->Release();
        unlink(path.c_str());
        return r;
    }

    std::string m_dir;
    SleepLog m_sleeps;
    FakeHost m_host;
    uint32_t m_hostBlock[kHostBlockWords] = {};
    plat::SleepFunction m_previousSleep = nullptr;
};

const std::string kData = "retried data";
const uint32_t kDataLen = static_cast<uint32_t>(kData.size());

// ---- open, close, refusals ----------------------------------------------------------

TEST_F(VoFileExTest, OpenRefusesBadPathsAndASecondOpen) {
    FileExRef f;
    EXPECT_EQ(ResultCode(f->Open(nullptr, VO_OPEN_READ)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->Open(std::u16string(260, u'a').c_str(), VO_OPEN_READWRITE_ALWAYS)), RC_BAD_PATH);
    // An empty path passes the length check and fails in the open itself, which gives another code
    // than a path of 260 units.
    EXPECT_EQ(ResultCode(f->Open(u"", VO_OPEN_READWRITE_ALWAYS)), RC_OPEN_FAILED);
    EXPECT_FALSE(f->IsOpen());

    const std::string first = MakeFile("first", "1");
    const std::string second = MakeFile("second", "2");
    ASSERT_EQ(f->Open(U16(first).c_str(), VO_OPEN_READWRITE), RC_OK);
    // Moves off the start, so a second Open that wrongly reset the position would be visible.
    ASSERT_EQ(f->Seek(1, 0, VO_SEEK_BEGIN, nullptr), RC_OK);
    EXPECT_EQ(ResultCode(f->Open(U16(second).c_str(), VO_OPEN_READ)), RC_OPEN_FAILED);
    // What a retry would reopen is still the first file, at its place.
    EXPECT_EQ(std::u16string(f->RememberedPath()), U16(first));
    EXPECT_EQ(f->RememberedMode(), static_cast<uint32_t>(VO_OPEN_READWRITE));
    EXPECT_EQ(f->Position(), 1u);
}

TEST_F(VoFileExTest, APathOf259CharactersOpens) {
    std::string path = m_dir;
    // Single names are limited in length, so the path is built from folders of 100 characters. The
    // 20 characters of the scratch folder grow to 121 and then 222; the last name takes 36 more,
    // which with its slash gives 259.
    while (path.size() + 101 < 249) {
        path += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    path += "/" + std::string(259 - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), 259u);
    FileExRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE_ALWAYS), RC_OK);
    EXPECT_EQ(std::u16string(f->RememberedPath()), U16(path));
    // The object still has a file open, yet the answer is RC_BAD_PATH and not RC_OPEN_FAILED: the
    // length is checked before the open state.
    EXPECT_EQ(ResultCode(f->Open(U16(path + "x").c_str(), VO_OPEN_READWRITE_ALWAYS)), RC_BAD_PATH);
}

TEST_F(VoFileExTest, EveryOperationNeedsAnOpenFile) {
    FileExRef f;
    char buffer[4] = {};
    uint32_t count = 0;
    uint64_t value = 0;
    // Closing a file that is not open succeeds, while every other operation on it fails with
    // RC_FAILED.
    EXPECT_EQ(f->Close(), RC_OK);
    EXPECT_EQ(ResultCode(f->Read(buffer, 4, &count)), RC_FAILED);
    EXPECT_EQ(ResultCode(f->Write(buffer, 4, &count)), RC_FAILED);
    EXPECT_EQ(ResultCode(f->Seek(0, 0, VO_SEEK_BEGIN, &value)), RC_FAILED);
    EXPECT_EQ(ResultCode(f->GetSize(&value)), RC_FAILED);
    EXPECT_EQ(ResultCode(f->SetSize(0)), RC_FAILED);
    EXPECT_EQ(ResultCode(f->GetTime(&value)), RC_FAILED);
    EXPECT_EQ(ResultCode(f->SetTime(0)), RC_FAILED);
    // A write refused for lack of an open file does not enter the retry, so the host hears
    // nothing.
    EXPECT_TRUE(m_host.messages.empty());

    ASSERT_EQ(f->Open(U16(MakeFile("f", "abc")).c_str(), VO_OPEN_READWRITE), RC_OK);
    EXPECT_EQ(ResultCode(f->Read(nullptr, 4, &count)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->Read(buffer, 0, &count)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->Write(nullptr, 4, &count)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->Write(buffer, 0, &count)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(f->GetSize(nullptr)), RC_INVALID_ARG);
    // 1 << 63 does not fit a signed 64-bit size. None of the refused calls moves the position.
    EXPECT_EQ(ResultCode(f->SetSize(1ull << 63)), RC_INVALID_ARG);
    EXPECT_EQ(f->Position(), 0u);
}

// ---- the object's own position --------------------------------------------------------

TEST_F(VoFileExTest, PositionFollowsWhatReallyMoved) {
    const std::string path = MakeFile("p", "0123456789");
    FileExRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    EXPECT_EQ(f->Position(), 0u);

    char buffer[32] = {};
    uint32_t count = 0;
    ASSERT_EQ(f->Read(buffer, 4, &count), RC_OK);
    EXPECT_EQ(f->Position(), 4u);
    uint64_t position = 0;
    // The offset is split into a low and a high half, so -2 is passed as 0xFFFFFFFE and -1. From
    // position 4 this leads to 2.
    ASSERT_EQ(f->Seek(static_cast<uint32_t>(-2), -1, VO_SEEK_CURRENT, &position), RC_OK);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(f->Position(), 2u);
    // Two bytes at position 2 replace "23" and bring the position to 4. The read after it asks for
    // 32 bytes, gets the 6 that remain and stops at 10.
    ASSERT_EQ(f->Write("ab", 2, &count), RC_OK);
    EXPECT_EQ(f->Position(), 4u);
    ASSERT_EQ(f->Read(buffer, sizeof(buffer), &count), RC_OK);  // short at the end
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(f->Position(), 10u);
    // Seeking past the end is allowed and gives 10 + 3 = 13. The file does not grow from this, as
    // its ten bytes at the end of the test show.
    ASSERT_EQ(f->Seek(3, 0, VO_SEEK_END, &position), RC_OK);
    EXPECT_EQ(f->Position(), 13u);
    // A refused seek leaves the position alone.
    EXPECT_EQ(ResultCode(f->Seek(static_cast<uint32_t>(-1), -1, VO_SEEK_BEGIN, &position)), RC_FAILED);
    EXPECT_EQ(f->Position(), 13u);

    // Close forgets the position, the mode and the path together, so nothing is left for a later
    // reopen to use.
    EXPECT_EQ(f->Close(), RC_OK);
    EXPECT_EQ(f->Position(), 0u);
    EXPECT_EQ(f->RememberedMode(), 0u);
    EXPECT_EQ(f->RememberedPath()[0], u'\0');
    EXPECT_EQ(ReadFileBytes(path), "01ab456789");
}

TEST_F(VoFileExTest, AFailedWriteDoesNotAdvanceThePosition) {
    UseHost(false);
    // The host answers with an error that does not mean "wait", which ends the retry after the
    // first question.
    m_host.answers = {{RC_OPEN_FAILED, 0}};  // the host gives up
    const std::string path = MakeFile("w", std::string(100, '.'));
    FileExRef f;
    OpenAt(f, path, 40);
    fault::Arm(1, fault::Kind::ShortWrite, ENOSPC);  // half the bytes land, then the disk is full
    uint32_t written = 99;
    EXPECT_EQ(ResultCode(f->Write(kData.data(), kDataLen, &written)), RC_DISK_FULL);
    // Part of the data did land on disk, but the caller is told 0 and the position stays at 40.
    // That lets the next write cover the partial bytes.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(f->Position(), 40u);
    // The next write still goes to the remembered place.
    ASSERT_EQ(f->Write("NEXT", 4, &written), RC_OK);
    EXPECT_EQ(f->Position(), 44u);
    f->Close();
    EXPECT_EQ(ReadFileBytes(path).substr(40, 4), "NEXT");
}

// ---- size and time -------------------------------------------------------------------------

TEST_F(VoFileExTest, SetSizeExtendsAndCuts) {
    const std::string path = MakeFile("s", "0123456789");
    FileExRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    ASSERT_EQ(f->SetSize(1 << 20), RC_OK);
    // SetSize also moves the position to the new end, when growing as well as when cutting. That
    // is why the single byte written next lands at the end, and why after the cut to 4 the "x"
    // becomes the fifth byte.
    EXPECT_EQ(f->Position(), 1u << 20);
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size), RC_OK);
    EXPECT_EQ(size, 1u << 20);
    uint32_t written = 0;
    ASSERT_EQ(f->Write("E", 1, &written), RC_OK);  // at the new end
    ASSERT_EQ(f->SetSize(4), RC_OK);
    EXPECT_EQ(f->Position(), 4u);
    ASSERT_EQ(f->Write("x", 1, &written), RC_OK);
    f->Close();
    EXPECT_EQ(ReadFileBytes(path), "0123x");

    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    ASSERT_EQ(f->SetSize(8), RC_OK);
    f->Close();
    // The grown part reads as zeros. The explicit length is needed because the literal contains
    // zero bytes and would otherwise end at the first one.
    EXPECT_EQ(ReadFileBytes(path), std::string("0123x\0\0\0", 8));
}

TEST_F(VoFileExTest, SizeAndTimeFailuresAreNotRetried) {
    const std::string path = MakeFile("t", "0123456789");
    FileExRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    ASSERT_EQ(f->Seek(3, 0, VO_SEEK_BEGIN, nullptr), RC_OK);
    // The fault fires once, so a hidden retry would succeed and change the size. The failure
    // returned, the empty logs and the size of 10 together show that there was a single attempt.
    fault::Arm(1, fault::Kind::Fail, ENOSPC);
    EXPECT_EQ(ResultCode(f->SetSize(1 << 20)), RC_SYSTEM_CALL_FAILED);
    fault::Arm(1, fault::Kind::Fail, EIO);
    EXPECT_EQ(ResultCode(f->SetTime(0x01D0000000000000ull)), RC_SYSTEM_CALL_FAILED);
    EXPECT_TRUE(m_host.messages.empty());
    EXPECT_TRUE(m_sleeps.waits.empty());
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size), RC_OK);
    EXPECT_EQ(size, 10u);
}

TEST_F(VoFileExTest, SetTimeChangesOnlyTheLastWriteTime) {
    const std::string path = MakeFile("t", "x");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    FileExRef f;
    ASSERT_EQ(f->Open(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    // 2001-01-01 00:00:00 UTC plus 1234567 x 100 ns.
    const uint64_t when = 126227808000000000ull + 1234567;
    ASSERT_EQ(f->SetTime(when), RC_OK);
    uint64_t got = 0;
    ASSERT_EQ(f->GetTime(&got), RC_OK);
    EXPECT_EQ(got, when);
    EXPECT_EQ(ResultCode(f->GetTime(nullptr)), RC_INVALID_ARG);
    f->Close();

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // One unit is 100 ns, so 1234567 units are 123456700 ns after the full second. The access time
    // is compared with the one taken before the file was opened.
    EXPECT_EQ(after.st_mtim.tv_sec, 978307200);
    EXPECT_EQ(after.st_mtim.tv_nsec, 123456700);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
}

// ---- OpenEx ------------------------------------------------------------------------------------

TEST_F(VoFileExTest, OpenExMakesAReadOnlyFileWritableForMode1) {
    const std::string path = MakeFile("ro", "old");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    FileExRef f;
    // The first open is refused for the read-only file; OpenEx then clears the attribute and opens
    // again. The change is lasting: the file is still writable for its owner after Close.
    ASSERT_EQ(f->OpenEx(U16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    uint32_t written = 0;
    ASSERT_EQ(f->Write("new", 3, &written), RC_OK);
    f->Close();
    EXPECT_EQ(ReadFileBytes(path), "new");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

TEST_F(VoFileExTest, OpenExRetriesOnlyAnAccessDeniedMode1Open) {
    const std::string readOnly = MakeFile("ro", "old");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    struct Case {
        std::string path;
        uint32_t mode;
        uint32_t code;
    };
    const Case cases[] = {
        {readOnly, VO_OPEN_READWRITE_EXISTING, RC_OPEN_FAILED},  // another mode: no retry
        {readOnly, VO_OPEN_UNBUFFERED_EXISTING, RC_OPEN_FAILED},
        {PathOf("missing"), VO_OPEN_READWRITE, RC_FILE_NOT_FOUND},  // another error: no retry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
        FileExRef f;
        // Both conditions for the retry are needed: the mode VO_OPEN_READWRITE and an
        // access-denied error. Each row breaks one of them and gets the error of the first open.
        EXPECT_EQ(ResultCode(f->OpenEx(U16(c.path).c_str(), c.mode)), c.code);
        EXPECT_FALSE(f->IsOpen());
    }
    struct stat st {};
    ASSERT_EQ(stat(readOnly.c_str(), &st), 0);
    // The failed opens in other modes did not touch the attribute, and the path that was not found
    // was not created.
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
    EXPECT_FALSE(fs::exists(PathOf("missing")));
    FileExRef f;
    EXPECT_EQ(ResultCode(f->OpenEx(nullptr, VO_OPEN_READWRITE)), RC_INVALID_ARG);
    // Reading a read-only file needs no change.
    ASSERT_EQ(f->OpenEx(U16(readOnly).c_str(), VO_OPEN_READ), RC_OK);
}

// ---- the host message --------------------------------------------------------------------------

TEST_F(VoFileExTest, DiskFullMessageBlockAtEveryOffset) {
    UseHost(false);
    m_host.answers = {{0, 0}};  // space freed: retry at once
    // Taken before the fault for the real write is armed, because the helper arms and disarms a
    // fault of its own.
    const Result firstWrite = PlainWriteFailure(ENOSPC);
    const std::string path = MakeFile("m", "");
    FileExRef f;
    OpenAt(f, path, 0);
    fault::Arm(1, fault::Kind::Fail, ENOSPC);
    uint32_t written = 0;
    ASSERT_EQ(f->Write(kData.data(), kDataLen, &written), RC_OK);
    ASSERT_EQ(m_host.messages.size(), 1u);
    EXPECT_EQ(m_host.lastMessageSize, 1280u);
    EXPECT_EQ(m_host.lastReplySize, 1280u);
    EXPECT_TRUE(m_host.replyWasZero);

    std::vector<uint8_t> expected(1280, 0);
    uint8_t* e = expected.data();
    std::memcpy(e, "CMBK", 4);
    StoreLe32(e + 4, 0x00040092);
    StoreLe32(e + 8, 184);
    StoreLe32(e + 12, 1280);
    e[16] = 3;
    StoreLe32(e + 20, m_hostBlock[0]);
    StoreLe32(e + 24, 0xFFFFFFFFu);
    // Words 18 to 34 of the block come first, from offset 44, and words 1 to 17 follow from offset
    // 112. Word 0 is placed alone at offset 20.
    for (uint32_t i = 0; i < 17; ++i) {
        StoreLe32(e + 44 + 4 * i, m_hostBlock[18 + i]);
        StoreLe32(e + 112 + 4 * i, m_hostBlock[1 + i]);
    }
    StoreLe32(e + 180, 1280);
    StoreLe32(e + 184, 6);
    StoreLe32(e + 188, 0);
    // The host gets the complete result of the failed write, so the comparison is with the whole
    // value and not just the code.
    StoreLe32(e + 192, firstWrite);  // the failed write's code, exactly
    const std::vector<uint8_t>& got = m_host.messages[0];
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "offset " << i;

    // An answer of 0 means "try again now", so no wait takes place.
    EXPECT_TRUE(m_sleeps.waits.empty());
    EXPECT_EQ(ReadFileBytes(path), kData);
}

// AskHost is static and needs no open file, so the rule can be checked without a write. Each row
// replaces the queue, and each call sends exactly one message.
TEST_F(VoFileExTest, HostAnswerRule) {
    struct Case {
        uint32_t returned;
        uint32_t replyWord;
        uint32_t answer;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, RC_EVENT_NOT_HANDLED, RC_EVENT_NOT_HANDLED},  // the reply word counts when the call returned 0
        {0, 0x12345678, 0x12345678},
        {RC_EVENT_NOT_HANDLED, 0, RC_EVENT_NOT_HANDLED},
        {5, RC_EVENT_NOT_HANDLED, 5},  // a non-zero return wins over the reply
    };
    UseHost(false);
    uint32_t payload[kIoErrorPayloadSize / 4] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.returned) + "/" + std::to_string(c.replyWord));
        m_host.answers = {{c.returned, c.replyWord}};
        EXPECT_EQ(CVoFileEx::AskHost(CImgMergeInitInfo::Instance(), kIoErrorKindDiskFull, payload), c.answer);
    }
    EXPECT_EQ(m_host.messages.size(), std::size(cases));
}

TEST_F(VoFileExTest, OnlyDiskFullReachesTheHost) {
    uint32_t payload[kIoErrorPayloadSize / 4] = {};
    UseHost(false);
    // Any other kind is answered with RC_EVENT_NOT_HANDLED, the same answer by which a host asks
    // for a wait, and the host function is not called.
    for (uint32_t kind : {0u, 2u, 4u, 7u, 14u})
        EXPECT_EQ(ResultCode(CVoFileEx::AskHost(CImgMergeInitInfo::Instance(), kind, payload)), RC_EVENT_NOT_HANDLED)
            << kind;
    UseHost(true);
    // A quiet host counts as having said "try again", which is why a write to a full disk is
    // repeated without a pause in quiet mode.
    EXPECT_EQ(CVoFileEx::AskHost(CImgMergeInitInfo::Instance(), kIoErrorKindDiskFull, payload), RC_OK);
    EXPECT_TRUE(m_host.messages.empty());

    // Function and context are removed one at a time; either gap is refused before anything is
    // sent.
    CImgMergeInitInfo::Instance()->SetCallback(nullptr, reinterpret_cast<uintptr_t>(&m_host), 0, m_hostBlock);
    EXPECT_EQ(ResultCode(CVoFileEx::AskHost(CImgMergeInitInfo::Instance(), kIoErrorKindDiskFull, payload)),
              RC_INVALID_ARG);
    CImgMergeInitInfo::Instance()->SetCallback(&FakeHost::Call, 0, 0, m_hostBlock);
    EXPECT_EQ(ResultCode(CVoFileEx::AskHost(CImgMergeInitInfo::Instance(), kIoErrorKindDiskFull, payload)),
              RC_INVALID_ARG);
    EXPECT_TRUE(m_host.messages.empty());
}

// ---- the write retry policy ----------------------------------------------------------------------

TEST_F(VoFileExTest, QuietHostRetriesADiskFullWriteAtOnce) {
    UseHost(true);
    const std::string path = MakeFile("q", std::string(20, '.'));
    FileExRef f;
    OpenAt(f, path, 5);
    // Half of the 12 bytes land before the failure. The retry starts again at position 5 with the
    // whole buffer, not behind the partial bytes, and ends at 17. Three of the 20 dots remain.
    fault::Arm(1, fault::Kind::ShortWrite, ENOSPC);
    uint32_t written = 0;
    ASSERT_EQ(f->Write(kData.data(), kDataLen, &written), RC_OK);
    EXPECT_EQ(written, kDataLen);
    EXPECT_EQ(f->Position(), 5u + kDataLen);
    EXPECT_TRUE(m_sleeps.waits.empty());
    EXPECT_TRUE(m_host.messages.empty());
    f->Close();
    // The whole buffer again, at the same place: nothing doubled, nothing lost.
    EXPECT_EQ(ReadFileBytes(path), "....." + kData + "...");
}

TEST_F(VoFileExTest, QuietHostGivesUpAfter1000Attempts) {
    UseHost(true);
    const Result firstWrite = PlainWriteFailure(ENOSPC);
    const std::string path = MakeFile("q", "keep");
    FileExRef f;
    OpenAt(f, path, 4);
    // Reset after the file is open, so what came before does not count. The expected 1 + 1000 is
    // the first write and its retries.
    fault::ResetCount();
    fault::Arm(1, fault::Kind::FailFromThen, ENOSPC);
    uint32_t written = 0;
    // The complete result of the first write is returned, however many retries followed it. The
    // file keeps its old content and the position stays where the write began.
    EXPECT_EQ(f->Write(kData.data(), kDataLen, &written), firstWrite);
    EXPECT_EQ(fault::CallCount(), 1u + 1000u);  // the write and its 1000 retries
    EXPECT_TRUE(m_sleeps.waits.empty());
    EXPECT_TRUE(m_host.messages.empty());
    EXPECT_EQ(f->Position(), 4u);
    fault::Disarm();
    f->Close();
    EXPECT_EQ(ReadFileBytes(path), "keep");
}

TEST_F(VoFileExTest, OtherFailuresWaitBeforeEachOfFiveRetries) {
    UseHost(false);
    const Result firstWrite = PlainWriteFailure(EIO);
    const std::string path = MakeFile("e", "");
    FileExRef f;
    OpenAt(f, path, 0);
    fault::ResetCount();
    fault::Arm(1, fault::Kind::FailFromThen, EIO);
    uint32_t written = 0;
    EXPECT_EQ(f->Write(kData.data(), kDataLen, &written), firstWrite);
    // Each round waits first and then decides. Five rounds write again, and the sixth gives up
    // after its wait, which makes six waits but five retries.
    EXPECT_EQ(m_sleeps.waits, std::vector<uint32_t>(6, 15000));  // gives up after the sixth wait
    // The file is reopened in the retry, but the count of 1 + 5 shows that just the writes are
    // counted.
    EXPECT_EQ(fault::CallCount(), 1u + 5u);
    EXPECT_TRUE(m_host.messages.empty());  // never shown to the host
    EXPECT_EQ(f->Position(), 0u);
}

TEST_F(VoFileExTest, OtherFailureOnceIsWaitedOutAndRewrittenInTheSameMode) {
    const std::string path = MakeFile("u", std::string(8192, '.'));
    // Unbuffered writes need an aligned buffer, offset and length. The block therefore comes from
    // VirtualAlloc, and both the position and the size are 4096.
    void* block = plat::VirtualAlloc(4096);
    ASSERT_NE(block, nullptr);
    std::memset(block, 'u', 4096);
    FileExRef f;
    OpenAt(f, path, 4096, VO_OPEN_UNBUFFERED_EXISTING);
    ASSERT_TRUE(plat::IsUnbuffered(f->NativeHandle()));
    fault::Arm(1, fault::Kind::Fail, EIO);
    uint32_t written = 0;
    EXPECT_EQ(f->Write(block, 4096, &written), RC_OK);
    EXPECT_EQ(written, 4096u);
    EXPECT_EQ(m_sleeps.waits, std::vector<uint32_t>{15000});
    EXPECT_TRUE(plat::IsUnbuffered(f->NativeHandle()));  // reopened with the remembered mode
    EXPECT_EQ(f->Position(), 8192u);
    f->Close();
    plat::VirtualFree(block, 4096);
    EXPECT_EQ(ReadFileBytes(path), std::string(4096, '.') + std::string(4096, 'u'));
}

TEST_F(VoFileExTest, HostWaitAnswersAreLimitedToFiveRetries) {
    UseHost(false);
    // The call returns 0, so the reply word decides, and it asks for a wait.
    m_host.answers = {{0, RC_EVENT_NOT_HANDLED}};
    const Result firstWrite = PlainWriteFailure(ENOSPC);
    const std::string path = MakeFile("h", "");
    FileExRef f;
    OpenAt(f, path, 0);
    fault::ResetCount();
    fault::Arm(1, fault::Kind::FailFromThen, ENOSPC);
    uint32_t written = 0;
    EXPECT_EQ(f->Write(kData.data(), kDataLen, &written), firstWrite);
    // A host that keeps asking for a wait runs into the same limit as other errors: six questions
    // and six waits, but five new writes.
    EXPECT_EQ(m_host.messages.size(), 6u);
    EXPECT_EQ(m_sleeps.waits.size(), 6u);
    EXPECT_EQ(fault::CallCount(), 1u + 5u);
    // Every question carries the code of the write that failed last.
    for (const auto& message : m_host.messages) {
        EXPECT_EQ(LoadLe32(message.data() + 184), 6u);
        // Just the code is compared, since the failure of a retry is not the same full value as
        // that of the first write.
        EXPECT_EQ(ResultCode(LoadLe32(message.data() + 192)), RC_DISK_FULL);
    }
}

TEST_F(VoFileExTest, HostWaitsUntilSpaceIsFreed) {
    UseHost(false);
    // The run goes: write fails, ask, wait, write fails, ask, wait, write fails, ask, write
    // succeeds. The third answer is 0, so no wait follows it, which leaves two waits for three
    // questions.
    m_host.answers = {{RC_EVENT_NOT_HANDLED, 0}, {RC_EVENT_NOT_HANDLED, 0}, {0, 0}};
    m_host.onCall = [](size_t call) {
        if (call == 3) fault::Disarm();  // the user freed some space
    };
    const std::string path = MakeFile("h", "");
    FileExRef f;
    OpenAt(f, path, 0);
    fault::Arm(1, fault::Kind::FailFromThen, ENOSPC);
    uint32_t written = 0;
    ASSERT_EQ(f->Write(kData.data(), kDataLen, &written), RC_OK);
    EXPECT_EQ(m_host.messages.size(), 3u);
    EXPECT_EQ(m_sleeps.waits, (std::vector<uint32_t>{15000, 15000}));
    f->Close();
    EXPECT_EQ(ReadFileBytes(path), kData);
}

TEST_F(VoFileExTest, HostGivingUpEndsTheRetryWithTheFirstCode) {
    UseHost(false);
    m_host.answers = {{RC_OPEN_FAILED, 0}};
    const Result firstWrite = PlainWriteFailure(ENOSPC);
    const std::string path = MakeFile("g", "");
    FileExRef f;
    OpenAt(f, path, 0);
    fault::ResetCount();
    fault::Arm(1, fault::Kind::Fail, ENOSPC);
    uint32_t written = 0;
    EXPECT_EQ(f->Write(kData.data(), kDataLen, &written), firstWrite);
    EXPECT_EQ(fault::CallCount(), 1u);  // nothing written again
    EXPECT_EQ(m_host.messages.size(), 1u);
    EXPECT_TRUE(m_sleeps.waits.empty());

    // RetryWrite itself reports a disk full of its own.
    const Result retry = f->RetryWrite(kData.data(), kDataLen, &written, firstWrite);
    EXPECT_EQ(ResultCode(retry), RC_DISK_FULL);
    EXPECT_NE(retry, firstWrite);
    EXPECT_EQ(m_host.messages.size(), 2u);
}

TEST_F(VoFileExTest, AFailedRetryIsTracedAsSecondary) {
    UseHost(false);
    m_host.answers = {{RC_OPEN_FAILED, 0}};
    const std::string path = MakeFile("g", "");
    FileExRef f;
    OpenAt(f, path, 0);
    // Capturing starts after the file is open, so the lines of the setup are left out.
    test::ScopedCapture capture;
    fault::Arm(1, fault::Kind::Fail, ENOSPC);
    uint32_t written = 0;
    const Result r = f->Write(kData.data(), kDataLen, &written);
    ASSERT_EQ(ResultCode(r), RC_DISK_FULL);

    // Every line of this unit names it "VoFileWinEx"; the write's own failure
    // is its "nRet", the retry's code only a "nTempRet".
    std::vector<std::string> writeRets, writeTemps;
    bool retryTraced = false;
    for (const auto& t : capture.Traces()) {
        // Lines of this form carry the unit, the method, the line number and then the value, which
        // is why at least four arguments are expected and the value is read from args[3].
        if (t.format.rfind(u"%S %S %d", 0) != 0) continue;
        ASSERT_GE(t.args.size(), 4u);
        // Skips lines of other classes, such as the plain file class underneath, which are not
        // bound to this unit name.
        if (t.args[1].rfind("CVoFileEx::", 0) != 0) continue;
        EXPECT_EQ(t.args[0], "VoFileWinEx");
        if (t.args[1] == "CVoFileEx::Write" && t.format == u"%S %S %d nRet=0x%08X\n") writeRets.push_back(t.args[3]);
        if (t.args[1] == "CVoFileEx::Write" && t.format == u"%S %S %d nTempRet=0x%08X\n")
            writeTemps.push_back(t.args[3]);
        if (t.args[1] == "CVoFileEx::RetryWrite") retryTraced = true;
    }
    // Exactly one line gives the returned value. The retry's value appears once under the other
    // label and differs from it, although both carry the disk-full code.
    EXPECT_EQ(writeRets, std::vector<std::string>{test::Num(r)});
    ASSERT_EQ(writeTemps.size(), 1u);
    EXPECT_NE(writeTemps[0], test::Num(r));
    EXPECT_EQ(ResultCode(static_cast<uint32_t>(std::stoul(writeTemps[0]))), RC_DISK_FULL);
    EXPECT_TRUE(retryTraced);
}

TEST_F(VoFileExTest, NoHostFunctionEndsADiskFullRetry) {
    // With no function to ask, the question itself is refused, and the retry takes that as giving
    // up: no wait, no second write, and the caller gets the first write's result.
    CImgMergeInitInfo::Instance()->SetCallback(nullptr, 0, 0, nullptr);
    const Result firstWrite = PlainWriteFailure(ENOSPC);
    const std::string path = MakeFile("n", "");
    FileExRef f;
    OpenAt(f, path, 0);
    fault::ResetCount();
    fault::Arm(1, fault::Kind::Fail, ENOSPC);
    uint32_t written = 0;
    EXPECT_EQ(f->Write(kData.data(), kDataLen, &written), firstWrite);
    EXPECT_EQ(fault::CallCount(), 1u);
    EXPECT_TRUE(m_sleeps.waits.empty());
}

TEST_F(VoFileExTest, AFileCutBelowThePositionIsNotWrittenUntilItIsBack) {
    const std::string path = MakeFile("c", std::string(16384, '.'));
    // The hook runs inside the wait, before the file is reopened. Waits 1 and 2 are therefore
    // followed by a reopen at 100 bytes, and wait 3 by one at the full size.
    m_sleeps.onSleep = [&path](size_t wait) {
        if (wait == 1) {
            EXPECT_EQ(truncate(path.c_str(), 100), 0);  // cut while we wait
        }
        if (wait == 3) {
            EXPECT_EQ(truncate(path.c_str(), 16384), 0);  // back to its size
        }
    };
    FileExRef f;
    OpenAt(f, path, 8192);
    fault::Arm(1, fault::Kind::Fail, EIO);
    uint32_t written = 0;
    ASSERT_EQ(f->Write(kData.data(), kDataLen, &written), RC_OK);
    // Two reopens found the file too short; the third found it whole.
    EXPECT_EQ(m_sleeps.waits.size(), 3u);
    // The position of 8192 survived the two refused reopens. Writing into the file while it was
    // short would have left a gap between byte 100 and the data.
    EXPECT_EQ(f->Position(), 8192u + kDataLen);
    f->Close();
    const std::string bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 16384u);
    EXPECT_EQ(bytes.substr(8192, kDataLen), kData);
    EXPECT_EQ(bytes.substr(0, 100), std::string(100, '.'));
}

TEST_F(VoFileExTest, RetryOpenRefusesAFileCutBelowThePosition) {
    struct Case {
        uint32_t mode;
        uint32_t code;
    };
    const Case cases[] = {{VO_OPEN_READ, RC_READ_FAILED}, {VO_OPEN_READWRITE, RC_WRITE_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        const std::string path = MakeFile("r", std::string(1000, 'r'));
        FileExRef f;
        OpenAt(f, path, 500, c.mode);
        // The file now ends at 10, below the remembered position of 500. The object still has it
        // open when RetryOpen is called.
        ASSERT_EQ(truncate(path.c_str(), 10), 0);
        EXPECT_EQ(ResultCode(f->RetryOpen(U16(path).c_str(), c.mode)), c.code);
        // After the refusal the file is closed, but the position is kept, unlike after Close. The
        // second RetryOpen needs it to return to 500.
        EXPECT_FALSE(f->IsOpen());
        // Back at its size, the file reopens at the remembered place.
        ASSERT_EQ(truncate(path.c_str(), 1000), 0);
        ASSERT_EQ(f->RetryOpen(U16(path).c_str(), c.mode), RC_OK);
        uint64_t position = 0;
        // A seek by 0 from the current place changes nothing and returns where the file really
        // stands, not just what the object remembers.
        ASSERT_EQ(f->Seek(0, 0, VO_SEEK_CURRENT, &position), RC_OK);
        EXPECT_EQ(position, 500u);
    }
}

TEST(VoFileExCount, PlainCountAndQueryInterface) {
    CVoFileEx* f = new CVoFileEx;
    EXPECT_EQ(f->AddRef(), 2u);
    EXPECT_EQ(f->Release(), 1u);
    // A null output pointer is accepted. With a valid one the call succeeds too but hands out null
    // and takes no reference, so the last Release still brings the count to 0.
    EXPECT_EQ(f->QueryInterface(0, nullptr), RC_OK);
    void* out = f;
    EXPECT_EQ(f->QueryInterface(0, &out), RC_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(f->Release(), 0u);
}

}  // namespace
}  // namespace imgmerge
