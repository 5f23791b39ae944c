// The trace lines of the merger's operations: the argument line of Init, the
// entry and end lines, one failure line per level, and the rename failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "MergeTestSupport.h"
#include "frame/CaptureLog.h"

namespace imgmerge::test {
namespace {

// Drives a merger over faked image parts and checks the trace lines it leaves behind. Each test
// creates its merger first and opens the capture afterwards, so the lines come from the calls made
// under the capture. The captured lines are then searched by format string and argument position:
// module text first, function second, the operation's own values from index 3 on. The capture
// holds numbers as decimal text even where the format says %08X, so expected results are turned
// into decimal text before they are compared.
std::string AsLogged(Result r) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", r);
    return text;
}

// Matches on the format, the function name and the last argument. The third argument (%d) is left
// out of the comparison, so the tests do not depend on its value. The size check comes first
// because args[1] and back() need elements to exist.
bool Has(const std::vector<CapturedTrace>& traces, const char16_t* format, const std::string& function,
         const std::string& last) {
    return std::any_of(traces.begin(), traces.end(), [&](const CapturedTrace& t) {
        return t.format == format && t.args.size() >= 2 && t.args[1] == function && t.args.back() == last;
    });
}

TEST(MergerTrace, MergeBeforeInitWritesTheFailureAndTheEnd) {
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    ScopedCapture capture;
    const Result r = merger->Merge();
    const auto traces = capture.Traces();
    // Two lines exactly: an uninitialised object gets no entry line, unlike the successful start
    // checked in AFailedMoveNamesBothFilesAndTheError. The assertion also guards the indexing
    // below.
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].format, u"%S %S %d nRet=0x%08X\n");
    EXPECT_EQ(traces[0].args[0], "VoImgMerger");
    EXPECT_EQ(traces[0].args[1], "CVoImgMerger::Merge");
    EXPECT_EQ(traces[0].args[3], AsLogged(r));
    EXPECT_EQ(traces[1].format, u"%S %S %d nRet=0x%08X End\n");
    EXPECT_EQ(traces[1].args[3], AsLogged(r));
    for (const CapturedTrace& t : traces) {
        EXPECT_EQ(t.level, 1u);
        EXPECT_EQ(t.module, MODULE_MERGE);
    }
}

TEST(MergerTrace, InitNamesItsRequestAndEachLevelOfAFailure) {
    FakeImageSet set({{F, 1}, {I, 1}}, u"/srv/backup");
    FakeScript script;
    script.set = &set;
    // The failure is injected at the reader's Open, two calls below the host, so that both
    // InitOrgImgInfo and Init have to pass it on.
    script.openResult = MakeResult(99, MODULE_MERGE, RC_BAD_FILE_SIZE);
    ScopedParts parts(&script);
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    ScopedCapture capture;

    const Result r = merger->Init(set.FirstPath().c_str(), nullptr, BACKUP_INCREMENTAL, 1, 1);

    ASSERT_EQ(r, script.openResult);
    const auto traces = capture.Traces();
    const auto request = std::find_if(traces.begin(), traces.end(), [](const CapturedTrace& t) {
        return t.format == u"%S %S %d Name:%s Type:%d Begin:%d End:%d\n";
    });
    // Stops the test here if the request line is absent, since the iterator is dereferenced next.
    ASSERT_NE(request, traces.end());
    EXPECT_EQ(request->args[3], "/srv/backup/set_0.kzi");
    EXPECT_EQ((std::vector<std::string>(request->args.begin() + 4, request->args.end())),
              (std::vector<std::string>{"1", "1", "1"}));
    // The reader's failure passes every level unchanged, one line each.
    for (const char* function : {"CVoImgMerger::InitOrgImgInfo", "CVoImgMerger::Init"})
        EXPECT_TRUE(Has(traces, u"%S %S %d nRet=0x%08X\n", function, AsLogged(r))) << function;
    EXPECT_TRUE(Has(traces, u"%S %S %d nRet=0x%08X End\n", "CVoImgMerger::Init", AsLogged(r)));
}

TEST(MergerTrace, RecoveryNamesItsFolder) {
    ScratchFolder folder;
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    ScopedCapture capture;
    // Recovery works on an object that was never initialised, and an empty folder counts as
    // success, which the end line shows as 0.
    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    const auto traces = capture.Traces();
    EXPECT_TRUE(Has(traces, u"%S %S %d Path:%s\n", "CVoImgMerger::Recovery", folder.Path()));
    EXPECT_TRUE(Has(traces, u"%S %S %d nRet=0x%08X End\n", "CVoImgMerger::Recovery", "0"));
}

TEST(MergerTrace, AFailedMoveNamesBothFilesAndTheError) {
    ScratchFolder folder;
    FakeImageSet set({{F, 1}, {I, 1}}, folder.Path16());
    for (const ImageRecord& image : set.images) WriteFile(U8(image.path));
    // Only the second file is made read-only, so the move that fails has to be the one from
    // set_1.kzi to set_1.T, whatever happens to the first file.
    ASSERT_EQ(chmod(U8(set.images[1].path).c_str(), 0444), 0);
    FakeScript script;
    script.set = &set;
    ScopedParts parts(&script);
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    ASSERT_EQ(merger->Init(set.FirstPath().c_str(), nullptr, BACKUP_FULL, 0, 1), RC_OK);
    // Opened after Init so that the lines searched below belong to Merge alone.
    ScopedCapture capture;

    const Result r = merger->Merge();

    ASSERT_EQ(ResultCode(r), RC_OPEN_FAILED);
    const auto traces = capture.Traces();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const CapturedTrace& t) {
        return t.format == u"%S %S %d\n" && t.args.size() == 3 && t.args[1] == "CVoImgMerger::Merge";
    })) << "the entry line";
    const auto rename = std::find_if(traces.begin(), traces.end(), [](const CapturedTrace& t) {
        return t.format == u"%S %S %d nRet=0x%08X OldFileName:%s NewFileName:%s LastError=0x%08X\n";
    });
    ASSERT_NE(rename, traces.end());
    EXPECT_EQ(rename->args[1], "CVoImgMerger::RenameImgList");
    EXPECT_EQ(rename->args[3], AsLogged(r));
    EXPECT_EQ(rename->args[4], folder.File("set_1.kzi"));
    EXPECT_EQ(rename->args[5], folder.File("set_1.T"));
    EXPECT_EQ(rename->args[6], "5");
    EXPECT_TRUE(Has(traces, u"%S %S %d nRet=0x%08X End\n", "CVoImgMerger::Merge", AsLogged(r)));
    // After the failed merge the same object must still be able to run Recovery on the folder.
    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
}

}  // namespace
}  // namespace imgmerge::test
