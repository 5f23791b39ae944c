/*
 * Tests the file object that passes image bytes to Kiln's disc recorder, the loader that makes
 * such files, and the image writer on top of them. A fake Kiln stands in for the real component,
 * and a temporary folder counts as the optical mount, so a path below it reaches the fake as a
 * place relative to the mount. A test drives the objects and then compares the fake's call log,
 * kept bytes and reference count. The loader tests hand out the same fake through a plain function
 * and two globals, which their fixture sets and clears. The last test has no fake and runs the
 * maker while Kiln's library cannot be loaded.
 */
#include "imagelib/file/VoFileKiln.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/CaptureLog.h"
#include "frame/ComponentLoader.h"
#include "imagelib/file/KilnLoader.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgWriter.h"
#include "platform/Module.h"
#include "platform/Platform.h"
#include "support/ImageSetBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::TempFolder;

// The tests compare this value whole instead of through ResultCode, so the parts beside the code
// must survive the way through the file object and the loader too.
constexpr Result kKilnFailure = MakeResult(7, 0x13, RC_WRITE_FAILED);  // as Kiln would make it

// An IKiln that records what it is asked, in order, and keeps the bytes of
// each disc file.  It lives on the test's stack; its count only shows who
// still holds it.
class CFakeKiln : public IKiln {
public:
    uint32_t Release() override { return static_cast<uint32_t>(--refs); }
    uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
    Result QueryInterface(uint32_t, void**) override { return RC_UNSUPPORTED; }
    Result SelectRecorder(uint32_t recorder) override { return Note("select " + std::to_string(recorder), failSelect); }
    Result Reserved5() override { return Unexpected(); }
    Result Reserved6() override { return Unexpected(); }
    Result Reserved7() override { return Unexpected(); }
    Result Reserved8() override { return Unexpected(); }
    Result Reserved9() override { return Unexpected(); }
    Result Reserved10() override { return Unexpected(); }
    Result Reserved11() override { return Unexpected(); }
    Result Reserved12() override { return Unexpected(); }
    Result Reserved13() override { return Unexpected(); }
    Result Reserved14() override { return Unexpected(); }
    Result Reserved15() override { return Unexpected(); }
    Result Reserved16() override { return Unexpected(); }
    Result Reserved17() override { return Unexpected(); }
    Result Reserved18() override { return Unexpected(); }
    Result OpenDiscFile(const char16_t* place) override {
        const Result r = Note("open " + plat::Utf16ToUtf8(place), failOpen);
        // A failed open adds no entry, so `files` counts only disc files that were really opened.
        // WriteDiscFile appends to the last entry and therefore needs a successful open before it.
        if (Succeeded(r)) files.emplace_back();
        return r;
    }
    Result WriteDiscFile(const void* buffer, uint32_t length) override {
        // The size is noted even for a write that is then failed, while the bytes of a failed
        // write are not kept.
        writeSizes.push_back(length);
        if (failWrites > 0) {
            // Counts down, so the fault ends by itself: with failWrites at 1 the next write fails
            // and the one after it succeeds.
            --failWrites;
            return Note("write", kKilnFailure);
        }
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        files.back().insert(files.back().end(), bytes, bytes + length);
        return Note("write", RC_OK);
    }
    Result CloseDiscFile() override { return Note("close", failClose); }

    int refs = 1;  // the test's own
    // These stay in force until the test sets them back, unlike failWrites.
    Result failSelect = RC_OK, failOpen = RC_OK, failClose = RC_OK;
    uint32_t failWrites = 0;
    std::vector<std::string> calls;
    std::vector<uint32_t> writeSizes;
    std::vector<std::vector<uint8_t>> files;

private:
    // Logs the call before the result is returned, so failed calls are in `calls` as well. A test
    // that compares the whole list thereby also proves that nothing else was asked, since even the
    // reserved slots leave an entry.
    Result Note(std::string call, Result r) {
        calls.push_back(std::move(call));
        return r;
    }
    Result Unexpected() { return Note("reserved", RC_UNSUPPORTED); }
};

