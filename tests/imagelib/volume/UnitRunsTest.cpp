/*
 * Checks how ForEachUnitRun cuts a half-open range of sectors into runs of units that are all
 * present or all absent. The Runs helper answers presence from a vector of flags and collects the
 * runs in order, so that they can be compared with values worked out by hand. An empty range must
 * yield no run.
 */
#include "imagelib/volume/UnitRuns.h"

#include <gtest/gtest.h>

#include <vector>

namespace imgmerge {
namespace {

// The runs a walk visits, in order.
std::vector<UnitRun> Runs(uint64_t first, uint64_t end, uint64_t sectorsPerUnit, const std::vector<bool>& units) {
    std::vector<UnitRun> runs;
    // Units beyond the vector count as absent rather than being read out of bounds.
    auto present = [&units](uint64_t unit) { return unit < units.size() && units[unit]; };
    ForEachUnitRun(first, end, sectorsPerUnit, present, [&runs](const UnitRun& run) { runs.push_back(run); });
    return runs;
}

TEST(UnitRuns, JoinsUnitsAlikeAndSplitsWherePresenceChanges) {
    // Units of 4 sectors: present, present, absent, present.
    const std::vector<UnitRun> runs = Runs(0, 16, 4, {true, true, false, true});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].firstSector, 0u);
    EXPECT_EQ(runs[0].endSector, 8u);
    EXPECT_EQ(runs[0].firstUnit, 0u);
    EXPECT_EQ(runs[0].endUnit, 2u);
    EXPECT_TRUE(runs[0].present);
    EXPECT_EQ(runs[1].firstSector, 8u);
    EXPECT_EQ(runs[1].endSector, 12u);
    EXPECT_FALSE(runs[1].present);
    EXPECT_EQ(runs[2].firstSector, 12u);
    EXPECT_EQ(runs[2].endSector, 16u);
    EXPECT_EQ(runs[2].endUnit, 4u);
    EXPECT_TRUE(runs[2].present);
}

TEST(UnitRuns, CutsTheFirstAndLastUnitToTheSectorsAsked) {
    // Sectors 5 to 13 touch units 1, 2 and 3. Unit 1 begins at sector 4, so the first run starts
    // one sector into it.
    const std::vector<UnitRun> runs = Runs(5, 14, 4, {false, true, true, false});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].firstSector, 5u);
    EXPECT_EQ(runs[0].endSector, 12u);
    EXPECT_EQ(runs[0].firstUnit, 1u);
    EXPECT_EQ(runs[0].SectorInUnit(4), 1u);
    EXPECT_EQ(runs[0].Sectors(), 7u);
    EXPECT_TRUE(runs[0].present);
    EXPECT_EQ(runs[1].firstSector, 12u);
    EXPECT_EQ(runs[1].endSector, 14u);
    EXPECT_EQ(runs[1].SectorInUnit(4), 0u);
    EXPECT_FALSE(runs[1].present);
}

TEST(UnitRuns, DoesNotLookAtUnitsPastTheEnd) {
    std::vector<uint64_t> asked;
    auto present = [&asked](uint64_t unit) {
        asked.push_back(unit);
        return true;
    };
    uint64_t sectors = 0;
    // Sectors 2 to 5 lie in units 0 and 1. Both are present, so the run lengths add up to 4
    // however the range is cut.
    ForEachUnitRun(2, 6, 4, present, [&sectors](const UnitRun& run) { sectors += run.Sectors(); });
    EXPECT_EQ(sectors, 4u);
    for (const uint64_t unit : asked) EXPECT_LE(unit, 1u) << "sector 5 is in unit 1";
}

TEST(UnitRuns, VisitsNothingForNoSectors) { EXPECT_TRUE(Runs(3, 3, 1, {true}).empty()); }

}  // namespace
}  // namespace imgmerge
