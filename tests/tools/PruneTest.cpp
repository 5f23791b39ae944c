// imgmerge prune over a chain made by the program at chosen times (its clock
// set by the faketime package's library): which versions survive each rule,
// that every survivor restores to exactly the bytes it restored to before,
// and that --dry-run changes nothing and prints the plan the real run then
// carries out.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// The program's environment with its clock at `when` (local time is UTC).
CliEnv At(const std::string& when) { return FakeClock("UTC", when); }

struct ChainVersion {
    const char* kind;
    const char* time;
};

// 2026-03-01 is a Sunday, 03-02 and 03-09 are Mondays.
const ChainVersion kChain[] = {
    {"full", "2026-03-01 10:00:00"},          // 0
    {"incremental", "2026-03-01 16:00:00"},   // 1
    {"incremental", "2026-03-02 09:00:00"},   // 2
    {"differential", "2026-03-02 09:30:00"},  // 3
    {"incremental", "2026-03-02 18:00:00"},   // 4
    {"incremental", "2026-03-09 08:00:00"},   // 5
    {"full", "2026-03-09 20:00:00"},          // 6
    {"incremental", "2026-03-10 07:00:00"},   // 7
};
constexpr size_t kVersions = std::size(kChain);

// How --json writes a version's time: ISO 8601 with its offset (the tests run in UTC).
std::string JsonTime(const char* time) {
    std::string iso = time;
    iso[10] = 'T';
    return iso + "+00:00";
}

struct PruneCase {
    const char* name;
    std::vector<std::string> rules;
    std::vector<uint32_t> survivors;  // the versions kept, as numbered before
    std::vector<std::string> kinds;   // the kinds they have afterwards
};

// Rules whose merges take versions with later ones, which are rebased.
const PruneCase kRebasingCases[] = {
    // 0..5 become one full version.
    {"last_3", {"--keep-last", "3"}, {5, 6, 7}, {"full", "full", "incremental"}},
    // Three merges: 0..1 (full), 2..4 (differential: no full among them), 5..7 (full).
    {"weekly_3", {"--keep-weekly", "3"}, {1, 4, 7}, {"full", "differential", "full"}},
    {"daily_3", {"--keep-daily", "3"}, {4, 6, 7}, {"full", "full", "incremental"}},
    {"within_12h", {"--keep-within", "12h"}, {6, 7}, {"full", "incremental"}},
    // 2 and 3 are of one hour: they become one differential version.
    {"hourly_9",
     {"--keep-hourly", "9"},
     {0, 1, 3, 4, 5, 6, 7},
     {"full", "incremental", "differential", "incremental", "incremental", "full", "incremental"}},
};

// Rules that merge no version with a later one.
const PruneCase kNewestCases[] = {
    {"yearly_1", {"--keep-yearly", "1"}, {7}, {"full"}},
    {"every_version_kept",
     {"--keep-last", "8"},
     {0, 1, 2, 3, 4, 5, 6, 7},
     {"full", "incremental", "incremental", "differential", "incremental", "incremental", "full", "incremental"}},
};

// Name, size and bytes of every file of a folder but the lock files.
std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.path().filename().string().starts_with(".")) continue;
        files[name] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : std::vector<uint8_t>{};
    }
    return files;
}

