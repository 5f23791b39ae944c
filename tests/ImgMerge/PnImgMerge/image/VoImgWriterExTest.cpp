/*
 * Rewrites existing image files in place with CVoImgWriterEx and checks the bytes left on disk.
 * The plain writer makes an image, which is reopened as a CVoFileEx; InitEx attaches the writer,
 * the head is written over the old one, SetEndOfFile picks where the kept data ends, WriteData
 * appends, and UninitEx(true) writes the tail and sets the final size. UninitEx(false) or a plain
 * release abandons the rewrite. With a journal passed to InitEx, old contents must be recorded
 * before each change, and the log closed before recovery reads it.
 */
#include "ImgMerge/PnImgMerge/image/VoImgWriterEx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "platform/Platform.h"
#include "support/MemoryFile.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::TempFolder;

// Byte i is seed + 13 * i modulo 256, so seed 3 gives 3, 16, 29 and so on. As 13 is odd, values
// repeat after 256 bytes, and data misplaced by less than that shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// A new image made by the plain writer: a 100-byte head, `dataBytes` of data.
void MakeImage(const std::string& path, uint32_t dataBytes, uint8_t seed) {
    // An ASSERT that fails here leaves this helper but not the test that called it, so the caller
    // goes on with whatever file there is.
    ComPtr<IVoFile> file(new CVoFile());
    ASSERT_EQ(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READWRITE_ALWAYS), RC_OK);
    ComPtr<CVoImgWriter> writer(new CVoImgWriter());
    ASSERT_EQ(writer->Init(file.Get()), RC_OK);
    const std::vector<uint8_t> item = Pattern(48, 1);
    uint32_t written = 0;
    ASSERT_EQ(writer->AddItem(kItemImageSet, item.data(), 48, &written, 1), RC_OK);
    ASSERT_EQ(writer->SetDataInfo(0, 0, 0), RC_OK);
    const std::vector<uint8_t> data = Pattern(dataBytes, seed);
    ASSERT_EQ(writer->WriteData(data.data(), dataBytes, &written), RC_OK);
    ASSERT_EQ(writer->Uninit(), RC_OK);
}

// EXPECT, because a function with a return value cannot use ASSERT. After a failed open the caller
// still gets the object, and its next step on the file has to report the trouble.
ComPtr<CVoFileEx> OpenEx(const std::string& path) {
    ComPtr<CVoFileEx> file(new CVoFileEx());
    EXPECT_EQ(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READWRITE), RC_OK);
    return file;
}

// Starts a rewrite: the same head item as MakeImage, head written in place.
void BeginRewrite(CVoImgWriterEx* writer, IVoFile* file) {
    ASSERT_EQ(writer->InitEx(file), RC_OK);
    // Must stay identical to the item in MakeImage: a head of another size would no longer end
    // where the existing data begin.
    const std::vector<uint8_t> item = Pattern(48, 1);
    uint32_t written = 0, headSize = 0;
    ASSERT_EQ(writer->AddItem(kItemImageSet, item.data(), 48, &written, 1), RC_OK);
    ASSERT_EQ(writer->GetHeadSize(&headSize), RC_OK);
    // The new head takes the same 100 bytes as the old one, so the data kept from offset 100 on
    // need not move.
    EXPECT_EQ(headSize, 100u);
    ASSERT_EQ(writer->SetDataInfo(0, 0, 0), RC_OK);
    ASSERT_EQ(writer->WriteHeadEx(), RC_OK);
}

