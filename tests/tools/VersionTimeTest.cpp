// Version times as instants: how a time with and without its recorded UTC
// offset is shown, and, through the program made to run at chosen instants
// (the faketime package's clock) in one zone and listed in another, that
// every time it prints is the instant the version was made, across changes
// of summer time; a version without an offset is shown as its bare
// wall-clock time, never with the reader's offset.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/TailPatch.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/VersionTime.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;
using host::CivilTime;
using host::CVersionTime;

TEST(VersionTimeTest, ShowsTheOffsetItRecordsOrNone) {
    struct Case {
        std::optional<int32_t> offset;
        const char* text;
        const char* iso;
        nlohmann::json offsetJson;
    };
    const CivilTime wall{2026, 3, 29, 3, 30, 5};
    const Case cases[] = {
        {7200, "2026-03-29 03:30:05 +02:00", "2026-03-29T03:30:05+02:00", "+02:00"},
        {0, "2026-03-29 03:30:05 +00:00", "2026-03-29T03:30:05+00:00", "+00:00"},
        {-12600, "2026-03-29 03:30:05 -03:30", "2026-03-29T03:30:05-03:30", "-03:30"},
        {18 * 3600, "2026-03-29 03:30:05 +18:00", "2026-03-29T03:30:05+18:00", "+18:00"},
        {std::nullopt, "2026-03-29 03:30:05", "2026-03-29T03:30:05", nullptr},
        // No zone is that far off, nor off by seconds: damage, taken as no offset.
        {18 * 3600 + 60, "2026-03-29 03:30:05", "2026-03-29T03:30:05", nullptr},
        {-19 * 3600, "2026-03-29 03:30:05", "2026-03-29T03:30:05", nullptr},
        {3630, "2026-03-29 03:30:05", "2026-03-29T03:30:05", nullptr},
    };
    for (const Case& c : cases) {
        const CVersionTime t(wall, c.offset);
        EXPECT_EQ(t.Text(), c.text);
        EXPECT_EQ(t.Iso(), c.iso);
        EXPECT_EQ(t.OffsetJson(), c.offsetJson) << c.text;
    }
    // The instant: the wall clock less its offset, or the wall clock as UTC.
    const int64_t utc = CVersionTime::CivilSeconds({2026, 3, 29, 1, 30, 5});
    EXPECT_EQ(CVersionTime(wall, 7200).Instant(), utc);
    EXPECT_EQ(CVersionTime({2026, 3, 29, 1, 30, 5}, std::nullopt).Instant(), utc);
    EXPECT_EQ(CVersionTime({2026, 3, 28, 22, 0, 5}, -12600).Instant(), utc);
}

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS" taken as UTC.
int64_t UtcSeconds(const std::string& text) {
    tm t{};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr) << text;
    return timegm(&t);
}

// The instant a printed time names: "2026-03-29 03:30:00 +02:00" or its ISO form.
int64_t InstantOfPrinted(std::string text) {
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    if (text.size() == 25 && text[19] != ' ') text.insert(19, " ");
    EXPECT_EQ(text.size(), 26u) << "no offset in " << text;
    if (text.size() != 26u) return 0;
    const int sign = text[20] == '-' ? -1 : 1;
    const int64_t offset = sign * (std::stoi(text.substr(21, 2)) * 3600 + std::stoi(text.substr(24, 2)) * 60);
    return UtcSeconds(text.substr(0, 19)) - offset;
}

struct MadeAt {
    const char* utc;    // the instant the backup ran at
    const char* shown;  // the time list shows, in the zone of the backup
};

struct ZoneChain {
    const char* name;
    const char* backupZone;
    std::vector<MadeAt> versions;
    std::vector<const char*> listZones;
};