// Makes a folder count as the optical mount of a recorder for one test.
class OpticalFolder {
public:
    explicit OpticalFolder(const std::string& folder, uint32_t recorder = 0) {
        // mkdir makes one level only, so the parent must exist. Its result is not looked at, which
        // lets a folder that is already there pass.
        mkdir(folder.c_str(), 0700);
        plat::SetOpticalFolderForTesting(plat::Utf8ToUtf16(folder).c_str(), recorder);
    }
    // The setting lives outside this object, so it must be taken back here or the next test would
    // still find a disc at the old path.
    ~OpticalFolder() { plat::SetOpticalFolderForTesting(nullptr, 0); }
    // A copy's destructor would withdraw the mount while the first object still relies on it.
    OpticalFolder(const OpticalFolder&) = delete;
    OpticalFolder& operator=(const OpticalFolder&) = delete;
};

class VoFileKilnTest : public testing::Test {
protected:
    // Gives an absolute path below the mount: for "set/disk_0.kzi" the file object sees
    // <temp>/disc/set/disk_0.kzi and the fake is asked for set/disk_0.kzi.
    std::u16string OnDisc(const std::string& name) { return plat::Utf8ToUtf16(m_dir / ("disc/" + name)); }

    TempFolder m_dir;
    // Must stay below m_dir, from which it is built. Members are destroyed in reverse order, so
    // the mount is withdrawn before m_dir goes.
    OpticalFolder m_optical{m_dir / "disc"};
    // Outlives the locals of a test body, so a file that is still open when the body ends can
    // close its disc file and release Kiln from its destructor.
    CFakeKiln m_kiln;
};

// ---- the disc file ----------------------------------------------------------

TEST_F(VoFileKilnTest, OpenRefusesPathsThatAreNotOnADiscBeforeKilnIsUsed) {
    const std::u16string beside = plat::Utf8ToUtf16(m_dir / "elsewhere.kzi");
    const std::u16string root = plat::Utf8ToUtf16(m_dir / "disc");
    struct Case {
        const char16_t* path;
        uint32_t code;
    } cases[] = {
        {nullptr, RC_INVALID_ARG},
        {u"", RC_INVALID_ARG},
        {u"disc/set/disk_0.kzi", RC_INVALID_ARG},  // no root: not a drive's path
        {u"D:\\set\\disk_0.kzi", RC_INVALID_ARG},
        {beside.c_str(), RC_INVALID_ARG},  // on a disk, not a disc
        {root.c_str(), RC_INVALID_ARG},    // the disc itself, no file on it
    };
    // One object serves all cases. Had a refused path left it open, the next case would get
    // RC_NOT_READY instead of RC_INVALID_ARG.
    ComPtr<CVoFileKiln> file(new CVoFileKiln(&m_kiln));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? plat::Utf16ToUtf8(c.path) : "(null)");
        EXPECT_EQ(ResultCode(file->Open(c.path, VO_OPEN_READWRITE_ALWAYS)), c.code);
        EXPECT_FALSE(file->IsOpen());
    }
    EXPECT_TRUE(m_kiln.calls.empty());

    // With a null Kiln a good path is refused as well, with RC_NOT_READY, so the caller can tell
    // it from a bad path.
    ComPtr<CVoFileKiln> without(new CVoFileKiln(nullptr));
    EXPECT_EQ(ResultCode(without->Open(OnDisc("a.kzi").c_str(), 2)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(without->Close()), RC_NOT_READY);
}

