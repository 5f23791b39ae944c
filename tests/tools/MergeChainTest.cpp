// imgmerge merge over chains made with imgmerge backup: after the merge every
// surviving version restores to exactly the bytes it did before, list shows
// the new numbering and kinds, verify passes, and the folder holds neither a
// temporary file nor a recovery folder.  Then the merge interrupted as a user
// interrupts it: Ctrl-C, SIGTERM, kill -9 followed by recover, two merges at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CliRun.h"
#include "MergeChain.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

struct MergeCase {
    MergeCase(const char* name_, std::vector<std::string> kinds_, uint32_t begin_, uint32_t end_,
              std::optional<std::string> kind_, const char* resultKind_, std::string compress_ = "zlib",
              std::string password_ = "", uint32_t volumes_ = 1, std::string maxFileSize_ = "128K")
        : name(name_), kinds(std::move(kinds_)), begin(begin_), end(end_), kind(std::move(kind_)),
          resultKind(resultKind_), compress(std::move(compress_)), password(std::move(password_)), volumes(volumes_),
          maxFileSize(std::move(maxFileSize_)) {}
    const char* name;
    std::vector<std::string> kinds;
    uint32_t begin, end;
    std::optional<std::string> kind;  // --kind, or the default
    const char* resultKind;
    std::string compress;
    std::string password;
    uint32_t volumes;
    std::string maxFileSize;
};

std::ostream& operator<<(std::ostream& os, const MergeCase& c) { return os << c.name; }

std::string NoLeftovers(const std::string& folder) {
    if (fs::exists(folder + "/VORecovery")) return "a recovery folder is left";
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".T") return "a temporary file is left: " + entry.path().string();
    return {};
}

class MergeChainTest : public ::testing::TestWithParam<MergeCase> {};

// Disabled until the library's selected-version merge lands on this branch.
TEST_P(MergeChainTest, DISABLED_EverySurvivingVersionRestoresAsBefore) {
    const MergeCase& c = GetParam();
    TempFolder dir;
    ChainOptions options;
    options.kinds = c.kinds;
    options.compress = c.compress;
    options.password = c.password;
    options.volumes = c.volumes;
    options.maxFileSize = c.maxFileSize;
    CMergeChain chain;
    std::string failure;
    ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;

    std::vector<std::string> args = {"merge", chain.Set(), "--begin", std::to_string(c.begin), "--end",
                                     std::to_string(c.end), "--json"};
    if (c.kind) args.insert(args.end(), {"--kind", *c.kind});
    const CliResult run = chain.Run(args);
    ASSERT_EQ(run.status, 0) << run.Describe();
    const nlohmann::json result = ResultRecord(run.out);
    ASSERT_FALSE(result.is_null()) << run.out;
    EXPECT_EQ(result["kind"], c.resultKind);
    EXPECT_EQ(result["version"], c.begin);
    EXPECT_EQ(result["range"], nlohmann::json({c.begin, c.end}));
    EXPECT_EQ(result["versions"], c.kinds.size() - (c.end - c.begin));
    EXPECT_FALSE(result["files_created"].empty());
    EXPECT_FALSE(result["files_deleted"].empty());
    EXPECT_TRUE(result["seconds"].is_number());
    EXPECT_NE(run.err.find("Merge selected backup images."), std::string::npos) << "the step texts are shown";

    std::vector<std::string> kinds = c.kinds;
    kinds[c.begin] = c.resultKind;
    kinds.erase(kinds.begin() + c.begin + 1, kinds.begin() + c.end + 1);
    EXPECT_EQ(chain.ListedKinds(), kinds);
    chain.ApplyMerge(c.begin, c.end);
    EXPECT_EQ(chain.CheckRestores(), "");
    const CliResult verify = chain.Run({"verify", chain.Set()});
    EXPECT_EQ(verify.status, 0) << verify.Describe();
    EXPECT_EQ(NoLeftovers(chain.Folder()), "");
}