// The chain, made once: its folder and every version's volume bytes; each
// test works on a copy.
class TimedChainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_chain = new TempFolder();
        ASSERT_FALSE(FakeTimeLibrary().empty()) << "the faketime package is missing (scripts/install-deps.sh)";
        std::mt19937_64 rnd(TestSeed(0x9121E));
        CTestVolume volume(*s_chain / "vol.img", 384 * 1024);
        volume.FillMixed(rnd);
        fs::create_directories(*s_chain / "set");
        for (size_t v = 0; v < kVersions; ++v) {
            if (v > 0) volume.Change(rnd);
            ASSERT_TRUE(volume.Save());
            std::vector<std::string> args = {"backup",   *s_chain / "set/disk", "--kind",          kChain[v].kind,
                                             "--volume", volume.Path(),         "--max-file-size", "160K"};
            if (v == 0) args.insert(args.end(), {"--block-size", "16K", "--compress", "lz4"});
            const CliResult run = RunImgMerge(args, At(kChain[v].time));
            ASSERT_EQ(run.status, 0) << run.Describe();
            s_states.push_back(volume.Bytes());
        }
        const CliResult list = RunImgMerge({"list", *s_chain / "set/disk", "--json"});
        ASSERT_EQ(list.status, 0) << list.Describe();
        const nlohmann::json versions = ResultRecord(list.out)["versions"];
        ASSERT_EQ(versions.size(), kVersions);
        for (size_t v = 0; v < kVersions; ++v)
            ASSERT_EQ(versions[v]["time"], JsonTime(kChain[v].time))
                << "the program's clock is not the one faketime set";
    }
    static void TearDownTestSuite() {
        delete s_chain;
        s_chain = nullptr;
        s_states.clear();
    }
    void SetUp() override {
        if (HasFatalFailure() || s_states.size() != kVersions) GTEST_SKIP() << "no chain was made";
        fs::copy(*s_chain / "set", dir / "set", fs::copy_options::recursive);
    }

    static TempFolder* s_chain;
    static std::vector<std::vector<uint8_t>> s_states;  // version -> volume bytes
    TempFolder dir;
};

TempFolder* TimedChainTest::s_chain = nullptr;
std::vector<std::vector<uint8_t>> TimedChainTest::s_states;