const ZoneChain kZoneChains[] = {
    // Summer time begins (01:59 +01:00 is followed by 03:00 +02:00) and ends
    // (02:00 to 03:00 comes twice).
    {"berlin",
     "Europe/Berlin",
     {{"2026-03-29 00:30:00", "2026-03-29 01:30:00 +01:00"},
      {"2026-03-29 01:30:00", "2026-03-29 03:30:00 +02:00"},
      {"2026-10-25 00:30:00", "2026-10-25 02:30:00 +02:00"},
      {"2026-10-25 01:30:00", "2026-10-25 02:30:00 +01:00"}},
     {"Asia/Tokyo", "Europe/Berlin", "America/New_York"}},
    {"new_york",
     "America/New_York",
     {{"2026-11-01 05:30:00", "2026-11-01 01:30:00 -04:00"}, {"2026-11-01 06:30:00", "2026-11-01 01:30:00 -05:00"}},
     {"Europe/Berlin", "UTC"}},
    // The southern summer ends in April.
    {"sydney",
     "Australia/Sydney",
     {{"2026-04-04 15:30:00", "2026-04-05 02:30:00 +11:00"}, {"2026-04-04 16:30:00", "2026-04-05 02:30:00 +10:00"}},
     {"UTC", "Asia/Kolkata"}},
};

class ZoneChainTest : public ::testing::TestWithParam<ZoneChain> {
protected:
    void SetUp() override {
        ASSERT_FALSE(FakeTimeLibrary().empty()) << "the faketime package is missing (scripts/install-deps.sh)";
        std::mt19937_64 rnd(TestSeed(0x7153));
        volume.FillMixed(rnd);
        for (size_t v = 0; v < GetParam().versions.size(); ++v) {
            if (v > 0) volume.Change(rnd);
            ASSERT_TRUE(volume.Save());
            const CliResult run =
                RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", v == 0 ? "full" : "incremental"},
                            FakeClockAt(GetParam().backupZone, UtcSeconds(GetParam().versions[v].utc)));
            ASSERT_EQ(run.status, 0) << run.Describe();
        }
    }

    TempFolder dir;
    std::string set = dir / "disk";
    CTestVolume volume{dir / "vol.img", 128 * 1024};
};

TEST_P(ZoneChainTest, EveryTimeListedIsTheInstantTheVersionWasMade) {
    const ZoneChain& chain = GetParam();
    for (const char* listZone : chain.listZones) {
        SCOPED_TRACE(std::string("made in ") + chain.backupZone + ", listed in " + listZone);
        CliEnv env;
        env.vars = {{"TZ", listZone}};
        const CliResult json = RunImgMerge({"list", set, "--json"}, env);
        ASSERT_EQ(json.status, 0) << json.Describe();
        const nlohmann::json versions = ResultRecord(json.out)["versions"];
        const CliResult text = RunImgMerge({"list", set}, env);
        ASSERT_EQ(text.status, 0) << text.Describe();
        const std::vector<std::string> rows = NumberedRows(text.out);
        ASSERT_EQ(versions.size(), chain.versions.size());
        ASSERT_EQ(rows.size(), chain.versions.size());
        for (size_t v = 0; v < chain.versions.size(); ++v) {
            const MadeAt& made = chain.versions[v];
            const int64_t instant = UtcSeconds(made.utc);
            const std::string iso = versions[v]["time"];
            EXPECT_EQ(InstantOfPrinted(iso), instant) << iso;
            EXPECT_EQ(versions[v]["offset"], std::string(made.shown).substr(20));
            EXPECT_NE(rows[v].find(made.shown), std::string::npos) << rows[v];
            EXPECT_EQ(InstantOfPrinted(made.shown), instant);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneChainTest, ::testing::ValuesIn(kZoneChains),
                         [](const auto& info) { return std::string(info.param.name); });

// Renames head item `from` to `to` in every image file of a folder and
// stores the new CRCs: the files are then as a writer left them that wrote
// the item under another number (or did not know it).
void RenameHeadItem(const std::string& folder, uint32_t from, uint32_t to) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".kzi") continue;
        std::vector<uint8_t> bytes = ReadFileBytes(entry.path());
        ASSERT_GE(bytes.size(), 44u);
        uint32_t count = 0;
        std::memcpy(&count, bytes.data() + 16, 4);
        bool renamed = false;
        for (uint32_t i = 0; i < count && 44 + 8 * (i + 1) <= bytes.size(); ++i) {
            uint32_t id = 0;
            std::memcpy(&id, bytes.data() + 44 + 8 * i, 4);
            if (id != from) continue;
            std::memcpy(bytes.data() + 44 + 8 * i, &to, 4);
            renamed = true;
        }
        ASSERT_TRUE(renamed) << entry.path();
        RecomputeImageCrcs(bytes);
        ASSERT_TRUE(WriteWholeFile(entry.path(), std::string(bytes.begin(), bytes.end())));
    }
}

