// Runs of stored data indexes: touching indexes make one run, a gap of one
// byte makes two, an overlap is damage; zones without an index take no part.
#include <gtest/gtest.h>

#include <vector>

#include "ImgMerge/PnImgMerge/rebase/CalcDataIndexRange.h"

namespace imgmerge {
namespace {

// A stored size of 0 also makes the plain size 0, which is how a zone without an index looks,
// whatever its position.
VoBlockZoneRecord Zone(uint64_t position, uint32_t stored) {
    VoBlockZoneRecord record{};
    record.indexPosition = position;
    record.indexStoredSize = stored;
    record.indexPlainSize = stored ? 48 : 0;
    return record;
}

struct RangeCase {
    const char* name;
    std::vector<VoBlockZoneRecord> zones;
    Result result;
    // Expected start and length of each run, by rising start; left empty and not compared when the
    // result is an error.
    std::vector<std::pair<uint64_t, uint32_t>> ranges;
};

class CalcDataIndexRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(CalcDataIndexRangeTest, FindsTheRunsOfIndexes) {
    const RangeCase& c = GetParam();
    CCalcDataIndexRange calc;
    EXPECT_EQ(ResultCode(calc.InitFromZoneRecords(c.zones)), c.result);
    if (c.result != RC_OK) return;
    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (const DataIndexRange& r : calc.Ranges()) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.ranges);
    DataIndexRange last{};
    // With no runs there is no last one, and the call says so instead of returning a zero range.
    // Otherwise the last run is the one with the highest start, not the one given last: in
    // AnyOrder it is 5000, the first zone passed in.
    if (c.ranges.empty()) {
        EXPECT_EQ(ResultCode(calc.GetLastRange(&last)), RC_OUT_OF_RANGE);
    } else {
        ASSERT_EQ(calc.GetLastRange(&last), RC_OK);
        EXPECT_EQ(last.start, c.ranges.back().first);
        EXPECT_EQ(last.length, c.ranges.back().second);
    }
}

// The first index ends at 1000 + 48 = 1048. A next start of 1048 joins it, 1049 opens a new run
// and 1047 is refused. In Touching the third index ends at 1096, hence one run of 96.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CalcDataIndexRangeTest,
    ::testing::Values(
        RangeCase{"Touching", {Zone(1000, 48), Zone(1048, 32), Zone(1080, 16)}, RC_OK, {{1000, 96}}},
        RangeCase{"OneByteApart", {Zone(1000, 48), Zone(1049, 32)}, RC_OK, {{1000, 48}, {1049, 32}}},
        RangeCase{"OverlapByOneByte", {Zone(1000, 48), Zone(1047, 32)}, RC_BAD_DATA, {}},
        RangeCase{"AnyOrder", {Zone(5000, 10), Zone(1000, 48), Zone(1048, 2)}, RC_OK, {{1000, 50}, {5000, 10}}},
        RangeCase{"EmptyZonesTakeNoPart", {Zone(0, 0), Zone(1000, 48), Zone(7000, 0)}, RC_OK, {{1000, 48}}},
        RangeCase{"NoIndexAtAll", {Zone(0, 0)}, RC_OK, {}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(CalcDataIndexRange, RefusesAMissingReader) {
    DataIndexRange range{};
    EXPECT_EQ(ResultCode(CCalcDataIndexRange::GetLastIndexRange(nullptr, &range)), RC_INVALID_ARG);
}

}  // namespace
}  // namespace imgmerge
