// A staged verify decodes a share of the stored blocks (--read-data-subset)
// or stops after a time (--max-duration), and the next run goes on from where
// it stopped through DIR/.NAME.verify: successive runs cover the whole data
// stream, a damaged block is found by the run whose part holds it, and a
// state file that does not describe the set is never trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <set>
#include <string>

#include "CliRun.h"
#include "StagedSet.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/StagedVerify.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// Whether `position` lies in the part a run decoded: from its start up to
// where the next run starts, round the end of the stream.
bool InPart(uint64_t position, const nlohmann::json& staged) {
    const uint64_t start = staged["start_position"], next = staged["next_position"];
    if (staged["decoded_blocks"] == staged["stored_blocks"]) return true;
    return start < next ? position >= start && position < next : position >= start || position < next;
}

class StagedVerifyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set.Make(dir.Path(), 3)); }
    struct Run {
        int status;
        nlohmann::json result;
    };
    Run Verify(std::vector<std::string> extra) {
        std::vector<std::string> args{"verify", set.Path(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CliResult run = RunImgMerge(args);
        return {run.status, ResultRecord(run.out)};
    }
    std::string StatePath() const { return dir / "sets/.disk.verify"; }

    TempFolder dir;
    CStagedSet set;
};

TEST_F(StagedVerifyTest, ThreeRunsOfAThirdCoverEveryBlockAndTheOneThatHoldsTheDamageFindsIt) {
    const uint64_t stored = set.DistinctPositions().size();
    const StagedBlock block = set.BlockWrittenBy(0, true);
    ASSERT_FALSE(block.file.empty());
    set.Plant(block);

    uint64_t decoded = 0, expectedStart = 0, found = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const Run run = Verify({"--read-data-subset", "34%", "--threads", i == 1 ? "1" : "4"});
        const nlohmann::json& staged = run.result["staged"];
        ASSERT_TRUE(staged.is_object()) << run.result.dump();
        EXPECT_EQ(staged["state"], i == 0 ? "new" : "resumed");
        EXPECT_EQ(staged["start_position"], expectedStart) << "each run starts where the one before stopped";
        EXPECT_EQ(staged["stored_blocks"], stored);
        EXPECT_EQ(staged["decoded_blocks"], (stored * 34 + 99) / 100);
        EXPECT_EQ(run.result["decoded_blocks"], staged["decoded_blocks"]) << "no block decoded twice";
        expectedStart = staged["next_position"];
        decoded += staged["decoded_blocks"].get<uint64_t>();
        // The damage is found exactly by the run whose part holds the block,
        // for every version that reads it; the metadata are checked by all.
        const bool holds = InPart(block.position, staged);
        EXPECT_EQ(run.status, holds ? 3 : 0);
        found += holds;
        for (const nlohmann::json& version : run.result["versions"]) {
            EXPECT_EQ(version["ok"], !holds);
            if (holds) {
                EXPECT_EQ(version["damaged"][0]["file"], block.file);
            }
        }
    }
    EXPECT_GE(decoded, stored);
    EXPECT_GE(found, 1u);
    struct stat st {};
    ASSERT_EQ(lstat(StatePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StagedVerifyTest, AStateThatDoesNotDescribeTheSetIsIgnoredAndMadeAnew) {
    // A state of another set: its own staged run.
    TempFolder otherDir;
    CStagedSet other;
    ASSERT_NO_FATAL_FAILURE(other.Make(otherDir.Path(), 1));
    ASSERT_EQ(RunImgMerge({"verify", other.Path(), "--read-data-subset", "50%"}).status, 0);
    const std::string otherState = ReadWholeFile(otherDir / "sets/.disk.verify");
    ASSERT_EQ(otherState.size(), 40u);
    // A state of this set, to damage.
    ASSERT_EQ(Verify({"--read-data-subset", "10%"}).status, 0);
    const std::string ours = ReadWholeFile(StatePath());
    ASSERT_EQ(ours.size(), 40u);
    const std::string outside = dir / "outside";

    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"another set's", [&] { ASSERT_TRUE(WriteWholeFile(StatePath(), otherState)); }},
        {"a flipped byte",
         [&] {
             std::string s = ours;
             s[26] ^= 1;
             ASSERT_TRUE(WriteWholeFile(StatePath(), s));
         }},
        {"cut short", [&] { ASSERT_TRUE(WriteWholeFile(StatePath(), ours.substr(0, 30))); }},
        {"too long", [&] { ASSERT_TRUE(WriteWholeFile(StatePath(), ours + std::string(1 << 20, 'x'))); }},
        {"a link to our own state",
         [&] {
             ASSERT_TRUE(WriteWholeFile(outside, ours));
             fs::create_symlink(outside, StatePath());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(StatePath());
        c.make();
        const Run run = Verify({"--read-data-subset", "10%"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.result["staged"]["state"], "remade");
        EXPECT_EQ(run.result["staged"]["start_position"], 0);
        struct stat st {};
        ASSERT_EQ(lstat(StatePath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The remade state is trusted by the next run.
        const Run next = Verify({"--read-data-subset", "10%"});
        EXPECT_EQ(next.result["staged"]["state"], "resumed");
        EXPECT_EQ(next.result["staged"]["start_position"], run.result["staged"]["next_position"]);
    }
    EXPECT_EQ(ReadWholeFile(outside), ours) << "the link's target is left alone";
    EXPECT_EQ(ReadWholeFile(otherDir / "sets/.disk.verify"), otherState);
}

// A deadline that has passed stops the decoding after the first group of
// blocks, however fast the machine: runs of no time go round the stream one
// group at a time, and the damage is found by the run that reaches it.
TEST_F(StagedVerifyTest, AMaxDurationStopsEarlyAndTheNextRunGoesOn) {
    const uint64_t stored = set.DistinctPositions().size();
    const StagedBlock block = set.BlockWrittenBy(2, false);
    ASSERT_FALSE(block.file.empty());
    set.Plant(block);
    const std::set<uint32_t> readers = set.VersionsReading(block.position);

    uint64_t decoded = 0, expectedStart = 0, damagedRuns = 0;
    for (int i = 0; decoded < stored; ++i) {
        ASSERT_LT(i, 100) << "the runs do not move on";
        const Run run = Verify({"--max-duration", "0s", "--threads", i % 2 ? "1" : "3"});
        const nlohmann::json& staged = run.result["staged"];
        ASSERT_TRUE(staged.is_object()) << run.result.dump();
        EXPECT_EQ(staged["start_position"], expectedStart);
        EXPECT_EQ(staged["decoded_blocks"], std::min<uint64_t>(16, stored)) << "one group of blocks, then the deadline";
        EXPECT_LT(staged["covered"].get<double>(), 1.0);
        expectedStart = staged["next_position"];
        decoded += staged["decoded_blocks"].get<uint64_t>();
        const bool holds = InPart(block.position, staged);
        EXPECT_EQ(run.status, holds ? 3 : 0);
        damagedRuns += holds;
        for (uint32_t v = 0; v < run.result["versions"].size(); ++v)
            EXPECT_EQ(run.result["versions"][v]["ok"], !(holds && readers.count(v))) << "version " << v;
    }
    EXPECT_GE(damagedRuns, 1u);
    // Time enough decodes everything.
    const Run whole = Verify({"--max-duration", "1h"});
    EXPECT_EQ(whole.status, 3);
    EXPECT_EQ(whole.result["staged"]["decoded_blocks"], stored);
}

TEST(StagedVerifyOptions, SharesAndTimesAreReadOrRefused) {
    using host::CStagedVerify;
    struct Percent {
        const char* text;
        bool ok;
        double value;
    };
    for (const Percent& p : {Percent{"34%", true, 34},
                             {"2.5%", true, 2.5},
                             {"100", true, 100},
                             {"0%", false, 0},
                             {"101%", false, 0},
                             {"-5%", false, 0},
                             {"%", false, 0},
                             {"1e2", false, 0},
                             {"34%%", false, 0}}) {
        double value = 0;
        EXPECT_EQ(CStagedVerify::ParsePercent(p.text, &value), p.ok) << p.text;
        if (p.ok) {
            EXPECT_EQ(value, p.value) << p.text;
        }
    }
    struct Duration {
        const char* text;
        bool ok;
        int64_t seconds;
    };
    for (const Duration& d : {Duration{"90s", true, 90},
                              {"30m", true, 1800},
                              {"2h", true, 7200},
                              {"1d", true, 86400},
                              {"1h30m", true, 5400},
                              {"0s", true, 0},
                              {"30", false, 0},
                              {"m", false, 0},
                              {"", false, 0},
                              {"5w", false, 0},
                              {"1h 30m", false, 0},
                              {"99999999999999d", false, 0}}) {
        std::chrono::seconds value{};
        EXPECT_EQ(CStagedVerify::ParseDuration(d.text, &value), d.ok) << d.text;
        if (d.ok) {
            EXPECT_EQ(value.count(), d.seconds) << d.text;
        }
    }
    // The command line refuses what it cannot read, and a staged check of one version.
    TempFolder dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--read-data-subset", "0%"},
                                                 {"--max-duration", "soon"},
                                                 {"--version", "0", "--read-data-subset", "50%"}}) {
        std::vector<std::string> line{"verify", dir / "disk"};
        line.insert(line.end(), args.begin(), args.end());
        EXPECT_EQ(RunImgMerge(line).status, 2) << args[0];
    }
}

}  // namespace
}  // namespace imgmerge::test