// A set whose versions recorded no offset (its files carry an item the
// reader does not know in its place): list shows the stored wall-clock time
// alone and "offset": null, whatever the reader's zone; prune counts that
// time as UTC, and its days in the zone --tz names.
TEST(VersionTimeWithoutOffsetTest, ShownBareAndCountedAsUtc) {
    ASSERT_FALSE(FakeTimeLibrary().empty()) << "the faketime package is missing (scripts/install-deps.sh)";
    TempFolder dir;
    const std::string set = dir / "set/disk";
    fs::create_directories(dir / "set");
    std::mt19937_64 rnd(TestSeed(0x0FF5E7));
    CTestVolume volume(dir / "vol.img", 128 * 1024);
    volume.FillMixed(rnd);
    const char* times[] = {"2026-03-01 10:00:00", "2026-03-01 20:00:00"};
    for (size_t v = 0; v < 2; ++v) {
        if (v > 0) volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind",
                                           v == 0 ? "full" : "incremental", "--compress", "none"},
                                          FakeClock("UTC", times[v]));
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    ASSERT_NO_FATAL_FAILURE(RenameHeadItem(dir / "set", 0x200006, 0x2000FE));

    CliEnv tokyo;
    tokyo.vars = {{"TZ", "Asia/Tokyo"}};
    const CliResult list = RunImgMerge({"list", set, "--json"}, tokyo);
    ASSERT_EQ(list.status, 0) << list.Describe();
    const nlohmann::json versions = ResultRecord(list.out)["versions"];
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]["time"], "2026-03-01T10:00:00");
    EXPECT_TRUE(versions[0]["offset"].is_null());
    EXPECT_EQ(versions[1]["time"], "2026-03-01T20:00:00");
    const CliResult text = RunImgMerge({"list", set}, tokyo);
    ASSERT_EQ(text.status, 0) << text.Describe();
    const std::vector<std::string> rows = NumberedRows(text.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].find("2026-03-01 20:00:00 "), std::string::npos) << rows[1];
    EXPECT_EQ(rows[1].find("+0"), std::string::npos) << rows[1];
    EXPECT_EQ(RunImgMerge({"verify", set}).status, 0);

    // As UTC both are of 1 March: one day, one version kept.  In Tokyo 20:00
    // UTC is 05:00 on the 2nd: two days.  (Read as Tokyo's own wall clock
    // they would be one day again.)
    struct PruneCase {
        const char* zone;
        std::vector<bool> kept;
    };
    const PruneCase cases[] = {{"UTC", {false, true}}, {"Asia/Tokyo", {true, true}}};
    for (const PruneCase& c : cases) {
        const CliResult prune =
            RunImgMerge({"prune", set, "--keep-daily", "2", "--tz", c.zone, "--dry-run", "--json"}, tokyo);
        ASSERT_EQ(prune.status, 0) << prune.Describe();
        const nlohmann::json plan = ResultRecord(prune.out)["plan"];
        ASSERT_EQ(plan["versions"].size(), 2u);
        for (size_t v = 0; v < 2; ++v) {
            EXPECT_EQ(plan["versions"][v]["kept"].get<bool>(), c.kept[v]) << c.zone << " version " << v;
            EXPECT_TRUE(plan["versions"][v]["offset"].is_null());
        }
        EXPECT_EQ(plan["zone"], c.zone);
    }
}

}  // namespace
}  // namespace imgmerge::test