TEST_F(VoFileKilnTest, TheDiscGetsThePlaceBelowTheMountPointAndEveryByteInOrder) {
    {
        // The inner scope ends the file's life before the count is checked: refs goes from 1 to 2
        // here and back to 1 at the closing brace.
        ComPtr<CVoFileKiln> file(new CVoFileKiln(&m_kiln));
        EXPECT_EQ(m_kiln.refs, 2) << "the file holds Kiln";
        ASSERT_EQ(file->Open(OnDisc("set/disk_0.kzi").c_str(), 4), RC_OK);
        // An open file refuses another open. The log below holds a single open, so the refusal
        // happens before Kiln is asked.
        EXPECT_EQ(ResultCode(file->Open(OnDisc("set/disk_1.kzi").c_str(), 4)), RC_NOT_READY);
        uint32_t written = 0;
        ASSERT_EQ(file->Write("head", 4, &written), RC_OK);
        EXPECT_EQ(written, 4u);
        ASSERT_EQ(file->Write("data", 4, &written), RC_OK);
        // A null buffer is refused without closing the file or reaching Kiln: the log has only the
        // two good writes, and the Close that follows still succeeds.
        EXPECT_EQ(ResultCode(file->Write(nullptr, 4, &written)), RC_INVALID_ARG);
        ASSERT_EQ(file->Close(), RC_OK);
        EXPECT_FALSE(file->IsOpen());
        // After a completed Close the object answers by itself. Neither this second Close nor the
        // late Write appears in the log.
        EXPECT_EQ(ResultCode(file->Close()), RC_NOT_READY);
        EXPECT_EQ(ResultCode(file->Write("late", 4, &written)), RC_NOT_READY);
    }
    EXPECT_EQ(m_kiln.refs, 1) << "the file let go of Kiln";
    EXPECT_EQ(m_kiln.calls, (std::vector<std::string>{"open set/disk_0.kzi", "write", "write", "close"}));
    ASSERT_EQ(m_kiln.files.size(), 1u);
    EXPECT_EQ(std::string(m_kiln.files[0].begin(), m_kiln.files[0].end()), "headdata");
}