const std::vector<std::string> kFourIncrementals = {"full", "incremental", "incremental", "incremental", "incremental"};

// Ranges that end at the newest version: the selected-version merge alone.
INSTANTIATE_TEST_SUITE_P(NewestVersion, MergeChainTest,
                         ::testing::Values(
                             MergeCase("FromVersionZeroIntoAFull", {"full", "incremental", "incremental"}, 0, 2, {},
                                       "full"),
                             MergeCase("InTheMiddleIntoAnIncremental", kFourIncrementals, 2, 4, {}, "incremental"),
                             MergeCase("ASingleVersion", {"full", "incremental", "incremental"}, 2, 2, {},
                                       "incremental"),
                             MergeCase("IntoADifferentialWithoutOneInTheRange", kFourIncrementals, 3, 4,
                                       "differential", "differential"),
                             MergeCase("ADifferentialByDefault", {"full", "incremental", "differential", "incremental"},
                                       2, 3, {}, "differential"),
                             MergeCase("AFullInTheMiddle", {"full", "incremental", "full", "incremental"}, 1, 3, {},
                                       "full"),
                             MergeCase("Uncompressed", kFourIncrementals, 1, 4, {}, "incremental", "none"),
                             MergeCase("FastLz", kFourIncrementals, 1, 4, {}, "incremental", "fastlz"),
                             MergeCase("Lz4", kFourIncrementals, 0, 4, {}, "full", "lz4"),
                             MergeCase("WithAPassword", kFourIncrementals, 2, 4, {}, "incremental", "zlib",
                                       "merge me"),
                             MergeCase("VersionsOfSeveralFiles", kFourIncrementals, 1, 4, {}, "incremental", "none", "",
                                       1, "64K"),
                             MergeCase("SeveralVolumes", kFourIncrementals, 2, 4, {}, "incremental", "zlib", "", 2)),
                         [](const auto& info) { return std::string(info.param.name); });

// Ranges with later versions, which are rebased onto the merged version.
INSTANTIATE_TEST_SUITE_P(LaterVersions, MergeChainTest,
                         ::testing::Values(
                             MergeCase("FromVersionZeroWithLaterIncrementals", kFourIncrementals, 0, 2, {}, "full"),
                             MergeCase("InTheMiddle", kFourIncrementals, 1, 3, {}, "incremental"),
                             MergeCase("ASingleVersionInTheMiddle", kFourIncrementals, 2, 2, {}, "incremental"),
                             MergeCase("IntoAFullWithALaterDifferential",
                                       {"full", "incremental", "incremental", "differential", "incremental"}, 0, 1, {},
                                       "full"),
                             MergeCase("IntoADifferentialWithLaterVersions", kFourIncrementals, 2, 3, "differential",
                                       "differential"),
                             MergeCase("LaterVersionsOfSeveralFiles", kFourIncrementals, 1, 2, {}, "incremental",
                                       "none", "", 1, "64K"),
                             MergeCase("LaterVersionsWithAPasswordAndTwoVolumes", kFourIncrementals, 1, 2, {},
                                       "incremental", "lz4", "merge me", 2)),
                         [](const auto& info) { return std::string(info.param.name); });

class MergeInterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ChainOptions options;
        options.kinds = kFourIncrementals;
        options.volumeSize = 3 << 20;
        options.compress = "none";
        std::string failure;
        ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;
        before = chain.Snapshot();
    }
    // The set is exactly as before the merge, or the finished merge of begin..end.
    void ExpectBeforeOrMerged(const CliResult& run, uint32_t begin, uint32_t end) {
        if (chain.Snapshot() == before) {
            EXPECT_NE(run.status, 0) << run.Describe();
            return;
        }
        EXPECT_EQ(run.status, 0) << "a changed set is a finished merge: " << run.Describe();
        chain.ApplyMerge(begin, end);
        EXPECT_EQ(chain.CheckRestores(), "");
        EXPECT_EQ(NoLeftovers(chain.Folder()), "");
        merged = true;
    }
    TempFolder dir;
    CMergeChain chain;
    std::map<std::string, std::string> before;
    bool merged = false;
};

