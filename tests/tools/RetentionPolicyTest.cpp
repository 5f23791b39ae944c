// Retention rules over versions at chosen times: which versions each rule
// keeps, what the others merge into, and the merges that carry it out with
// their numbers after every merge before them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/RetentionPolicy.h"
#include "tools/imgmerge/engine/TimeZone.h"

namespace imgmerge::host {
namespace {

// The process's time zone for one test, and the one before it again after.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* was = std::getenv("TZ")) m_was = was;
        EXPECT_TRUE(CTimeZone::Use(zone)) << zone;
    }
    ~ScopedZone() {
        if (m_was) setenv("TZ", m_was->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_was;
};

BackupKind KindOf(const char* kind) {
    const std::string k = kind;
    return k == "F" ? BackupKind::Full : k == "D" ? BackupKind::Differential : BackupKind::Incremental;
}

// A version made at a UTC time.
VersionStamp At(const char* kind, uint32_t y, uint32_t mo, uint32_t d, uint32_t h = 12, uint32_t mi = 0) {
    return {KindOf(kind), CVersionTime({y, mo, d, h, mi, 0}, 0)};
}

// Joins the indices of the kept versions in rising order with single blanks, so a whole decision
// compares as one string: versions 7, 8 and 9 kept give "7 8 9", none kept gives an empty text.
std::string KeptText(const std::vector<VersionFate>& fates) {
    std::string text;
    for (size_t v = 0; v < fates.size(); ++v)
        if (fates[v].kept) text.append(text.empty() ? "" : " ").append(std::to_string(v));
    return text;
}

// 2026-03-02 is a Monday.
const std::vector<VersionStamp> kChain = {
    At("F", 2025, 11, 30, 9),    // 0  Sunday
    At("I", 2025, 12, 31, 23),   // 1  Wednesday
    At("I", 2026, 1, 1, 0, 30),  // 2  Thursday, a new year
    At("D", 2026, 2, 27, 8),     // 3  Friday
    At("I", 2026, 3, 1, 10),     // 4  Sunday
    At("I", 2026, 3, 1, 18),     // 5  Sunday
    At("F", 2026, 3, 2, 7),      // 6  Monday
    At("I", 2026, 3, 2, 7, 40),  // 7  Monday, same hour
    At("I", 2026, 3, 2, 9),      // 8  Monday
    At("I", 2026, 3, 3, 9),      // 9  Tuesday
};

struct RuleCase {
    const char* name;
    RetentionRules rules;
    const char* kept;
};

RetentionRules Last(uint32_t n) {
    RetentionRules r;
    r.last = n;
    return r;
}
RetentionRules Hourly(uint32_t n) {
    RetentionRules r;
    r.hourly = n;
    return r;
}
RetentionRules Daily(uint32_t n) {
    RetentionRules r;
    r.daily = n;
    return r;
}
RetentionRules Weekly(uint32_t n) {
    RetentionRules r;
    r.weekly = n;
    return r;
}
RetentionRules Monthly(uint32_t n) {
    RetentionRules r;
    r.monthly = n;
    return r;
}
RetentionRules Yearly(uint32_t n) {
    RetentionRules r;
    r.yearly = n;
    return r;
}
RetentionRules Within(const char* text) {
    RetentionRules r;
    RetentionSpan span;
    EXPECT_TRUE(RetentionSpan::Parse(text, &span)) << text;
    r.within = span;
    return r;
}
RetentionRules DailyAndMonthly(uint32_t d, uint32_t m) {
    RetentionRules r;
    r.daily = d;
    r.monthly = m;
    return r;
}

// The expected numbers are positions in kChain, so a version inserted there shifts them. The spans
// count back from the newest version (9, 03-03 09:00) and not from the clock, which keeps the
// results the same on whatever day the test runs.
const RuleCase kRuleCases[] = {
    {"last_3", Last(3), "7 8 9"},
    {"last_more_than_there_are", Last(40), "0 1 2 3 4 5 6 7 8 9"},
    // Hours 2026-03-03 09, 03-02 09, 03-02 07 (newest in it: 7), 03-01 18.
    {"hourly_4", Hourly(4), "5 7 8 9"},
    // Days with versions: 03-03, 03-02 (newest 8), 03-01 (newest 5), 02-27.
    {"daily_4", Daily(4), "3 5 8 9"},
    // Weeks: of 03-02 (8, 9 are in it: 9), of 02-23 (3..5: 5), of 12-29 (1, 2: 2).
    {"weekly_3", Weekly(3), "2 5 9"},
    // Months: March (9), February (3), January (2), December (1).
    {"monthly_4", Monthly(4), "1 2 3 9"},
    {"yearly_2", Yearly(2), "1 9"},
    // Younger than a day before 03-03 09:00: 03-02 09:00 is a day old, not younger.
    {"within_1d", Within("1d"), "9"},
    {"within_25h", Within("25h"), "8 9"},
    {"within_3d", Within("3d"), "4 5 6 7 8 9"},
    {"within_1w", Within("1w"), "3 4 5 6 7 8 9"},
    // Two months back from 03-03 09:00 is 01-03, three days more 12-31 09:00.
    {"within_2m", Within("2m"), "3 4 5 6 7 8 9"},
    {"within_2m3d", Within("2m3d"), "1 2 3 4 5 6 7 8 9"},
    {"within_1y", Within("1y"), "0 1 2 3 4 5 6 7 8 9"},
    {"rules_add_up", DailyAndMonthly(2, 3), "2 3 8 9"},
};

class RetentionRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RetentionRuleTest, KeepsTheNewestOfEachPeriodThatHasVersions) {
    const ScopedZone utc("UTC");
    const std::vector<VersionFate> fates = CRetentionPolicy(GetParam().rules).Decide(kChain);
    EXPECT_EQ(KeptText(fates), GetParam().kept);
    EXPECT_EQ(fates.back().rules.front(), "newest");
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, RetentionRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A clock set back between backups: version 2 was made after version 1 but
// records an earlier day.  Each rule looks at all versions at once, so a day
// seen again is counted once and its newest version is the latest in it.
const std::vector<VersionStamp> kClockBack = {
    At("F", 2026, 1, 10, 10),  // 0
    At("I", 2026, 1, 12, 10),  // 1
    At("I", 2026, 1, 11, 10),  // 2  the clock set back a day
    At("I", 2026, 1, 12, 12),  // 3
};

const RuleCase kClockBackCases[] = {
    {"daily_3", Daily(3), "0 2 3"},
    {"daily_2", Daily(2), "2 3"},
    // Hours 01-12 12, 01-12 10, 01-11 10.
    {"hourly_3", Hourly(3), "1 2 3"},
    {"monthly_2", Monthly(2), "3"},
    // The set's last two, whatever their times.
    {"last_2", Last(2), "2 3"},
    // Younger than a day before 01-12 12:00, the latest time.
    {"within_1d", Within("1d"), "1 3"},
};

class ClockBackRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ClockBackRuleTest, EachPeriodIsCountedOnceWithItsLatestVersion) {
    const ScopedZone utc("UTC");
    EXPECT_EQ(KeptText(CRetentionPolicy(GetParam().rules).Decide(kClockBack)), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Rules, ClockBackRuleTest, ::testing::ValuesIn(kClockBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetentionPolicyTest, TheNewestOfAPeriodIsTheLatestInstantInIt) {
    const ScopedZone utc("UTC");
    // The clock set back an hour within one day: version 0 is the later one
    // of that day; version 1 stays as the set's newest.
    const std::vector<VersionStamp> chain = {At("F", 2026, 1, 12, 10), At("I", 2026, 1, 12, 9)};
    const std::vector<VersionFate> fates = CRetentionPolicy(Daily(1)).Decide(chain);
    EXPECT_EQ(fates[0].rules, std::vector<std::string>{"daily"});
    EXPECT_EQ(fates[1].rules, std::vector<std::string>{"newest"});
    // Of equal instants the later version.
    const std::vector<VersionStamp> same = {At("F", 2026, 1, 12, 10), At("I", 2026, 1, 12, 10),
                                            At("I", 2026, 1, 13, 10)};
    EXPECT_EQ(KeptText(CRetentionPolicy(Daily(2)).Decide(same)), "1 2");
}

// Versions made in Berlin (+01:00) around midnight, and one whose time has no
// offset: the days they fall in depend on the zone the rules count in.
VersionStamp InZone(const char* kind, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, std::optional<int32_t> offset) {
    return {KindOf(kind), CVersionTime({2026, mo, d, h, mi, 0}, offset)};
}

const std::vector<VersionStamp> kAroundMidnight = {
    InZone("F", 3, 1, 23, 30, 3600),          // 0  03-01 22:30 UTC
    InZone("I", 3, 2, 0, 30, 3600),           // 1  03-01 23:30 UTC
    InZone("I", 3, 2, 10, 0, 3600),           // 2  03-02 09:00 UTC
    InZone("I", 3, 2, 23, 30, std::nullopt),  // 3  no offset: 03-02 23:30 as UTC
};

struct ZoneCase {
    const char* zone;
    uint32_t daily;
    const char* kept;
};

TEST(RetentionPolicyTest, DaysAreThoseOfTheZoneTheRulesCountIn) {
    const ZoneCase cases[] = {
        // Days 03-03 (3), 03-02 (1, 2), 03-01 (0).
        {"Europe/Berlin", 3, "0 2 3"},
        // Days 03-02 (2, 3), 03-01 (0, 1).
        {"UTC", 2, "1 3"},
        // +09:00: 03-02 07:30, 08:30, 18:00 and 03-03 08:30.
        {"Asia/Tokyo", 2, "2 3"},
        // -05:00: 03-01 17:30, 18:30, 03-02 04:00, 18:30.
        {"America/New_York", 2, "1 3"},
    };
    for (const ZoneCase& c : cases) {
        const ScopedZone zone(c.zone);
        EXPECT_EQ(KeptText(CRetentionPolicy(Daily(c.daily)).Decide(kAroundMidnight)), c.kept) << c.zone;
    }
}

TEST(RetentionPolicyTest, HoursAreRealHoursAcrossTheEndOfSummerTime) {
    // 2026-10-25 in Berlin: 02:00 to 03:00 comes twice, at +02:00 then +01:00.
    const std::vector<VersionStamp> twice = {
        InZone("F", 10, 25, 2, 10, 7200), InZone("I", 10, 25, 2, 50, 7200),  // 00:10, 00:50 UTC
        InZone("I", 10, 25, 2, 10, 3600), InZone("I", 10, 25, 2, 50, 3600),  // 01:10, 01:50 UTC
    };
    {
        const ScopedZone zone("Europe/Berlin");
        EXPECT_EQ(KeptText(CRetentionPolicy(Hourly(2)).Decide(twice)), "1 3");
        EXPECT_EQ(KeptText(CRetentionPolicy(Daily(2)).Decide(twice)), "3");
    }
    // Hours of a zone half an hour off UTC begin at half past in UTC.
    const std::vector<VersionStamp> halfPast = {At("F", 2026, 3, 2, 10, 20), At("I", 2026, 3, 2, 10, 40)};
    {
        const ScopedZone zone("Asia/Kolkata");
        EXPECT_EQ(KeptText(CRetentionPolicy(Hourly(2)).Decide(halfPast)), "0 1");
    }
    const ScopedZone utc("UTC");
    EXPECT_EQ(KeptText(CRetentionPolicy(Hourly(2)).Decide(halfPast)), "1");
}

TEST(RetentionPolicyTest, EveryVersionNotKeptGoesIntoTheKeptVersionAfterIt) {
    const ScopedZone utc("UTC");
    RetentionRules rules = Monthly(4);  // keeps 1 2 3 9
    const std::vector<VersionFate> fates = CRetentionPolicy(rules).Decide(kChain);
    const uint32_t into[] = {1, 1, 2, 3, 9, 9, 9, 9, 9, 9};
    const uint32_t finalNumber[] = {0, 0, 1, 2, 3, 3, 3, 3, 3, 3};
    for (uint32_t v = 0; v < kChain.size(); ++v) {
        EXPECT_EQ(fates[v].into, into[v]) << "version " << v;
        EXPECT_EQ(fates[v].finalNumber, finalNumber[v]) << "version " << v;
    }
    EXPECT_EQ(fates[1].rules, std::vector<std::string>{"monthly"});
    EXPECT_EQ(fates[9].rules, (std::vector<std::string>{"newest", "monthly"}));
}

TEST(RetentionPolicyTest, MergesRunOldestFirstWithTheNumbersTheEarlierMergesLeave) {
    const ScopedZone utc("UTC");
    const std::vector<VersionFate> fates = CRetentionPolicy(Monthly(4)).Decide(kChain);
    const std::vector<PlannedMerge> merges = CRetentionPolicy::Merges(kChain, fates);
    ASSERT_EQ(merges.size(), 2u);
    // 0 (full) and 1 become the full version 0; 9 versions are left.
    EXPECT_EQ(merges[0].first, 0u);
    EXPECT_EQ(merges[0].kept, 1u);
    EXPECT_EQ(merges[0].begin, 0u);
    EXPECT_EQ(merges[0].end, 1u);
    EXPECT_EQ(merges[0].kind, BackupKind::Full);
    EXPECT_EQ(merges[0].versionsBefore, 10u);
    EXPECT_EQ(merges[0].VersionsAfter(), 9u);
    // Then 4..9 (a full among them) are 3..8 and become version 3.
    EXPECT_EQ(merges[1].first, 4u);
    EXPECT_EQ(merges[1].kept, 9u);
    EXPECT_EQ(merges[1].begin, 3u);
    EXPECT_EQ(merges[1].end, 8u);
    EXPECT_EQ(merges[1].kind, BackupKind::Full);
    EXPECT_EQ(merges[1].versionsBefore, 9u);
    EXPECT_EQ(merges[1].VersionsAfter(), 4u);
}

TEST(RetentionPolicyTest, AMergeBecomesTheStrongestKindInItsRange) {
    const ScopedZone utc("UTC");
    EXPECT_EQ(CRetentionPolicy::StrongestKind(kChain, 4, 5), BackupKind::Incremental);
    EXPECT_EQ(CRetentionPolicy::StrongestKind(kChain, 3, 5), BackupKind::Differential);
    EXPECT_EQ(CRetentionPolicy::StrongestKind(kChain, 3, 7), BackupKind::Full);
    // Keep 8 and 9: 0..8 merge into a full version 0 that restores as 8.
    const std::vector<VersionFate> fates = CRetentionPolicy(Last(2)).Decide(kChain);
    const std::vector<PlannedMerge> merges = CRetentionPolicy::Merges(kChain, fates);
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].begin, 0u);
    EXPECT_EQ(merges[0].end, 8u);
    EXPECT_EQ(merges[0].kind, BackupKind::Full);
}

TEST(RetentionPolicyTest, NothingToMergeWhenEveryVersionIsKept) {
    const ScopedZone utc("UTC");
    const std::vector<VersionFate> fates = CRetentionPolicy(Last(10)).Decide(kChain);
    EXPECT_TRUE(CRetentionPolicy::Merges(kChain, fates).empty());
    const std::vector<VersionStamp> one = {At("F", 2026, 1, 1)};
    const std::vector<VersionFate> single = CRetentionPolicy(Daily(1)).Decide(one);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single[0].kept);
}

