// The size limit rules of the rewritten files, and a head that would change
// its size is refused before anything is written.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/rebase/MergeImgWriterSet.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgWriter.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

// Checks which size limit applies to a rewritten file, when a write would pass it, and that
// WriteHead turns down a head of another size. The limit tests pass plain numbers to static
// methods and touch no file. The last test works on disk: it opens the journal, builds an image,
// reads the bytes of both, then runs Init, SetNextFile, WriteHead and Uninit in that order and
// compares the bytes again. It reaches one journal through TestJournal() throughout, so it closes
// the log it opened.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// The copy includes the terminator, so path must fit in request.path with one char16_t to spare.
// The fields not set here stay zero.
VoFileRequest RequestWithLimit(uint64_t limit, const char16_t* path = u"/tmp/set_5.kzi") {
    VoFileRequest request{};
    request.sizeLimit = limit;
    std::memcpy(request.path, path, (plat::U16Length(path) + 1) * sizeof(char16_t));
    return request;
}

struct LimitCase {
    const char* name;
    // When false, the test passes a null pointer and maximum is ignored; that differs from a
    // maximum of 0.
    bool hasMaximum;
    uint64_t maximum;
    uint64_t requestLimit;
    uint64_t effective;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class MaxFileSizeTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MaxFileSizeTest, EffectiveMaximum) {
    const LimitCase& c = GetParam();
    const VoFileRequest request = RequestWithLimit(c.requestLimit);
    EXPECT_EQ(CMergeImgWriterSet::GetMaxFileSize(c.hasMaximum ? &c.maximum : nullptr, request), c.effective);
}

// A request limit of 0 sets no limit. The floor raises only the set's maximum: 1 MiB becomes 10
// MiB, yet a request limit of 64 KiB holds although it is below the floor. Otherwise the smaller
// value wins.
INSTANTIATE_TEST_SUITE_P(Rules, MaxFileSizeTest,
                         ::testing::Values(LimitCase{"OneMiBCountsAsTen", true, 1 * kMiB, 0, 10 * kMiB},
                                           LimitCase{"SmallerRequestLimitWins", true, 8 * kGiB, 4 * kGiB, 4 * kGiB},
                                           LimitCase{"LargerRequestLimitDoesNot", true, 4 * kGiB, 8 * kGiB, 4 * kGiB},
                                           LimitCase{"RequestLimitBelowTheFloorCounts", true, 0, 64 * 1024, 64 * 1024},
                                           LimitCase{"NoSetMaximumTakesTheRequestLimit", false, 0, 64 * 1024,
                                                     64 * 1024},
                                           LimitCase{"NoLimitAtAll", false, 0, 0, UINT64_MAX}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(MergeImgWriterSet, AWriteEndingAtTheMaximumStaysOneByteMoreSplits) {
    // 1000 + 24 ends exactly at 1024 and fits, while 25 bytes end at 1025. A position already past
    // the maximum splits even for one byte.
    EXPECT_FALSE(CMergeImgWriterSet::CheckMaxFileSize(1000, 24, 1024));
    EXPECT_TRUE(CMergeImgWriterSet::CheckMaxFileSize(1000, 25, 1024));
    EXPECT_TRUE(CMergeImgWriterSet::CheckMaxFileSize(2000, 1, 1024));
    // The largest possible write from position 0 ends on the maximum itself, so it must not count
    // as over.
    EXPECT_FALSE(CMergeImgWriterSet::CheckMaxFileSize(0, UINT64_MAX, UINT64_MAX));
}

// A file whose request block item is shorter than a request block: the
// rebuilt head would grow.
void MakeImageWithShortRequestItem(const std::string& path) {
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ComPtr<CVoFile> file(new CVoFile());
    ASSERT_EQ(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READWRITE_ALWAYS), RC_OK);
    ComPtr<CVoImgWriter> writer(new CVoImgWriter());
    ASSERT_EQ(writer->Init(file.Get()), RC_OK);
    uint32_t written = 0;
    const std::vector<uint8_t> setRecord(176, 0x11), shortRequest(100, 0x22), data(5000, 0x33);
    ASSERT_EQ(writer->AddItem(kItemImageSet, setRecord.data(), 176, &written, 1), RC_OK);
    ASSERT_EQ(writer->AddItem(kItemFileRequest, shortRequest.data(), 100, &written, 1), RC_OK);
    ASSERT_EQ(writer->SetDataInfo(5, 3, 0), RC_OK);
    ASSERT_EQ(writer->WriteData(data.data(), 5000, &written), RC_OK);
    ASSERT_EQ(writer->Uninit(true), RC_OK);
}

// Gives no name for any event; the test passes the file's request to SetNextFile itself.
Result NameNothing(uintptr_t, uint32_t, void*) { return RC_UNSUPPORTED; }

TEST(MergeImgWriterSet, AHeadThatWouldChangeSizeIsRefusedBeforeAnythingIsWritten) {
    test::TempFolder dir;
    const std::u16string base = plat::Utf8ToUtf16(dir.Path()) + u"/";
    ASSERT_EQ(CImgMergeTempDir::Create(base.c_str()), RC_OK);
    ASSERT_EQ(TestJournal().CreateLogFile((base + CImgMergeTempDir::kFolderName).c_str()), RC_OK);
    const std::string path = dir / "set_5.kzi";
    MakeImageWithShortRequestItem(path);
    // Both snapshots are taken once the image and the journal exist, so a later difference can
    // only come from the reader or the writer.
    const std::string before = test::ReadWholeFile(path);
    const std::string journalBefore = test::ReadWholeFile(dir.Path() + "/VORecovery/TrackLog.itm");
    {
        ComPtr<CVoFileEx> file(new CVoFileEx());
        ASSERT_EQ(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READ), RC_OK);
        ComPtr<CVoImgReaderEx> reader(new CVoImgReaderEx());
        ASSERT_EQ(reader->InitEx(file.Get(), nullptr, false), RC_OK);
        MergeGlobalParams params;
        params.journal = &TestJournal();
        std::vector<std::u16string> names;
        MergeImgWriterInit init;
        // Kept in a named variable because init.path holds a bare pointer into it.
        const std::u16string path16 = plat::Utf8ToUtf16(path);
        init.path = path16.c_str();
        init.reader = reader.Get();
        init.namer = MergeFileNamer{&NameNothing, 0};
        init.writtenNames = &names;
        CMergeImgWriterSet writer;
        ASSERT_EQ(writer.Init(&params, init), RC_OK);
        ASSERT_EQ(writer.SetNextFile(RequestWithLimit(0, path16.c_str())), RC_OK);
        // Init and SetNextFile still succeed; the 100-byte request item is refused only here,
        // where the head is rebuilt with a whole VoFileRequest.
        EXPECT_EQ(ResultCode(writer.WriteHead()), RC_BAD_DATA);
        EXPECT_EQ(writer.Uninit(false), RC_OK);
    }
    // Reader, writer and file object are gone by now, so anything they wrote while closing would
    // show too.
    EXPECT_EQ(test::ReadWholeFile(path), before);
    // Nothing was journalled either: no change was announced.
    EXPECT_EQ(test::ReadWholeFile(dir.Path() + "/VORecovery/TrackLog.itm"), journalBefore);
    EXPECT_EQ(TestJournal().CloseLogFile(true), RC_OK);
}

}  // namespace
}  // namespace imgmerge