class PruneTest : public TimedChainTest, public ::testing::WithParamInterface<PruneCase> {
protected:
    std::vector<std::string> Prune(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"prune", dir / "set/disk"};
        args.insert(args.end(), GetParam().rules.begin(), GetParam().rules.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The dry run: it changes nothing; its plan (result record) and its printed rows.
    void DryRun(nlohmann::json* planned, std::vector<std::string>* rows,
                const std::vector<std::string>& extra = {}) const;
};

// The plan without the folder's free space, which other programs change.
nlohmann::json PlanOf(const nlohmann::json& result) {
    nlohmann::json plan = result["plan"];
    for (nlohmann::json& merge : plan["merges"]) merge.erase("bytes_free");
    return plan;
}

void PruneTest::DryRun(nlohmann::json* planned, std::vector<std::string>* rows,
                       const std::vector<std::string>& extra) const {
    const PruneCase& c = GetParam();
    const auto before = FolderBytes(dir / "set");
    std::vector<std::string> options = {"--dry-run", "--json"};
    options.insert(options.end(), extra.begin(), extra.end());
    const CliResult dry = RunImgMerge(Prune(options));
    ASSERT_EQ(dry.status, 0) << dry.Describe();
    EXPECT_EQ(FolderBytes(dir / "set"), before) << "a dry run changed the set";
    *planned = ResultRecord(dry.out);
    ASSERT_FALSE(planned->is_null()) << dry.out;
    EXPECT_TRUE((*planned)["dry_run"].get<bool>());
    std::vector<uint32_t> keptInPlan;
    for (const nlohmann::json& v : (*planned)["plan"]["versions"])
        if (v["kept"].get<bool>()) keptInPlan.push_back(v["version"]);
    EXPECT_EQ(keptInPlan, c.survivors);
    // Every merge of the plan, with the numbers the merges before it leave.
    uint32_t versions = kVersions;
    for (const nlohmann::json& m : (*planned)["plan"]["merges"]) {
        EXPECT_EQ(m["versions_before"], versions);
        const uint32_t begin = m["range"][0], end = m["range"][1];
        EXPECT_EQ(m["versions_after"], versions - (end - begin));
        EXPECT_EQ(m["rebased"].size(), versions - 1 - end);
        // A merge that keeps its stored blocks in place copies none.
        EXPECT_EQ(m["bytes_copied"].get<uint64_t>() > 0, !m["in_place"].get<bool>());
        EXPECT_GE(m["bytes_needed"].get<uint64_t>(), m["bytes_written"].get<uint64_t>());
        versions = m["versions_after"];
    }
    EXPECT_EQ(versions, c.survivors.size());
    std::vector<std::string> textOptions = {"--dry-run"};
    textOptions.insert(textOptions.end(), extra.begin(), extra.end());
    const CliResult dryText = RunImgMerge(Prune(textOptions));
    ASSERT_EQ(dryText.status, 0) << dryText.Describe();
    EXPECT_EQ(FolderBytes(dir / "set"), before) << "a dry run changed the set";
    *rows = NumberedRows(dryText.out);
    EXPECT_EQ(rows->size(), kVersions);
}

TEST_P(PruneTest, ADryRunChangesNothingAndPlansWhatTheRulesKeep) {
    nlohmann::json planned;
    std::vector<std::string> rows;
    DryRun(&planned, &rows);
}

class PruneRunTest : public PruneTest {
protected:
    // Prunes with `extra` options: the plan of the dry run is carried out and every survivor restores as before.
    void PruneAndCheck(const std::vector<std::string>& extra);
};

TEST_P(PruneRunTest, KeepsWhatTheRulesSayAndEverySurvivorRestoresAsBefore) { PruneAndCheck({}); }

// The merges that can keep their stored blocks in place do; the others copy; the oracle is the same.
TEST_P(PruneRunTest, InPlaceKeepsWhatTheRulesSayAndEverySurvivorRestoresAsBefore) { PruneAndCheck({"--in-place"}); }

void PruneRunTest::PruneAndCheck(const std::vector<std::string>& extra) {
    const PruneCase& c = GetParam();
    nlohmann::json planned;
    std::vector<std::string> rows;
    ASSERT_NO_FATAL_FAILURE(DryRun(&planned, &rows, extra));

    std::vector<std::string> options = {"--json"};
    options.insert(options.end(), extra.begin(), extra.end());
    const CliResult run = RunImgMerge(Prune(options));
    ASSERT_EQ(run.status, 0) << run.Describe();
    const nlohmann::json result = ResultRecord(run.out);
    ASSERT_FALSE(result.is_null()) << run.out;
    EXPECT_EQ(PlanOf(result), PlanOf(planned)) << "the real run carried out another plan";
    EXPECT_TRUE(result["complete"].get<bool>());
    EXPECT_EQ(result["merges_done"].size(), planned["plan"]["merges"].size());
    // The real run prints the plan the dry run printed before its work.
    EXPECT_EQ(NumberedRows(run.err), rows);

    const CliResult list = RunImgMerge({"list", dir / "set/disk", "--json"});
    ASSERT_EQ(list.status, 0) << list.Describe();
    const nlohmann::json versions = ResultRecord(list.out)["versions"];
    ASSERT_EQ(versions.size(), c.survivors.size());
    for (size_t n = 0; n < c.survivors.size(); ++n) {
        const uint32_t was = c.survivors[n];
        SCOPED_TRACE("version " + std::to_string(n) + ", version " + std::to_string(was) + " before");
        EXPECT_EQ(versions[n]["kind"], c.kinds[n]);
        EXPECT_EQ(versions[n]["time"], JsonTime(kChain[was].time))
            << "a merged version keeps the time of the one it restores as";
        const std::string out = dir / ("restored" + std::to_string(n) + ".img");
        const CliResult restore =
            RunImgMerge({"restore", dir / "set/disk", "--version", std::to_string(n), "--output", out});
        ASSERT_EQ(restore.status, 0) << restore.Describe();
        EXPECT_TRUE(ReadFileBytes(out) == s_states[was]) << "restores to other bytes than before the prune";
    }
    const CliResult verify = RunImgMerge({"verify", dir / "set/disk"});
    EXPECT_EQ(verify.status, 0) << verify.Describe();
}

const auto kCaseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Rebasing, PruneTest, ::testing::ValuesIn(kRebasingCases), kCaseName);
INSTANTIATE_TEST_SUITE_P(Newest, PruneTest, ::testing::ValuesIn(kNewestCases), kCaseName);
INSTANTIATE_TEST_SUITE_P(Newest, PruneRunTest, ::testing::ValuesIn(kNewestCases), kCaseName);
INSTANTIATE_TEST_SUITE_P(Rebasing, PruneRunTest, ::testing::ValuesIn(kRebasingCases), kCaseName);