TEST(RetentionPolicyTest, DamagedTimesStayOnTheCalendar) {
    const ScopedZone utc("UTC");
    // Month 0, day 40, hour 99 as a damaged record may hold them.
    const std::vector<VersionStamp> odd = {{BackupKind::Full, CVersionTime({2026, 0, 40, 99, 99, 99}, 0)},
                                           {BackupKind::Incremental, CVersionTime({2026, 13, 0, 0, 0, 0}, 0)}};
    const std::vector<VersionFate> fates = CRetentionPolicy(Daily(5)).Decide(odd);
    EXPECT_EQ(KeptText(fates), "0 1");
    EXPECT_EQ(CVersionTime::CivilSeconds({2026, 0, 40, 99, 99, 99}),
              CVersionTime::CivilSeconds({2026, 1, 31, 23, 59, 59}));
}

TEST(RetentionPolicyTest, WeeksRunFromMondayToSunday) {
    const ScopedZone utc("UTC");
    EXPECT_EQ(CRetentionPolicy::WeekNumber({2026, 3, 2}), CRetentionPolicy::WeekNumber({2026, 3, 8}));
    EXPECT_EQ(CRetentionPolicy::WeekNumber({2026, 3, 1}) + 1, CRetentionPolicy::WeekNumber({2026, 3, 2}));
    // Across a year's end and before 1970.
    EXPECT_EQ(CRetentionPolicy::WeekNumber({2025, 12, 29}), CRetentionPolicy::WeekNumber({2026, 1, 4}));
    EXPECT_EQ(CRetentionPolicy::WeekNumber({1969, 12, 29}), CRetentionPolicy::WeekNumber({1970, 1, 4}));
    EXPECT_EQ(CRetentionPolicy::WeekNumber({1969, 12, 28}) + 1, CRetentionPolicy::WeekNumber({1969, 12, 29}));
}

