// imgmerge merge over chains made with imgmerge backup: after the merge every
// surviving version restores to exactly the bytes it did before, list shows
// the new numbering and kinds, verify passes, and the folder holds neither a
// temporary file nor a recovery folder.  Then the merge interrupted as a user
// interrupts it: Ctrl-C, SIGTERM, kill -9 followed by recover, two merges at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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
        : name(name_),
          kinds(std::move(kinds_)),
          begin(begin_),
          end(end_),
          kind(std::move(kind_)),
          resultKind(resultKind_),
          compress(std::move(compress_)),
          password(std::move(password_)),
          volumes(volumes_),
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

// The first image file larger than the set's maximum file size ("128K").
std::string FileBeyondSizeLimit(const std::string& folder, const std::string& maxFileSize) {
    const uint64_t limit = std::stoull(maxFileSize) * 1024;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".kzi" && entry.file_size() > limit)
            return entry.path().string() + " holds " + std::to_string(entry.file_size()) + " bytes";
    return {};
}

class MergeChainTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeChainTest, EverySurvivingVersionRestoresAsBefore) {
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

    std::vector<std::string> args = {"merge", chain.Set(),           "--begin", std::to_string(c.begin),
                                     "--end", std::to_string(c.end), "--json",  "--verify"};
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
    EXPECT_EQ(result["verified"], true);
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
    EXPECT_EQ(FileBeyondSizeLimit(chain.Folder(), c.maxFileSize), "") << "merged files keep the set's size limit";
}

const std::vector<std::string> kFourIncrementals = {"full", "incremental", "incremental", "incremental", "incremental"};

// Ranges that end at the newest version: the selected-version merge alone.
INSTANTIATE_TEST_SUITE_P(
    NewestVersion, MergeChainTest,
    ::testing::Values(
        MergeCase("FromVersionZeroIntoAFull", {"full", "incremental", "incremental"}, 0, 2, {}, "full"),
        MergeCase("InTheMiddleIntoAnIncremental", kFourIncrementals, 2, 4, {}, "incremental"),
        MergeCase("IntoADifferentialWithoutOneInTheRange", kFourIncrementals, 3, 4, "differential", "differential"),
        MergeCase("ADifferentialByDefault", {"full", "incremental", "differential", "incremental"}, 2, 3, {},
                  "differential"),
        MergeCase("AFullInTheMiddle", {"full", "incremental", "full", "incremental"}, 1, 3, {}, "full"),
        MergeCase("Uncompressed", kFourIncrementals, 1, 4, {}, "incremental", "none"),
        MergeCase("FastLz", kFourIncrementals, 1, 4, {}, "incremental", "fastlz"),
        MergeCase("Lz4", kFourIncrementals, 0, 4, {}, "full", "lz4"),
        MergeCase("WithAPassword", kFourIncrementals, 2, 4, {}, "incremental", "zlib", "merge me"),
        MergeCase("VersionsOfSeveralFiles", kFourIncrementals, 1, 4, {}, "incremental", "none", "", 1, "64K"),
        MergeCase("SeveralVolumes", kFourIncrementals, 2, 4, {}, "incremental", "zlib", "", 2)),
    [](const auto& info) { return std::string(info.param.name); });

// Ranges with later versions, which are rebased onto the merged version.
INSTANTIATE_TEST_SUITE_P(
    LaterVersions, MergeChainTest,
    ::testing::Values(
        MergeCase("FromVersionZeroWithLaterIncrementals", kFourIncrementals, 0, 2, {}, "full"),
        MergeCase("InTheMiddle", kFourIncrementals, 1, 3, {}, "incremental"),
        MergeCase("IntoAFullWithALaterDifferential",
                  {"full", "incremental", "incremental", "differential", "incremental"}, 0, 1, {}, "full"),
        MergeCase("IntoADifferentialWithLaterVersions", kFourIncrementals, 2, 3, "differential", "differential"),
        MergeCase("LaterVersionsOfSeveralFiles", kFourIncrementals, 1, 2, {}, "incremental", "none", "", 1, "64K"),
        MergeCase("LaterVersionsWithAPasswordAndTwoVolumes", kFourIncrementals, 1, 2, {}, "incremental", "lz4",
                  "merge me", 2)),
    [](const auto& info) { return std::string(info.param.name); });

class MergeInterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ChainOptions options;
        options.kinds = kFourIncrementals;
        options.volumeSize = 4 << 20;
        options.compress = "none";
        std::string failure;
        ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;
        before = chain.Snapshot();
    }
    // Starts the merge of `args` and freezes it (SIGSTOP) as soon as it has
    // begun to change the folder, so that what comes next meets it at work.
    // With `moved`, only once it has moved a file to its temporary name.
    void StartFrozen(CCliProcess* merge, const std::vector<std::string>& args, bool moved = false) {
        ASSERT_TRUE(merge->Start(args, chain.Env()));
        const auto begun = [&] {
            if (!moved) return fs::exists(chain.Folder() + "/VORecovery");
            for (const auto& entry : fs::directory_iterator(chain.Folder()))
                if (entry.path().extension() == ".T") return true;
            return false;
        };
        for (int i = 0; i < 200000 && !begun(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
        merge->Signal(SIGSTOP);
    }
    // Starts the merge of `args`, which stops itself before its `call`th change
    // of the folder (the fault layer's pause), and waits until every thread of
    // it has stopped: a signal sent while some still run may be taken before
    // the stop is whole.
    void StartPaused(CCliProcess* merge, const std::vector<std::string>& args, int call) {
        ASSERT_TRUE(merge->Start(args, PausedAt(call, chain.Env())));
        ASSERT_TRUE(merge->WaitUntilStopped(10000)) << "the merge never reached its pause";
        // Every thread shows stopped some time before a signal sent now reaches
        // the waiting thread rather than racing the merge; the merge is frozen,
        // so waiting costs nothing but the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

TEST_F(MergeInterruptTest, CtrlCAndSigtermStopTheMergeAndRollItBack) {
    int stopped = 0;
    for (int signal : {SIGINT, SIGTERM}) {
        // While it copies the blocks, before it starts, while it checks them.
        for (int point = 2; point >= 0 && !merged; --point) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " at point " + std::to_string(point));
            CCliProcess merge;
            const std::vector<std::string> args = {"merge", chain.Set(), "--begin", "0", "--end", "4"};
            if (point < 2) {
                ASSERT_TRUE(merge.Start(args, chain.Env()));
                if (point == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                merge.Signal(signal);
            } else {
                // Frozen at its fifth change of the folder, with its journal begun,
                // however fast the merge is.
                StartPaused(&merge, args, 5);
                merge.Signal(signal);
                merge.Signal(SIGCONT);
            }
            const CliResult run = merge.Wait();
            // (A signal that comes before the program has set its handlers ends it at once: 130 too.)
            if (run.status == 130) {
                EXPECT_EQ(run.err.find("RC_"), std::string::npos) << run.err;
            }
            stopped += run.status == 130 && run.err.find("rolled back and the set is as it was") != std::string::npos;
            ExpectBeforeOrMerged(run, 0, 4);
        }
    }
    EXPECT_GT(stopped, 0) << "no signal stopped a merge at work";
    if (!merged) {
        EXPECT_EQ(chain.CheckRestores(), "");
    }
}

TEST_F(MergeInterruptTest, KillNineThenRecoverRollsBackExactlyOrFinishes) {
    CCliProcess merge;
    StartFrozen(&merge, {"merge", chain.Set(), "--begin", "0", "--end", "4"});
    merge.Signal(SIGKILL);
    CliResult run = merge.Wait();
    ASSERT_EQ(run.status, 128 + SIGKILL) << run.Describe();
    const CliResult recover = chain.Run({"recover", chain.Folder(), "--json"});
    ASSERT_EQ(recover.status, 0) << recover.Describe();
    if (chain.Snapshot() == before) {
        EXPECT_NE(ResultRecord(recover.out)["action"], "nothing") << "the merge had begun";
        EXPECT_EQ(chain.CheckRestores(), "");
        return;
    }
    run.status = 0;  // it had committed: recover cleaned up after it
    ExpectBeforeOrMerged(run, 0, 4);
}

TEST_F(MergeInterruptTest, KillNineDuringARebaseThenRecover) {
    CCliProcess merge;
    StartFrozen(&merge, {"merge", chain.Set(), "--begin", "1", "--end", "2"}, true);
    merge.Signal(SIGKILL);
    CliResult run = merge.Wait();
    ASSERT_EQ(run.status, 128 + SIGKILL) << run.Describe();
    // The next merge meets the pending roll-back first, or what a committed
    // merge left, before it looks at its range (version 0 alone, which every
    // outcome has and no merge takes).
    const CliResult next = chain.Run({"merge", chain.Set(), "--begin", "0", "--end", "0"});
    ASSERT_EQ(next.status, 2) << next.Describe();
    EXPECT_NE(next.err.find("a merge takes two or more versions"), std::string::npos) << next.err;
    const bool rolledBack = next.err.find("was rolled back first") != std::string::npos;
    EXPECT_TRUE(rolledBack || next.err.find("removed what a finished merge left") != std::string::npos) << next.err;
    if (!rolledBack) chain.ApplyMerge(1, 2);
    EXPECT_EQ(chain.ListedKinds().size(), chain.States().size());
    EXPECT_EQ(chain.CheckRestores(), "");
    EXPECT_EQ(NoLeftovers(chain.Folder()), "");
}

TEST_F(MergeInterruptTest, ACrashAfterTheCommitLeavesOnlySupersededFilesForTheNextCommand) {
    // The first crash point past the commit (the journal's deletion), found by
    // halving: every point before it leaves a journal or the set as it was.
    const std::string saved = dir / "saved";
    fs::copy(chain.Folder(), saved, fs::copy_options::recursive);
    const auto reset = [&] {
        fs::remove_all(chain.Folder());
        fs::copy(saved, chain.Folder(), fs::copy_options::recursive);
    };
    const std::vector<std::string> merge = {"merge", chain.Set(), "--begin", "1", "--end", "2"};
    const auto crashAt = [&](int call) {
        reset();
        CliEnv crash;
        crash.vars.push_back({"IMGMERGE_FAULT", "crash@" + std::to_string(call)});
        const CliResult run = chain.Run(merge, crash);
        // No journal, and the set lists the merged versions.
        const bool committed = !fs::exists(chain.Folder() + "/VORecovery/TrackLog.itm") &&
                               chain.ListedKinds().size() == chain.States().size() - 1;
        return std::make_pair(run.status, committed);
    };
    int low = 1, high = 2000;  // low: not committed; high: committed
    ASSERT_TRUE(crashAt(high).second);
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        (crashAt(mid).second ? high : low) = mid;
    }
    const auto [status, committed] = crashAt(high);
    ASSERT_EQ(status, 86) << "the crash comes right after the commit";
    ASSERT_TRUE(committed);
    std::vector<std::string> superseded;
    for (const auto& entry : fs::directory_iterator(chain.Folder()))
        if (entry.path().extension() == ".T") superseded.push_back(entry.path().filename().string());
    EXPECT_FALSE(superseded.empty()) << "the superseded files go after the commit";
    EXPECT_FALSE(fs::exists(chain.Folder() + "/VORecovery/TrackLog.itm"));

    // The readers see the merged set; the next mutating command clears up.
    EXPECT_EQ(chain.Run({"list", chain.Set()}).status, 0);
    const CliResult next = chain.Run({"merge", chain.Set(), "--begin", "0", "--end", "0"});
    ASSERT_EQ(next.status, 2) << "no merge of one version, but the clean-up first: " << next.Describe();
    EXPECT_NE(next.err.find("removed what a finished merge left in " + chain.Folder()), std::string::npos) << next.err;
    EXPECT_EQ(NoLeftovers(chain.Folder()), "");
    chain.ApplyMerge(1, 2);
    EXPECT_EQ(chain.CheckRestores(), "");
}

TEST_F(MergeInterruptTest, TwoMergesOfOneSetAtOnce) {
    // Without --wait the second is refused while the first runs; with it, it
    // waits and then meets the set the first one left, of one version, which
    // no merge takes.
    CCliProcess first;
    StartFrozen(&first, {"merge", chain.Set(), "--begin", "0", "--end", "4"});
    const CliResult refused = chain.Run({"merge", chain.Set(), "--begin", "0", "--end", "0"});
    EXPECT_EQ(refused.status, 1) << refused.Describe();
    EXPECT_NE(refused.err.find("is in use by another imgmerge command"), std::string::npos) << refused.err;
    CCliProcess second;
    ASSERT_TRUE(second.Start({"merge", chain.Set(), "--begin", "0", "--end", "0", "--wait"}, chain.Env()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.Signal(SIGCONT);
    const CliResult one = first.Wait(), two = second.Wait();
    ASSERT_EQ(one.status, 0) << one.Describe();
    ASSERT_EQ(two.status, 2) << two.Describe();
    EXPECT_NE(two.err.find("a merge takes two or more versions"), std::string::npos) << two.err;
    chain.ApplyMerge(0, 4);
    EXPECT_EQ(chain.ListedKinds(), std::vector<std::string>{"full"});
    EXPECT_EQ(chain.CheckRestores(), "");
    EXPECT_EQ(chain.Run({"verify", chain.Set()}).status, 0);
    EXPECT_EQ(NoLeftovers(chain.Folder()), "");
}

}  // namespace
}  // namespace imgmerge::test