TEST_F(MergeInterruptTest, DISABLED_CtrlCAndSigtermStopTheMergeAndRollItBack) {
    int stopped = 0;
    for (int signal : {SIGINT, SIGTERM}) {
        for (int delayMs : {0, 20, 80, 200}) {
            if (merged) break;
            SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delayMs) + " ms");
            CCliProcess merge;
            ASSERT_TRUE(merge.Start({"merge", chain.Set(), "--begin", "1", "--end", "4"}, chain.Env()));
            // From the moment the merge has begun to change the folder.
            for (int i = 0; i < 20000 && !fs::exists(chain.Folder() + "/VORecovery"); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            merge.Signal(signal);
            const CliResult run = merge.Wait();
            if (run.status == 130) {
                ++stopped;
                EXPECT_NE(run.err.find("rolled back and the set is as it was"), std::string::npos) << run.err;
            }
            ExpectBeforeOrMerged(run, 1, 4);
        }
    }
    EXPECT_GT(stopped, 0) << "no signal came while the merge ran";
    if (!merged) {
        EXPECT_EQ(chain.CheckRestores(), "");
    }
}

TEST_F(MergeInterruptTest, DISABLED_KillNineThenRecoverRollsBackExactlyOrFinds) {
    for (int delayMs : {0, 30, 150}) {
        if (merged) break;
        SCOPED_TRACE("kill -9 after " + std::to_string(delayMs) + " ms");
        CCliProcess merge;
        ASSERT_TRUE(merge.Start({"merge", chain.Set(), "--begin", "0", "--end", "3"}, chain.Env()));
        for (int i = 0; i < 20000 && !fs::exists(chain.Folder() + "/VORecovery"); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        merge.Signal(SIGKILL);
        CliResult run = merge.Wait();
        const bool killed = run.status == 128 + SIGKILL;
        const CliResult recover = chain.Run({"recover", chain.Folder()});
        ASSERT_EQ(recover.status, 0) << recover.Describe();
        if (killed && chain.Snapshot() == before) continue;  // rolled back exactly
        run.status = 0;  // the merge had committed: recover only cleaned up
        ExpectBeforeOrMerged(run, 0, 3);
    }
    if (!merged) {
        EXPECT_EQ(chain.CheckRestores(), "");
    }
}

TEST_F(MergeInterruptTest, DISABLED_TwoMergesOfOneSetAtOnce) {
    // Without --wait the second is refused while the first runs; with it, it
    // waits and merges the set the first one left.
    CCliProcess first;
    ASSERT_TRUE(first.Start({"merge", chain.Set(), "--begin", "0", "--end", "1"}, chain.Env()));
    for (int i = 0; i < 20000 && !fs::exists(chain.Folder() + "/VORecovery"); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const CliResult refused = chain.Run({"merge", chain.Set(), "--begin", "0", "--end", "1"});
    CCliProcess second;
    ASSERT_TRUE(second.Start({"merge", chain.Set(), "--begin", "0", "--end", "1", "--wait"}, chain.Env()));
    const CliResult one = first.Wait(), two = second.Wait();
    ASSERT_EQ(one.status, 0) << one.Describe();
    ASSERT_EQ(two.status, 0) << two.Describe();
    chain.ApplyMerge(0, 1);
    if (refused.status == 0) {
        chain.ApplyMerge(0, 1);  // it came after the first had ended
    } else {
        EXPECT_NE(refused.err.find("is in use by another imgmerge command"), std::string::npos) << refused.err;
    }
    chain.ApplyMerge(0, 1);
    EXPECT_EQ(chain.CheckRestores(), "");
    EXPECT_EQ(chain.Run({"verify", chain.Set()}).status, 0);
    EXPECT_EQ(NoLeftovers(chain.Folder()), "");
}

}  // namespace
}  // namespace imgmerge::test