TEST(RetentionSpanTest, ParsesUnitsInARowAndRefusesTheRest) {
    struct SpanCase {
        const char* text;
        bool ok;
        const char* back;
    };
    const SpanCase cases[] = {
        {"1w3d", true, "1w3d"}, {"36h", true, "36h"}, {"2y6m", true, "2y6m"}, {"3d3d", true, "6d"},
        {"", false, ""},        {"5", false, ""},     {"d", false, ""},       {"0d", false, ""},
        {"1x", false, ""},      {"1d ", false, ""},   {"-1d", false, ""},     {"99999999999d", false, ""},
    };
    for (const SpanCase& c : cases) {
        RetentionSpan span;
        EXPECT_EQ(RetentionSpan::Parse(c.text, &span), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(span.Text(), c.back);
        }
    }
    // Months back on the calendar: a month before 31 March is the last of February.
    const ScopedZone utc("UTC");
    RetentionRules rules = Within("1m");
    const std::vector<VersionStamp> chain = {At("F", 2026, 2, 28, 11), At("I", 2026, 2, 28, 13),
                                             At("I", 2026, 3, 31, 12)};
    EXPECT_EQ(KeptText(CRetentionPolicy(rules).Decide(chain)), "1 2");
}

}  // namespace
}  // namespace imgmerge::host