TEST(VoImgWriterExTest, FinishOnAnAlignedPositionCutsWithoutPadding) {
    TempFolder dir;
    const std::string path = dir / "img.kzi";
    MakeImage(path, 10000, 3);  // 100 + 10000 + 84 -> 12288 bytes
    ASSERT_EQ(test::ReadWholeFile(path).size(), 12288u);
    {
        // The inner scope releases writer and file before the image is read back through other
        // objects.
        ComPtr<CVoFileEx> file = OpenEx(path);
        ComPtr<CVoImgWriterEx> writer(new CVoImgWriterEx());
        BeginRewrite(writer.Get(), file.Get());
        // The data area now ends at 8108: with the 84-byte tail exactly 8192.
        ASSERT_EQ(writer->SetEndOfFile(8108), RC_OK);
        uint64_t position = 0;
        // SetEndOfFile also moves the writing position, which is where the tail goes next.
        ASSERT_EQ(writer->GetFilePos(&position), RC_OK);
        EXPECT_EQ(position, 8108u);
        ASSERT_EQ(writer->UninitEx(true), RC_OK);
        EXPECT_FALSE(writer->IsInitialised());
    }
    const std::string bytes = test::ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), 8192u);
    EXPECT_EQ(bytes.substr(8192 - 16, 4), "IMGF");  // the trailer ends the file: no padding
    ComPtr<IVoFile> file(new CVoFile());
    ASSERT_EQ(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READ), RC_OK);
    ComPtr<CVoImgReader> reader(new CVoImgReader());
    ASSERT_EQ(reader->Init(file.Get()), RC_OK);
    VoDataZone zone{};
    uint32_t length = 0;
    ASSERT_EQ(reader->GetItem(kItemDataZone, &zone, sizeof(zone), &length, 0), RC_OK);
    // Nothing was written through WriteData in this rewrite; the length comes from the chosen end
    // alone: 8108 - 100 = 8008.
    EXPECT_EQ(uint64_t{zone.dataLength}, 8008u);
    std::vector<uint8_t> back(8008);
    uint32_t read = 0;
    // Offset 0 counts from the start of the data, not of the file, so the result compares directly
    // with the start of the original pattern.
    ASSERT_EQ(reader->ReadData(0, back.data(), 8008, &read), RC_OK);
    const std::vector<uint8_t> data = Pattern(10000, 3);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), 8008));
}

TEST(VoImgWriterExTest, AppendedDataArePaddedAndTheFileGrows) {
    TempFolder dir;
    const std::string path = dir / "img.kzi";
    MakeImage(path, 3000, 4);  // 4096 bytes
    const std::vector<uint8_t> more = Pattern(5000, 9);
    {
        ComPtr<CVoFileEx> file = OpenEx(path);
        ComPtr<CVoImgWriterEx> writer(new CVoImgWriterEx());
        BeginRewrite(writer.Get(), file.Get());
        // Puts the position right behind the 3000 old data bytes, so that new data overwrite the
        // old tail and padding.
        ASSERT_EQ(writer->SetEndOfFile(100 + 3000), RC_OK);
        uint32_t written = 0;
        ASSERT_EQ(writer->WriteData(more.data(), 5000, &written), RC_OK);
        VoDataZone* zone = nullptr;
        ASSERT_EQ(writer->GetDataZone(&zone), RC_OK);
        // Kept and appended data count together: 3000 + 5000.
        EXPECT_EQ(uint64_t{zone->dataLength}, 8000u);
        ASSERT_EQ(writer->UninitEx(true), RC_OK);
    }
    const std::string bytes = test::ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), 8192u);  // 100 + 8000 + 84 = 8184, padded
    for (size_t i = 8184; i < bytes.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(bytes[i]), 0xFF) << i;
    // The new bytes follow the old data directly, at 100 + 3000.
    EXPECT_EQ(0, std::memcmp(bytes.data() + 3100, more.data(), more.size()));
}

TEST(VoImgWriterExTest, AbandonedRewriteWritesNoTail) {
    TempFolder dir;
    const std::string path = dir / "img.kzi";
    MakeImage(path, 3000, 5);
    const std::string before = test::ReadWholeFile(path);
    {
        ComPtr<CVoFileEx> file = OpenEx(path);
        ComPtr<CVoImgWriterEx> writer(new CVoImgWriterEx());
        ASSERT_EQ(writer->InitEx(file.Get()), RC_OK);
        // A second InitEx is refused and leaves the running rewrite as it was. After UninitEx the
        // same writer can be started again on the same file.
        EXPECT_EQ(ResultCode(writer->InitEx(file.Get())), RC_FAILED);
        EXPECT_TRUE(writer->IsInitialised());
        ASSERT_EQ(writer->UninitEx(false), RC_OK);
        ASSERT_EQ(writer->InitEx(file.Get()), RC_OK);
        // Released without UninitEx: abandoned as well.
    }
    EXPECT_EQ(test::ReadWholeFile(path), before);
}

