// The journalled image file: no change reaches an existing file without the
// record that undoes it, and Recovery undoes every journalled change exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/journal/JournalledImgFile.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

class JournalledImgFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = plat::Utf8ToUtf16(dir.Path()) + u"/";
        ASSERT_EQ(CImgMergeTempDir::Create(base.c_str()), RC_OK);
        ASSERT_EQ(TestJournal().CreateLogFile((base + CImgMergeTempDir::kFolderName).c_str()), RC_OK);
        path = dir / "set_3.kzi";
        before.assign(10000, 'a');
        for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('a' + i % 23);
        ASSERT_TRUE(test::WriteWholeFile(path, before));
    }
    void TearDown() override { (void)TestJournal().CloseLogFile(true); }

    ComPtr<CJournalledImgFile> OpenExisting(const std::string& p) {
        ComPtr<CJournalledImgFile> file(new CJournalledImgFile(TestJournal(), nullptr));
        EXPECT_EQ(file->OpenExisting(plat::Utf8ToUtf16(p).c_str()), RC_OK);
        return file;
    }
    std::string JournalIndex() const { return test::ReadWholeFile(dir.Path() + "/VORecovery/TrackLog.itm"); }
    void RollBack() {
        ASSERT_EQ(TestJournal().CloseLogFile(false), RC_OK);
        CMergeRecoveryer recoveryer;
        ASSERT_EQ(recoveryer.Init(plat::Utf8ToUtf16(dir.Path()).c_str()), RC_OK);
        ASSERT_EQ(recoveryer.Recovery(), RC_OK);
    }
    static Result WriteAt(CJournalledImgFile* file, uint64_t offset, const std::string& bytes) {
        Result r = file->Seek(LowPart(offset), HighPart(offset), VO_SEEK_BEGIN, nullptr);
        uint32_t written = 0;
        if (Succeeded(r)) r = file->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
        return r;
    }

    test::TempFolder dir;
    std::u16string base;
    std::string path;
    std::string before;
};

TEST_F(JournalledImgFileTest, RefusesEveryChangeNoRecordCovers) {
    ComPtr<CJournalledImgFile> file = OpenExisting(path);
    // Nothing at all before the time is journalled.
    EXPECT_EQ(ResultCode(WriteAt(file.Get(), 0, "x")), RC_FAILED);
    ASSERT_EQ(file->JournalTime(), RC_OK);
    // Inside the file, only journalled ranges.
    ASSERT_EQ(file->JournalRange(100, 50), RC_OK);
    EXPECT_EQ(WriteAt(file.Get(), 100, std::string(50, 'X')), RC_OK);
    EXPECT_EQ(ResultCode(WriteAt(file.Get(), 149, "XY")), RC_FAILED);  // one byte past the range
    EXPECT_EQ(ResultCode(WriteAt(file.Get(), 99, "X")), RC_FAILED);
    // Growth only once the size is journalled; a cut only over journalled bytes.
    EXPECT_EQ(ResultCode(WriteAt(file.Get(), 10000, "grow")), RC_FAILED);
    EXPECT_EQ(ResultCode(file->SetSize(9000)), RC_FAILED);
    ASSERT_EQ(file->JournalSize(), RC_OK);
    EXPECT_EQ(WriteAt(file.Get(), 10000, "grow"), RC_OK);
    EXPECT_EQ(ResultCode(file->SetSize(9000)), RC_FAILED);
    ASSERT_EQ(file->JournalRange(9000, 5000), RC_OK);  // clipped to the file's size
    EXPECT_EQ(file->SetSize(9000), RC_OK);
    file.Reset();
    std::string expected = before.substr(0, 9000);
    expected.replace(100, 50, std::string(50, 'X'));
    EXPECT_EQ(test::ReadWholeFile(path), expected);
    RollBack();
    EXPECT_EQ(test::ReadWholeFile(path), before);
}

TEST_F(JournalledImgFileTest, AMoveIsJournalledFirstAndNeverReplacesAFile) {
    const std::string taken = dir / "set_4.kzi";
    ASSERT_TRUE(test::WriteWholeFile(taken, "another version"));
    const std::string emptyIndex = JournalIndex();
    const Result r =
        CJournalledImgFile::Move(TestJournal(), plat::Utf8ToUtf16(path).c_str(), plat::Utf8ToUtf16(taken).c_str());
    EXPECT_EQ(ResultCode(r), RC_OPEN_FAILED);
    // The move was journalled before it failed; nothing moved.
    EXPECT_EQ(JournalIndex().size(), emptyIndex.size() + 16);
    EXPECT_EQ(test::ReadWholeFile(path), before);
    EXPECT_EQ(test::ReadWholeFile(taken), "another version");
    // Once the name is free again, the journalled move that never happened is
    // rolled back as nothing.
    ASSERT_TRUE(plat::DeleteFile(plat::Utf8ToUtf16(taken).c_str()));
    RollBack();
    EXPECT_EQ(test::ReadWholeFile(path), before);
    EXPECT_FALSE(test::PathExists(taken));
}

TEST_F(JournalledImgFileTest, ANewFileTakesAnyChangeAndRecoveryDeletesIt) {
    const std::string made = dir / "set_9.kzi";
    ComPtr<CJournalledImgFile> file(new CJournalledImgFile(TestJournal(), nullptr));
    ASSERT_EQ(file->CreateNew(plat::Utf8ToUtf16(made).c_str()), RC_OK);
    EXPECT_EQ(WriteAt(file.Get(), 0, "new data"), RC_OK);
    EXPECT_EQ(file->SetSize(4096), RC_OK);
    file.Reset();
    // A file that is there already is not taken as new: its creation is not even journalled.
    ComPtr<CJournalledImgFile> again(new CJournalledImgFile(TestJournal(), nullptr));
    EXPECT_EQ(ResultCode(again->CreateNew(plat::Utf8ToUtf16(made).c_str())), RC_OPEN_FAILED);
    again.Reset();
    RollBack();
    EXPECT_FALSE(test::PathExists(made));
}

}  // namespace
}  // namespace imgmerge
