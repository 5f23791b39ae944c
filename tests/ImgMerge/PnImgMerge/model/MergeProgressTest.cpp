// The progress counter the mergers report through.
#include <gtest/gtest.h>

#include <vector>

#include "ImgMerge/PnImgMerge/model/MergeProgressCallback.h"

namespace imgmerge::test {
namespace {

struct Reports {
    std::vector<uint64_t> percents;
    Result answer = RC_OK;
};

Result Record(uintptr_t context, uint64_t percent) {
    auto* reports = reinterpret_cast<Reports*>(context);
    reports->percents.push_back(percent);
    return reports->answer;
}

class ProgressCallback : public ::testing::Test {
protected:
    ProgressCallback() {
        progress.SetTotal(1000);
        progress.SetProcessCallback(&Record, reinterpret_cast<uintptr_t>(&reports));
    }
    CMergeProgressCallback progress;
    Reports reports;
};

TEST_F(ProgressCallback, ReportsOnlyWhenThePercentChanges) {
    for (uint64_t done = 1; done <= 9; ++done) ASSERT_EQ(progress.ExecProcessCallback(done), RC_OK);
    EXPECT_TRUE(reports.percents.empty()) << "0 percent is never reported";
    ASSERT_EQ(progress.ExecProcessCallback(10), RC_OK);
    for (uint64_t done = 11; done <= 19; ++done) ASSERT_EQ(progress.ExecProcessCallback(done), RC_OK);
    ASSERT_EQ(progress.ExecProcessCallback(20), RC_OK);
    ASSERT_EQ(progress.ExecProcessCallback(999), RC_OK);
    ASSERT_EQ(progress.ExecProcessCallback(1000), RC_OK);
    EXPECT_EQ(reports.percents, (std::vector<uint64_t>{1, 2, 99, 100}));
    EXPECT_EQ(progress.LastPercent(), 100u);
}

TEST_F(ProgressCallback, AnOverrunIsReportedUnchanged) {
    ASSERT_EQ(progress.ExecProcessCallback(2500), RC_OK);
    EXPECT_EQ(reports.percents, (std::vector<uint64_t>{250}));
}

TEST_F(ProgressCallback, AFailingFunctionEndsTheWork) {
    const Result stop = MakeResult(300, MODULE_MERGE, RC_STOPPED);
    reports.answer = stop;
    EXPECT_EQ(progress.ExecProcessCallback(500), stop);
}

TEST_F(ProgressCallback, NothingIsReportedWithoutAFunctionOrATotal) {
    CMergeProgressCallback fresh;
    EXPECT_EQ(fresh.ExecProcessCallback(10), RC_OK);
    ASSERT_EQ(fresh.SetProcessCallback(&Record, reinterpret_cast<uintptr_t>(&reports)), RC_OK);
    EXPECT_EQ(fresh.ExecProcessCallback(10), RC_OK) << "total 0";
    EXPECT_TRUE(reports.percents.empty());
    EXPECT_EQ(ResultCode(fresh.SetProcessCallback(nullptr, 1)), RC_INVALID_ARG);
}

TEST_F(ProgressCallback, ResetStartsOver) {
    ASSERT_EQ(progress.ExecProcessCallback(500), RC_OK);
    progress.Reset();
    EXPECT_EQ(progress.Total(), 0u);
    EXPECT_EQ(progress.LastPercent(), 0u);
    EXPECT_EQ(progress.ExecProcessCallback(500), RC_OK);
    EXPECT_EQ(reports.percents.size(), 1u) << "no function after the reset";
}

}  // namespace
}  // namespace imgmerge::test