// Before InitEx the calls below report RC_NOT_READY; a null file is an argument error instead.
// Their arguments are otherwise valid, such as length 1 for RecordWriteLog, so the missing state
// is what gets reported.
TEST(VoImgWriterExTest, StateAndArgumentChecks) {
    ComPtr<CVoImgWriterEx> writer(new CVoImgWriterEx());
    uint64_t position = 0;
    uint32_t size = 0;
    VoDataZone* zone = nullptr;
    EXPECT_EQ(ResultCode(writer->InitEx(nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(writer->WriteHeadEx()), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->GetHeadSize(&size)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->SetEndOfFile(0)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->GetFilePos(&position)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->GetDataZone(&zone)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->GetImgFileSize(&position)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->RecordFileSizeLog()), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->RecordFileTimeLog()), RC_NOT_READY);
    EXPECT_EQ(ResultCode(writer->RecordWriteLog(0, 1)), RC_NOT_READY);
    // A file that is not a merge file can be written but neither cut nor timed.
    ComPtr<test::CMemoryFile> memory(new test::CMemoryFile(std::vector<uint8_t>(4096, 0)));
    ASSERT_EQ(writer->InitEx(memory.Get()), RC_OK);
    EXPECT_EQ(ResultCode(writer->ChangeFileSize()), RC_NO_OBJECT);
    EXPECT_EQ(ResultCode(writer->RecordFileTimeLog()), RC_NO_OBJECT);
    ASSERT_EQ(writer->GetImgFileSize(&position), RC_OK);
    EXPECT_EQ(position, 4096u);
    // Finishing has to set the file's size, so on this file it ends with the same code as
    // ChangeFileSize.
    EXPECT_EQ(ResultCode(writer->UninitEx(true)), RC_NO_OBJECT);
}

// Journalling: every change the rewrite makes is undone by Recovery.
class WriterExJournalTest : public ::testing::Test {
protected:
    // The folder has to exist before the log file is created in it. The base path ends in a slash
    // because the folder name is appended directly.
    void SetUp() override {
        base = plat::Utf8ToUtf16(dir.Path()) + u"/";
        ASSERT_EQ(CImgMergeTempDir::Create(base.c_str()), RC_OK);
        ASSERT_EQ(TestJournal().CreateLogFile((base + CImgMergeTempDir::kFolderName).c_str()), RC_OK);
    }
    // The result is dropped because a test may already have closed the log itself, as the recovery
    // test does.
    void TearDown() override { (void)TestJournal().CloseLogFile(true); }
    // Uses a new recoveryer, which knows nothing but the folder path and so has to work from the
    // log on disk. If Init fails, its code is returned and Recovery is not tried.
    Result RunRecovery() {
        CMergeRecoveryer recoveryer;
        Result r = recoveryer.Init(plat::Utf8ToUtf16(dir.Path()).c_str());
        if (Succeeded(r)) r = recoveryer.Recovery();
        return r;
    }
    bool LogNeedsRecovery() {
        CMergeRecoveryer recoveryer;
        bool need = false;
        EXPECT_EQ(recoveryer.Init(plat::Utf8ToUtf16(dir.Path()).c_str()), RC_OK);
        EXPECT_EQ(recoveryer.NeedToRecovery(&need), RC_OK);
        return need;
    }

    TempFolder dir;
    std::u16string base;
};

TEST_F(WriterExJournalTest, ZeroLengthWriteRecordJournalsNothing) {
    const std::string path = dir / "img.kzi";
    MakeImage(path, 3000, 6);
    ComPtr<CVoFileEx> file = OpenEx(path);
    ComPtr<CVoImgWriterEx> writer(new CVoImgWriterEx());
    ASSERT_EQ(writer->InitEx(file.Get(), &TestJournal()), RC_OK);
    // Refused by its length alone: writer, file and journal are all ready here.
    EXPECT_EQ(ResultCode(writer->RecordWriteLog(0, 0)), RC_INVALID_ARG);
    // The log's index holds no entry; one real record makes it grow.
    const std::string index = dir.Path() + "/VORecovery/TrackLog.itm";
    ASSERT_TRUE(test::PathExists(index));
    EXPECT_EQ(test::ReadWholeFile(index), "");
    // The index is read while the log is still open, so the entry must have reached the file by
    // the time RecordWriteLog returns.
    ASSERT_EQ(writer->RecordWriteLog(0, 1), RC_OK);
    EXPECT_NE(test::ReadWholeFile(index), "");
    ASSERT_EQ(writer->UninitEx(false), RC_OK);
}

