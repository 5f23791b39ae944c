// The zone prune counts its periods in: names the zone database of this
// machine holds and nothing else, local times at instants, and instants of
// local times that are skipped or come twice when summer time begins or ends.
#include "tools/imgmerge/engine/TimeZone.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace imgmerge::host {
namespace {

class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* was = std::getenv("TZ")) m_was = was;
    }
    void TearDown() override {
        if (m_was) setenv("TZ", m_was->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_was;
};

TEST_F(TimeZoneTest, OnlyNamesOfTheZoneDatabaseAreTaken) {
    ASSERT_TRUE(CTimeZone::Use("Asia/Tokyo"));
    for (const char* name : {"Mars/Olympus", "asia/tokyo ", "../zoneinfo/UTC", "Asia/../UTC", "/etc/localtime", "Asia",
                             "Asia//Tokyo", "UTC0"}) {
        EXPECT_FALSE(CTimeZone::Use(name)) << name;
        int32_t offset = 0;
        CTimeZone::LocalAt(0, &offset);
        EXPECT_EQ(offset, 9 * 3600) << "a refused name changed the zone: " << name;
    }
    EXPECT_TRUE(CTimeZone::Use(""));  // keeps the zone it has
    int32_t offset = 0;
    CTimeZone::LocalAt(0, &offset);
    EXPECT_EQ(offset, 9 * 3600);
}

TEST_F(TimeZoneTest, LocalTimesAndTheirInstantsAcrossSummerTime) {
    ASSERT_TRUE(CTimeZone::Use("Europe/Berlin"));
    struct Case {
        CivilTime local;
        int64_t instant;  // the first of a repeated time; a skipped one as by the offset before
    };
    const Case cases[] = {
        {{2026, 1, 15, 12, 0, 0}, 1768474800},   // 11:00 UTC
        {{2026, 3, 29, 1, 59, 0}, 1774745940},   // 00:59 UTC, the last minute of winter time
        {{2026, 3, 29, 2, 30, 0}, 1774747800},   // skipped: 01:30 UTC as at +01:00
        {{2026, 3, 29, 3, 0, 0}, 1774746000},    // 01:00 UTC, summer time
        {{2026, 10, 25, 2, 30, 0}, 1792888200},  // twice: 00:30 UTC (+02:00) first
        {{2026, 10, 25, 3, 30, 0}, 1792895400},  // 02:30 UTC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.local.month) + "-" + std::to_string(c.local.day) + " " +
                     std::to_string(c.local.hour) + ":" + std::to_string(c.local.minute));
        EXPECT_EQ(CTimeZone::InstantOf(c.local), c.instant);
    }
    // Both instants of the repeated hour show the same local time, with their offsets.
    int32_t first = 0, second = 0;
    const CivilTime a = CTimeZone::LocalAt(1792888200, &first);
    const CivilTime b = CTimeZone::LocalAt(1792891800, &second);
    EXPECT_EQ(first, 7200);
    EXPECT_EQ(second, 3600);
    EXPECT_EQ(CVersionTime::CivilSeconds(a), CVersionTime::CivilSeconds(b));
    EXPECT_EQ(a.hour, 2u);
}

}  // namespace
}  // namespace imgmerge::host