TEST_F(TimedChainTest, MergeDryRunPrintsThePlanAndChangesNothing) {
    const auto before = FolderBytes(dir / "set");
    const std::vector<std::string> merge = {"merge", dir / "set/disk", "--begin", "4", "--end", "5", "--dry-run"};
    std::vector<std::string> json = merge;
    json.push_back("--json");
    const CliResult run = RunImgMerge(json);
    ASSERT_EQ(run.status, 0) << run.Describe();
    const nlohmann::json plan = ResultRecord(run.out);
    ASSERT_FALSE(plan.is_null()) << run.out;
    EXPECT_EQ(plan["range"], nlohmann::json::array({4, 5}));
    EXPECT_EQ(plan["kind"], "incremental");
    EXPECT_EQ(plan["version"], 4);
    EXPECT_EQ(plan["versions_after"], kVersions - 1);
    EXPECT_EQ(plan["rebased"], nlohmann::json::parse(R"([{"from":6,"to":5},{"from":7,"to":6}])"));
    // Version 5's changed blocks at least, each stored once more.
    EXPECT_GT(plan["bytes_copied"].get<uint64_t>(), 0u);
    EXPECT_GE(plan["bytes_written"].get<uint64_t>(), plan["bytes_copied"].get<uint64_t>());
    EXPECT_GE(plan["bytes_needed"].get<uint64_t>(), plan["bytes_written"].get<uint64_t>());
    const CliResult text = RunImgMerge(merge);
    ASSERT_EQ(text.status, 0) << text.Describe();
    EXPECT_NE(text.out.find("versions 4 to 5 become version 4 (incremental)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("versions 6 to 7 are rebased and become versions 5 to 6"), std::string::npos) << text.out;
    EXPECT_EQ(FolderBytes(dir / "set"), before) << "a dry run changed the set";
    // A range the merge refuses is refused by its dry run alike.
    const CliResult refused =
        RunImgMerge({"merge", dir / "set/disk", "--begin", "4", "--end", "5", "--kind", "full", "--dry-run"});
    EXPECT_EQ(refused.status, 2) << refused.Describe();
}

// Ctrl-C at several points of a prune of three merges: it stops at a merge
// boundary, says how far it got, and every version the set has then restores
// as the version it stands for did before.
TEST_F(TimedChainTest, AnInterruptedPruneStopsBetweenMergesAndTheSetStaysWhole) {
    const unsigned delaysMs[] = {40, 80, 120, 160, 400};
    for (unsigned delay : delaysMs) {
        SCOPED_TRACE("Ctrl-C after " + std::to_string(delay) + " ms");
        const std::string copy = dir / ("after" + std::to_string(delay));
        fs::copy(*s_chain / "set", copy, fs::copy_options::recursive);
        CCliProcess prune;
        ASSERT_TRUE(prune.Start({"prune", copy + "/disk", "--keep-weekly", "3", "--json"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        prune.Signal(SIGINT);
        const CliResult run = prune.Wait();
        ASSERT_TRUE(run.status == 130 || run.status == 0) << run.Describe();
        EXPECT_FALSE(fs::exists(copy + "/VORecovery")) << "a journal was left";

        // The versions the set stands for now: those left by the merges done.
        std::vector<uint32_t> standsFor;
        for (uint32_t v = 0; v < kVersions; ++v) standsFor.push_back(v);
        const nlohmann::json result = ResultRecord(run.out);
        if (!result.is_null()) {
            const size_t done = result["merges_done"].size();
            EXPECT_EQ(result["complete"].get<bool>(), run.status == 0);
            for (size_t i = 0; i < done; ++i) {
                const uint32_t first = result["plan"]["merges"][i]["merged"][0];
                const uint32_t kept = result["plan"]["merges"][i]["merged"][1];
                std::erase_if(standsFor, [&](uint32_t v) { return v >= first && v < kept; });
            }
            if (run.status == 130) {
                EXPECT_NE(run.err.find("merge(s) done before it"), std::string::npos) << run.err;
            }
        } else {
            EXPECT_EQ(run.status, 130) << run.Describe();  // stopped while planning
        }
        const CliResult list = RunImgMerge({"list", copy + "/disk", "--json"});
        ASSERT_EQ(list.status, 0) << list.Describe();
        ASSERT_EQ(ResultRecord(list.out)["versions"].size(), standsFor.size());
        for (size_t n = 0; n < standsFor.size(); ++n) {
            const std::string out = copy + "-restored.img";
            const CliResult restore =
                RunImgMerge({"restore", copy + "/disk", "--version", std::to_string(n), "--output", out, "--force"});
            ASSERT_EQ(restore.status, 0) << restore.Describe();
            EXPECT_TRUE(ReadFileBytes(out) == s_states[standsFor[n]])
                << "version " << n << " does not restore as version " << standsFor[n] << " did";
        }
    }
}

// Versions made in three zones, then pruned and merged: every version that
// survives keeps its own time and offset (a merged version those of the
// version it restores as, a rebased one its own), and restores as before.
// The daily routine with --in-place: every prune merges the oldest
// incrementals into the full without copying, so the full's first file is
// never made anew, and every survivor restores as it did; on the last day the
// compaction threshold is passed, and that prune copies (a new first file).
TEST(PruneInPlaceTest, TheDailyRoutineKeepsTheFullsFilesAndEverySurvivorRestores) {
    ASSERT_FALSE(FakeTimeLibrary().empty()) << "the faketime package is missing (scripts/install-deps.sh)";
    TempFolder dir;
    std::mt19937_64 rnd(TestSeed(0xDA11));
    CTestVolume volume(dir / "vol.img", 384 * 1024);
    volume.FillMixed(rnd);
    fs::create_directories(dir / "set");
    constexpr size_t kKeep = 3, kDays = 7;
    std::vector<std::vector<uint8_t>> states;  // by day
    const auto inode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
    };
    uint64_t fullFile = 0;
    for (size_t day = 0; day < kDays; ++day) {
        SCOPED_TRACE("day " + std::to_string(day));
        if (day > 0) volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
        const std::string when = "2026-04-0" + std::to_string(day + 1) + " 10:00:00";
        std::vector<std::string> args = {"backup",          dir / "set/disk",
                                         "--kind",          day == 0 ? "full" : "incremental",
                                         "--volume",        volume.Path(),
                                         "--max-file-size", "160K"};
        if (day == 0) args.insert(args.end(), {"--block-size", "16K", "--compress", "lz4"});
        const CliResult backup = RunImgMerge(args, At(when));
        ASSERT_EQ(backup.status, 0) << backup.Describe();
        states.push_back(volume.Bytes());
        if (day == 0) fullFile = inode(dir / "set/disk_0.kzi");
        const bool lastDay = day + 1 == kDays;
        const CliResult prune = RunImgMerge({"prune", dir / "set/disk", "--keep-last", std::to_string(kKeep),
                                             "--in-place", "--compact-at", lastDay ? "0" : "100"},
                                            At(when));
        ASSERT_EQ(prune.status, 0) << prune.Describe();
        if (day < kKeep) continue;  // nothing to merge yet
        if (lastDay)
            EXPECT_NE(inode(dir / "set/disk_0.kzi"), fullFile) << "the prune past the threshold did not compact";
        else EXPECT_EQ(inode(dir / "set/disk_0.kzi"), fullFile) << "the full's first file was made anew";
    }
    ASSERT_NE(fullFile, 0u);
    const CliResult list = RunImgMerge({"list", dir / "set/disk", "--json"});
    ASSERT_EQ(list.status, 0) << list.Describe();
    const nlohmann::json versions = ResultRecord(list.out)["versions"];
    ASSERT_EQ(versions.size(), kKeep);
    for (size_t n = 0; n < kKeep; ++n) {
        const size_t day = kDays - kKeep + n;
        EXPECT_EQ(versions[n]["kind"], n == 0 ? "full" : "incremental") << n;
        const std::string out = dir / ("restored" + std::to_string(n) + ".img");
        const CliResult restore =
            RunImgMerge({"restore", dir / "set/disk", "--version", std::to_string(n), "--output", out});
        ASSERT_EQ(restore.status, 0) << restore.Describe();
        EXPECT_TRUE(ReadFileBytes(out) == states[day])
            << "version " << n << " restores to other bytes than day " << day;
    }
    const CliResult verify = RunImgMerge({"verify", dir / "set/disk"});
    EXPECT_EQ(verify.status, 0) << verify.Describe();
}

TEST(PruneZonesTest, SurvivorsKeepTheirOffsets) {
    ASSERT_FALSE(FakeTimeLibrary().empty()) << "the faketime package is missing (scripts/install-deps.sh)";
    struct Made {
        const char* zone;
        int64_t instant;
        const char* iso;
    };
    // 2026-03-02 09:00, 15:00 and 23:00, 03-03 08:00 and 12:00 UTC.
    const Made made[] = {{"Europe/Berlin", 1772442000, "2026-03-02T10:00:00+01:00"},
                         {"America/New_York", 1772463600, "2026-03-02T10:00:00-05:00"},
                         {"Asia/Tokyo", 1772492400, "2026-03-03T08:00:00+09:00"},
                         {"Asia/Kolkata", 1772524800, "2026-03-03T13:30:00+05:30"},
                         {"Europe/Berlin", 1772539200, "2026-03-03T13:00:00+01:00"}};
    TempFolder dir;
    fs::create_directories(dir / "set");
    const std::string set = dir / "set/disk";
    std::mt19937_64 rnd(TestSeed(0x2013E));
    CTestVolume volume(dir / "vol.img", 128 * 1024);
    volume.FillMixed(rnd);
    std::vector<std::vector<uint8_t>> states;
    for (size_t v = 0; v < std::size(made); ++v) {
        if (v > 0) volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind",
                                           v == 0 ? "full" : "incremental", "--max-file-size", "96K"},
                                          FakeClockAt(made[v].zone, made[v].instant));
        ASSERT_EQ(run.status, 0) << run.Describe();
        states.push_back(volume.Bytes());
    }
    const auto expectVersions = [&](const std::vector<size_t>& standsFor) {
        CliEnv reader;
        reader.vars = {{"TZ", "Pacific/Auckland"}};
        const CliResult list = RunImgMerge({"list", set, "--json"}, reader);
        ASSERT_EQ(list.status, 0) << list.Describe();
        const nlohmann::json versions = ResultRecord(list.out)["versions"];
        ASSERT_EQ(versions.size(), standsFor.size());
        for (size_t n = 0; n < standsFor.size(); ++n) {
            SCOPED_TRACE("version " + std::to_string(n) + ", made as version " + std::to_string(standsFor[n]));
            EXPECT_EQ(versions[n]["time"], std::string(made[standsFor[n]].iso));
            const std::string out = dir / "restored.img";
            const CliResult restore =
                RunImgMerge({"restore", set, "--version", std::to_string(n), "--output", out, "--force"});
            ASSERT_EQ(restore.status, 0) << restore.Describe();
            EXPECT_TRUE(ReadFileBytes(out) == states[standsFor[n]]) << "restores to other bytes than before";
        }
    };
    // In UTC the days are 03-02 (0, 1, 2) and 03-03 (3, 4): 0 and 1 go into 2,
    // whose time the merged version takes; 3 and 4 are rebased.
    const std::vector<std::string> rules = {"--keep-daily", "2", "--keep-last", "2", "--tz", "UTC"};
    std::vector<std::string> dry = {"prune", set, "--dry-run"};
    dry.insert(dry.end(), rules.begin(), rules.end());
    const CliResult plan = RunImgMerge(dry);
    ASSERT_EQ(plan.status, 0) << plan.Describe();
    // One table whose columns line up: each cell starts where its heading does.
    const size_t header = plan.out.find("version  time");
    ASSERT_NE(header, std::string::npos) << plan.out;
    const std::string heading = plan.out.substr(header, plan.out.find('\n', header) - header);
    const std::vector<std::string> rows = NumberedRows(plan.out);
    ASSERT_GE(rows.size(), std::size(made));
    const char* const kinds[] = {"full", "incremental", "incremental", "incremental", "incremental"};
    const char* const keptBy[] = {"remove", "remove", "daily", "last", "newest, last, daily"};
    for (size_t v = 0; v < std::size(made); ++v) {
        SCOPED_TRACE(rows[v]);
        std::string shown = made[v].iso;
        shown[10] = ' ';
        shown.insert(19, " ");
        EXPECT_EQ(rows[v].substr(heading.find("time"), shown.size()), shown);
        EXPECT_EQ(rows[v].substr(heading.find("kind")).rfind(kinds[v], 0), 0u);
        EXPECT_EQ(rows[v].substr(heading.find("rule")), keptBy[v]);
    }
    std::vector<std::string> run = {"prune", set};
    run.insert(run.end(), rules.begin(), rules.end());
    const CliResult prune = RunImgMerge(run);
    ASSERT_EQ(prune.status, 0) << prune.Describe();
    EXPECT_EQ(prune.err.find("imgmerge merge:"), std::string::npos) << prune.err;
    EXPECT_NE(prune.err.find("imgmerge prune:"), std::string::npos) << prune.err;
    for (const char* survivor : {"2  →  0", "3  →  1", "4  →  2"})
        EXPECT_NE(prune.out.find(survivor), std::string::npos) << prune.out;
    ASSERT_NO_FATAL_FAILURE(expectVersions({2, 3, 4}));
    // A merge of the middle: 3 goes into the newest, nothing is rebased.
    const CliResult merge = RunImgMerge({"merge", set, "--begin", "1", "--end", "2"});
    ASSERT_EQ(merge.status, 0) << merge.Describe();
    ASSERT_NO_FATAL_FAILURE(expectVersions({2, 4}));
}

TEST(PruneMisuseTest, ARuleIsNeededAndEveryRuleMustMakeSense) {
    TempFolder dir;
    const std::vector<std::vector<std::string>> misuses = {
        {"prune", dir / "disk"},
        {"prune", dir / "disk", "--dry-run"},
        {"prune", dir / "disk", "--keep-last", "0"},
        {"prune", dir / "disk", "--keep-within", "3 days"},
        {"prune", dir / "disk", "--keep-within", "0d"},
        {"prune", dir / "disk", "--keep-daily", "-1"},
    };
    for (const auto& args : misuses) {
        const CliResult run = RunImgMerge(args);
        EXPECT_EQ(run.status, 2) << run.Describe();
    }
}

}  // namespace
}  // namespace imgmerge::test