TEST_F(WriterExJournalTest, RecoveryUndoesAJournalledRewriteOfAFileWithALongPath) {
    // A path of exactly 200 characters.
    std::string path = dir.Path() + "/";
    // Fills the name up to 200: with a folder path of 41 characters including the slash, 155
    // letters and 4 for the extension. The folder part may have at most 196 characters, or the
    // unsigned subtraction wraps.
    path += std::string(200 - path.size() - 4, 'p') + ".kzi";
    ASSERT_EQ(path.size(), 200u);
    MakeImage(path, 10000, 7);
    const std::string before = test::ReadWholeFile(path);
    const uint64_t oldTime = 116444736000000000ull + 1234567890ull * 10000000ull;  // a time in 2009
    {
        ComPtr<CVoFileEx> file = OpenEx(path);
        // Set before the writer starts, so this time is part of the state that recovery has to
        // bring back.
        ASSERT_EQ(file->SetTime(oldTime), RC_OK);
        ComPtr<CVoImgWriterEx> writer(new CVoImgWriterEx());
        ASSERT_EQ(writer->InitEx(file.Get(), &TestJournal()), RC_OK);
        // Journal before each change, as the merge does.
        ASSERT_EQ(writer->RecordFileTimeLog(), RC_OK);
        // Covers the 100 head bytes that WriteHeadEx is about to overwrite.
        ASSERT_EQ(writer->RecordWriteLog(0, 100), RC_OK);
        uint64_t position = 0;
        ASSERT_EQ(file->Seek(0, 0, VO_SEEK_CURRENT, &position), RC_OK);
        EXPECT_EQ(position, 0u);  // journalling left the position where it was
        const std::vector<uint8_t> item = Pattern(48, 1);
        uint32_t written = 0;
        ASSERT_EQ(writer->AddItem(kItemImageSet, item.data(), 48, &written, 1), RC_OK);
        ASSERT_EQ(writer->WriteHeadEx(), RC_OK);
        // This moves the position but does not shorten the file yet: the bytes behind 2000 are
        // still there for the journal to save below.
        ASSERT_EQ(writer->SetEndOfFile(2000), RC_OK);
        ASSERT_EQ(writer->RecordFileSizeLog(), RC_OK);
        // Saves everything from 2000 to the old end, 12288 - 2000 = 10288 bytes, as part of it is
        // overwritten and the rest is cut off when the writer finishes.
        ASSERT_EQ(writer->RecordWriteLog(2000, static_cast<uint32_t>(before.size() - 2000)), RC_OK);
        ASSERT_EQ(file->Seek(0, 0, VO_SEEK_CURRENT, &position), RC_OK);
        EXPECT_EQ(position, 2000u);
        const std::vector<uint8_t> other = Pattern(500, 99);
        ASSERT_EQ(writer->WriteData(other.data(), 500, &written), RC_OK);
        ASSERT_EQ(writer->UninitEx(true), RC_OK);
    }
    ASSERT_NE(test::ReadWholeFile(path), before);
    // 2000 kept + 500 new + 84 of tail = 2584 bytes, padded to 4096. The file is now shorter than
    // before, so recovery must restore its size as well as its contents.
    ASSERT_EQ(test::ReadWholeFile(path).size(), 4096u);
    // Closed with false, the log stays on disk; the next check relies on finding it there.
    ASSERT_EQ(TestJournal().CloseLogFile(false), RC_OK);
    ASSERT_TRUE(LogNeedsRecovery());
    ASSERT_EQ(RunRecovery(), RC_OK);
    EXPECT_EQ(test::ReadWholeFile(path), before);
    ComPtr<CVoFileEx> file = OpenEx(path);
    uint64_t time = 0;
    ASSERT_EQ(file->GetTime(&time), RC_OK);
    // The rewrite and the recovery both write to the file, so the old time can match only if
    // recovery puts it back explicitly.
    EXPECT_EQ(time, oldTime);
}

}  // namespace
}  // namespace imgmerge