// The calls a disc file cannot serve are refused while it is closed. Once it is open they succeed
// without doing anything, and a transfer count comes back as 0, so a caller has to look at the
// count and not only at the result.
TEST_F(VoFileKilnTest, NothingIsReadMeasuredOrNamed) {
    ComPtr<CVoFileKiln> file(new CVoFileKiln(&m_kiln));
    uint8_t buffer[16];
    // 99 is a value that none of the calls would report, so finding it afterwards proves that the
    // output was left alone.
    uint32_t count = 99;
    uint64_t value = 99;
    // Closed: refused.
    EXPECT_EQ(ResultCode(file->Read(buffer, sizeof buffer, &count)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(file->ReadAt(0, 0, buffer, sizeof buffer, &count)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(file->WriteAt(0, 0, buffer, sizeof buffer, &count)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(file->Seek(0, 0, VO_SEEK_BEGIN, &value)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(file->GetSize(&value)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(file->Flush()), RC_NOT_READY);
    EXPECT_EQ(count, 99u);

    ASSERT_EQ(file->Open(OnDisc("a.kzi").c_str(), 2), RC_OK);
    ASSERT_EQ(file->Write("abc", 3, &count), RC_OK);
    // A known fill shows whether Read or ReadAt put anything into the buffer; the byte is looked
    // at after both have run.
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(file->Read(buffer, sizeof buffer, &count), RC_OK);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(file->ReadAt(0, 0, buffer, sizeof buffer, &count), RC_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer[0], 0x5A);
    count = 99;
    EXPECT_EQ(file->WriteAt(0, 0, buffer, sizeof buffer, &count), RC_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->Seek(5, 0, VO_SEEK_BEGIN, &value), RC_OK);
    EXPECT_EQ(value, 99u) << "no position is reported";
    EXPECT_EQ(file->GetSize(&value), RC_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(file->Flush(), RC_OK);
    // The name and the size must both come back unchanged although the call reports RC_OK, so a
    // caller cannot learn the path from this object. The writer's retry test below depends on
    // that.
    char16_t name[8] = {u'x', 0};
    uint32_t size = sizeof name;
    EXPECT_EQ(file->GetFileName(name, &size), RC_OK);
    EXPECT_EQ(name[0], u'x');
    EXPECT_EQ(size, sizeof name);
    EXPECT_EQ(m_kiln.files[0].size(), 3u) << "only Write reaches the disc";

    // Starts out non-null, so the nullptr afterwards proves that the call cleared it.
    void* out = &value;
    EXPECT_EQ(file->QueryInterface(1, &out), RC_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ResultCode(file->QueryInterface(1, nullptr)), RC_INVALID_ARG);
    // The ComPtr holds the first reference, so the count goes to 2 and back to 1.
    EXPECT_EQ(file->AddRef(), 2u);
    EXPECT_EQ(file->Release(), 1u);
}

TEST_F(VoFileKilnTest, KilnFailuresReachTheCallerUnchanged) {
    ComPtr<CVoFileKiln> file(new CVoFileKiln(&m_kiln));
    m_kiln.failOpen = kKilnFailure;
    // A failed open leaves the object closed and reusable: the same file opens below once the fake
    // allows it.
    EXPECT_EQ(file->Open(OnDisc("a.kzi").c_str(), 2), kKilnFailure);
    EXPECT_FALSE(file->IsOpen());
    m_kiln.failOpen = RC_OK;
    ASSERT_EQ(file->Open(OnDisc("a.kzi").c_str(), 2), RC_OK);
    m_kiln.failWrites = 1;
    // A failed write does not touch the caller's count, so 77 has to survive.
    uint32_t written = 77;
    EXPECT_EQ(file->Write("abc", 3, &written), kKilnFailure);
    EXPECT_EQ(written, 77u);
    // The object forgets its disc file only after Kiln has completed it. That is why Close can be
    // repeated, and the second attempt succeeds.
    m_kiln.failClose = kKilnFailure;
    EXPECT_EQ(file->Close(), kKilnFailure);
    EXPECT_TRUE(file->IsOpen()) << "a disc file that was not completed stays open";
    m_kiln.failClose = RC_OK;
    EXPECT_EQ(file->Close(), RC_OK);
}

TEST_F(VoFileKilnTest, ReleasingAnOpenFileCompletesIt) {
    // A raw pointer instead of a ComPtr, so that the test can see Release return 0. The object is
    // gone after that, and only the fake may be asked what happened.
    CVoFileKiln* file = new CVoFileKiln(&m_kiln);
    ASSERT_EQ(file->Open(OnDisc("a.kzi").c_str(), 2), RC_OK);
    EXPECT_EQ(file->Release(), 0u);
    EXPECT_EQ(m_kiln.calls.back(), "close");
    EXPECT_EQ(m_kiln.refs, 1);
}

// ---- the loader -----------------------------------------------------------------

CFakeKiln* g_source = nullptr;
// Counts the calls of FakeSource, including those that return null.
int g_made = 0;
// Hands out a reference of its own, which the receiver has to release; without the AddRef the
// loader's release would use up the test's reference. It takes no context, so the fake is reached
// through a global.
IKiln* FakeSource() {
    ++g_made;
    if (g_source) g_source->AddRef();
    return g_source;
}

// The globals outlast a single test, so they are set afresh before each one. Clearing g_source
// afterwards matters because m_kiln is destroyed with the fixture and the pointer would dangle.
class KilnLoaderTest : public VoFileKilnTest {
protected:
    void SetUp() override {
        g_source = &m_kiln;
        g_made = 0;
    }
    void TearDown() override { g_source = nullptr; }
};

TEST_F(KilnLoaderTest, ItIsUsedBetweenInitAndUninit) {
    CKilnLoader loader(&FakeSource);
    IVoFile* file = nullptr;
    // Before Init each call is refused with RC_NOT_READY, Uninit included, and a second Init is
    // refused in the same way.
    EXPECT_EQ(ResultCode(loader.SelectDrive(0)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(loader.CreateFile(OnDisc("a.kzi").c_str(), &file)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(loader.Uninit()), RC_NOT_READY);
    ASSERT_EQ(loader.Init(), RC_OK);
    EXPECT_EQ(ResultCode(loader.Init()), RC_NOT_READY);
    // No drive has been selected yet, and still the answer is RC_INVALID_ARG: the arguments are
    // checked before the drive.
    EXPECT_EQ(ResultCode(loader.CreateFile(nullptr, &file)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(loader.CreateFile(OnDisc("a.kzi").c_str(), nullptr)), RC_INVALID_ARG);
    // Init alone does not make Kiln; the first valid SelectDrive does. A loader that is never
    // given a drive can therefore be used and ended without the component.
    EXPECT_EQ(g_made, 0);
    EXPECT_TRUE(m_kiln.calls.empty());
    EXPECT_EQ(loader.Uninit(), RC_OK);
}

TEST_F(KilnLoaderTest, KilnIsMadeOnceAndFilesFollowOneAnother) {
    CKilnLoader loader(&FakeSource);
    ASSERT_EQ(loader.Init(), RC_OK);
    ASSERT_EQ(loader.SelectDrive(1), RC_OK);
    // Selecting the current recorder again is a no-op for Kiln: the log below has a single "select
    // 1".
    ASSERT_EQ(loader.SelectDrive(1), RC_OK);
    for (const char* name : {"set/disk_0.kzi", "set/disk_1.kzi"}) {
        IVoFile* file = nullptr;
        ASSERT_EQ(loader.CreateFile(OnDisc(name).c_str(), &file), RC_OK);
        uint64_t size = 9;
        EXPECT_EQ(file->GetSize(&size), RC_OK) << "open on arrival";
        EXPECT_EQ(size, 0u);
        // Releasing the file closes its disc file before the next one is created, which gives the
        // order open, close, open, close in the log.
        EXPECT_EQ(file->Release(), 0u) << "the caller holds the only reference";
    }
    EXPECT_EQ(g_made, 1);
    EXPECT_EQ(m_kiln.calls,
              (std::vector<std::string>{"select 1", "open set/disk_0.kzi", "close", "open set/disk_1.kzi", "close"}));
    // One reference is the test's and one the loader's; both files have given theirs back.
    EXPECT_EQ(m_kiln.refs, 2) << "the loader holds Kiln";
    ASSERT_EQ(loader.Uninit(), RC_OK);
    EXPECT_EQ(m_kiln.refs, 1);
}

TEST_F(KilnLoaderTest, AnotherRecorderIsSelectedBeforeItsFiles) {
    CKilnLoader loader(&FakeSource);
    ASSERT_EQ(loader.Init(), RC_OK);
    ASSERT_EQ(loader.SelectDrive(0), RC_OK);
    ASSERT_EQ(loader.SelectDrive(2), RC_OK);
    ASSERT_EQ(loader.SelectDrive(2), RC_OK);
    // Three selections give two entries: the change from 0 to 2 reaches Kiln and the repeated 2
    // does not. The Kiln already made is kept across the change.
    EXPECT_EQ(m_kiln.calls, (std::vector<std::string>{"select 0", "select 2"}));
    EXPECT_EQ(g_made, 1);
}

TEST_F(KilnLoaderTest, FailedSelectionsLetGoOfKiln) {
    CKilnLoader loader(&FakeSource);
    ASSERT_EQ(loader.Init(), RC_OK);
    // Recorders beyond the 26 Kiln addresses are refused before Kiln is made.
    EXPECT_EQ(ResultCode(loader.SelectDrive(kKilnRecorderCount)), RC_INVALID_ARG);
    EXPECT_EQ(g_made, 0);

    m_kiln.failSelect = kKilnFailure;
    EXPECT_EQ(loader.SelectDrive(0), kKilnFailure);
    EXPECT_EQ(m_kiln.refs, 1) << "released after the failure";
    m_kiln.failSelect = RC_OK;
    ASSERT_EQ(loader.SelectDrive(0), RC_OK);
    // The failed selection dropped its Kiln, so the retry had to call the source a second time. A
    // Kiln kept after the failure would leave this at 1.
    EXPECT_EQ(g_made, 2) << "made again";

    // Without Kiln every file is refused.
    g_source = nullptr;
    // A second loader is needed, as the first one still holds the Kiln it made and would not ask
    // the source again.
    CKilnLoader empty(&FakeSource);
    ASSERT_EQ(empty.Init(), RC_OK);
    test::ScopedCapture capture;
    EXPECT_EQ(ResultCode(empty.SelectDrive(0)), RC_NO_MEMORY);
    IVoFile* file = nullptr;
    // A failed SelectDrive leaves no drive selected, so a valid path gets RC_NOT_READY and the
    // output stays null.
    EXPECT_EQ(ResultCode(empty.CreateFile(OnDisc("a.kzi").c_str(), &file)), RC_NOT_READY);
    EXPECT_EQ(file, nullptr);
    EXPECT_FALSE(capture.Traces().empty()) << "each failure is traced";
}

// ---- the image writer on a disc file ------------------------------------------------

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// Writes one image through a writer: a head item, `data` and a tail item.
Result WriteImage(IVoFile* file, const std::vector<uint8_t>& data, VoImgCallbackFn callback = nullptr,
                  uintptr_t context = 0) {
    ComPtr<CVoImgWriter> writer(new CVoImgWriter());
    Result r = writer->Init(file);
    if (Failed(r)) return r;
    writer->SetCallback(callback, context);
    uint32_t written = 0;
    const std::vector<uint8_t> head = Pattern(100, 1), tail = Pattern(40, 2);
    r = writer->SetDataInfo(3, 1, 0x10000);
    if (Succeeded(r)) r = writer->AddItem(0x200000, head.data(), 100, &written, 1);
    // Added before the data, yet it ends up behind it in the file.
    if (Succeeded(r)) r = writer->AddItem(0x600001, tail.data(), 40, &written, 0);
    if (Succeeded(r)) r = writer->WriteData(data.data(), static_cast<uint32_t>(data.size()), &written);
    // Runs after a failure too, because the writer may still hold cached bytes and has to be
    // ended. The first failure wins; the result of Uninit counts only if all steps before it
    // succeeded.
    const Result finished = writer->Uninit();
    return Failed(r) ? r : finished;
}

TEST_F(VoFileKilnTest, AnImageWrittenToADiscEqualsTheSameImageOnADisk) {
    // Larger than the writer's 4 MiB cache, so that full loads and a padded
    // last load both reach the disc.
    const std::vector<uint8_t> data = Pattern(kWriterCacheSize + 5000, 9);
    ComPtr<CVoFileKiln> disc(new CVoFileKiln(&m_kiln));
    ASSERT_EQ(disc->Open(OnDisc("disk_3.kzi").c_str(), 2), RC_OK);
    ASSERT_EQ(WriteImage(disc.Get(), data), RC_OK);

    const std::u16string diskPath = plat::Utf8ToUtf16(m_dir / "disk_3.kzi");
    ComPtr<CVoFile> disk(new CVoFile());
    ASSERT_EQ(disk->Open(diskPath.c_str(), VO_OPEN_UNBUFFERED_ALWAYS), RC_OK);
    ASSERT_EQ(WriteImage(disk.Get(), data), RC_OK);
    // Closed before the file is read back, so the comparison sees the finished file.
    disk->Close();
    const std::string onDisk = test::ReadWholeFile(m_dir / "disk_3.kzi");

    ASSERT_EQ(m_kiln.files.size(), 1u);
    const std::vector<uint8_t>& onDisc = m_kiln.files[0];
    EXPECT_EQ(std::string(onDisc.begin(), onDisc.end()), onDisk);
    // The first write is one full cache. The second holds what is left, at least 5000 + 100 + 40
    // bytes, so rounding up to 4096 makes it 8192 bytes or more.
    ASSERT_EQ(m_kiln.writeSizes.size(), 2u);
    EXPECT_EQ(m_kiln.writeSizes[0], kWriterCacheSize);
    EXPECT_EQ(m_kiln.writeSizes[1] % 4096, 0u);
    // The head leads, the data follows it, the tail's trailer ends the
    // written bytes and 0xFF fills the rest of the last load.
    EXPECT_EQ(std::memcmp(onDisc.data(), "IMGF", 4), 0);
    const uint8_t* tailMagic = nullptr;
    // Walks back over the padding to the last written byte and takes the 16 bytes that end there
    // as the trailer, so that byte must not equal kPaddingByte. Inside the loop i is at least 16,
    // which keeps i + 1 - 16 within the buffer.
    for (size_t i = onDisc.size(); i-- > 16;) {
        if (onDisc[i] != kPaddingByte) {
            tailMagic = &onDisc[i + 1 - 16];
            break;
        }
    }
    ASSERT_NE(tailMagic, nullptr);
    EXPECT_EQ(std::memcmp(tailMagic, "IMGF", 4), 0);
    EXPECT_EQ(onDisc.size() % 4096, 0u);
    EXPECT_EQ(m_kiln.calls.front(), "open disk_3.kzi");
    EXPECT_NE(m_kiln.calls.back(), "close") << "the writer does not close its file";
    // Drops the only reference left, so the close comes from the file object and not from the
    // writer.
    disc.Reset();
    EXPECT_EQ(m_kiln.calls.back(), "close") << "the last release completes the disc file";
}

TEST_F(VoFileKilnTest, AWriterThatClosesItsFileReportsAnIncompleteDisc) {
    // The maker finishes each image with Uninit(true): a disc file Kiln cannot
    // complete fails the image instead of passing as written.
    ComPtr<CVoFileKiln> disc(new CVoFileKiln(&m_kiln));
    ASSERT_EQ(disc->Open(OnDisc("disk_4.kzi").c_str(), 2), RC_OK);
    ComPtr<CVoImgWriter> writer(new CVoImgWriter());
    ASSERT_EQ(writer->Init(disc.Get()), RC_OK);
    uint32_t written = 0;
    const std::vector<uint8_t> head = Pattern(100, 1), data = Pattern(5000, 3);
    ASSERT_EQ(writer->AddItem(0x200000, head.data(), 100, &written, 1), RC_OK);
    ASSERT_EQ(writer->WriteData(data.data(), 5000, &written), RC_OK);
    m_kiln.failClose = kKilnFailure;
    EXPECT_EQ(writer->Uninit(true), kKilnFailure);
    EXPECT_EQ(m_kiln.calls.back(), "close");
    // The failed close left the file open, and its last release at the end of the test closes it
    // once more; this time the fake agrees.
    m_kiln.failClose = RC_OK;
}

struct RetryHost {
    uint32_t asked = 0;
    // Static, since the callback is a plain function pointer; the host travels in the context
    // value and is cast back here.
    static Result Answer(uintptr_t context, uint32_t, void*) {
        ++reinterpret_cast<RetryHost*>(context)->asked;
        return RC_OK;  // retry at once
    }
};

TEST_F(VoFileKilnTest, TheWritersRetryClosesTheDiscFileAndCannotReopenIt) {
    ComPtr<CVoFileKiln> disc(new CVoFileKiln(&m_kiln));
    ASSERT_EQ(disc->Open(OnDisc("disk_0.kzi").c_str(), 2), RC_OK);
    m_kiln.failWrites = 1;
    RetryHost host;
    // The 5000 bytes fit in the cache, so the only write comes when the writer is ended. It fails,
    // the host asks for a retry, and the writer closes the file and opens it again by name.
    // GetFileName supplies none, so Open refuses. The later attempts end the same way without
    // reaching Kiln, and the caller gets the reopen's code instead of the write's.
    const Result r = WriteImage(disc.Get(), Pattern(5000, 4), &RetryHost::Answer, reinterpret_cast<uintptr_t>(&host));
    EXPECT_EQ(ResultCode(r), RC_INVALID_ARG) << "the reopen finds no name";
    EXPECT_EQ(host.asked, kWriterRetryAttempts);
    EXPECT_EQ(m_kiln.calls, (std::vector<std::string>{"open disk_0.kzi", "write", "close"}));
    EXPECT_FALSE(disc->IsOpen());
}

// ---- the maker without the Kiln component -------------------------------------------

TEST(KilnAbsent, TheMakersWriteFailsWithTheLoadFailure) {
    // This program carries no libKiln.so beside it nor on its search path.
    if (void* found = plat::LoadSiblingLibrary("Kiln", reinterpret_cast<const void*>(&LoadComponentExport))) {
        plat::FreeLibrary(found);
        GTEST_SKIP() << "libKiln.so is reachable from this program";
    }
    TempFolder dir;
    OpticalFolder optical(dir / "disc");
    // The set lies on the optical mount, which is what makes the maker turn to Kiln for its files.
    test::CImageSetBuilder set(dir / "disc", u"disk");
    test::ImageVersionPlan plan;
    plan.volumes.push_back(test::ImageVolume::Single(test::ImageZone::Plain(64 * 1024, 4096, 4096)));
    plan.volumes[0].zones[0].SetUnit(3, 0xA5);
    test::ScopedCapture capture;
    const Result r = set.AddVersion(plan);
    EXPECT_EQ(ResultCode(r), RC_NO_MEMORY);
    bool traced = false;
    for (const test::CapturedTrace& t : capture.Traces())
        if (t.format == u"Failed to Load lib (Err=0x%x) %S" && t.args.size() == 2 && t.args[1] == "Kiln") traced = true;
    EXPECT_TRUE(traced);
    // The maker must not fall back to an ordinary file in the mount folder when Kiln cannot be
    // loaded.
    EXPECT_FALSE(test::PathExists(dir / "disc/disk_0.kzi")) << "nothing went to the disk instead";
}

}  // namespace
}  // namespace imgmerge
