#include <gtest/gtest.h>

#include <time.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace imgmerge::plat {
namespace {

TEST(FileTime, ConvertsAtKnownPointsAndRoundTrips) {
    struct Case {
        timespec ts;
        uint64_t fileTime;
    } cases[] = {
        {{0, 0}, 116444736000000000ull},                   // 1970-01-01
        {{-11644473600LL, 0}, 0ull},                       // 1601-01-01
        {{1614834367, 123456700}, 132593079671234567ull},  // 2021-03-04 05:06:07.1234567
        {{-1, 999999900}, 116444735999999999ull},          // 100 ns before 1970
        {{4102444800LL, 0}, 157469184000000000ull},        // 2100-01-01
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileTime);
        EXPECT_EQ(FileTimeFromTimespec(c.ts), c.fileTime);
        const timespec back = TimespecFromFileTime(c.fileTime);
        EXPECT_EQ(back.tv_sec, c.ts.tv_sec);
        EXPECT_EQ(back.tv_nsec, c.ts.tv_nsec);
    }
    // Below the 100 ns unit a time is cut, not rounded.
    EXPECT_EQ(FileTimeFromTimespec({0, 199}), 116444736000000001ull);
}

// A plain function pointer cannot carry state, so RecordSleep collects its calls in this global,
// which the test clears first.
std::vector<uint32_t> g_slept;
void RecordSleep(uint32_t ms) { g_slept.push_back(ms); }
void OtherSleep(uint32_t) {}

TEST(Sleep, GoesThroughTheReplaceableFunction) {
    g_slept.clear();
    // The call returns the function it replaces. Null stands for the built-in sleep, both as a
    // result and as an argument.
    EXPECT_EQ(SetSleepFunction(&RecordSleep), nullptr);  // the real one was in place
    Sleep(15000);
    Sleep(1);
    EXPECT_EQ(g_slept, (std::vector<uint32_t>{15000, 1}));
    EXPECT_EQ(SetSleepFunction(&OtherSleep), &RecordSleep);
    EXPECT_EQ(SetSleepFunction(nullptr), &OtherSleep);
    Sleep(0);  // the real sleep again
    EXPECT_EQ(g_slept.size(), 2u);
}

// A 15-second retry wait that a stop cuts short, and every wait after it,
// until the cut is lifted; a test that hung here would end at its time limit.
TEST(Sleep, ACutEndsTheWaitAtWorkAndEveryLaterOneUntilLifted) {
    std::thread cutter([] {
        ::usleep(100 * 1000);
        CutSleeps(true);
    });
    Sleep(15000);
    cutter.join();
    EXPECT_TRUE(SleepsCut());
    Sleep(15000);
    CutSleeps(false);
    EXPECT_FALSE(SleepsCut());
    const uint32_t start = GetTickCount();
    Sleep(120);
    EXPECT_GE(GetTickCount() - start, 100u) << "a sleep that is not cut sleeps";
}

TEST(Clock, TickCountNeverRunsBackwards) {
    const uint32_t a = GetTickCount();
    const uint32_t b = GetTickCount();
    EXPECT_LE(a, b);  // a wrap between two calls would need 49 days of uptime to the millisecond
}

// The seconds since 1970 of a broken-down time read as UTC; its weekday too.
time_t AsUtc(const SystemTime& st, int* weekday = nullptr) {
    tm t{};
    t.tm_year = st.year - 1900;
    t.tm_mon = st.month - 1;
    t.tm_mday = st.day;
    t.tm_hour = st.hour;
    t.tm_min = st.minute;
    t.tm_sec = st.second;
    const time_t seconds = timegm(&t);
    if (weekday) *weekday = t.tm_wday;
    return seconds;
}

TEST(Clock, LocalTimeIsTheWallClockBrokenDown) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t before = time(nullptr);
    SystemTime st{};
    GetLocalTime(&st);
    const time_t after = time(nullptr);
    int weekday = -1;
    const time_t got = AsUtc(st, &weekday);
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    EXPECT_EQ(st.dayOfWeek, static_cast<uint16_t>(weekday));
    EXPECT_LT(st.milliseconds, 1000);
    unsetenv("TZ");
    tzset();
}

// The wall clock less its offset is the instant the clock was read at, in
// zones east and west of UTC and off the whole hour.
TEST(Clock, LocalTimeComesWithTheOffsetItHasThen) {
    // Each zone with the part of an hour its offset has, summer or winter.
    const struct {
        const char* zone;
        int32_t partOfHour;
    } zones[] = {{"UTC", 0}, {"Asia/Kolkata", 1800}, {"America/St_Johns", 1800}, {"Pacific/Chatham", 2700}};
    for (const auto& [zone, partOfHour] : zones) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        const time_t before = time(nullptr);
        SystemTime st{};
        int32_t offset = 1;
        GetLocalTime(&st, &offset);
        const time_t after = time(nullptr);
        const time_t instant = AsUtc(st) - offset;
        EXPECT_GE(instant, before);
        EXPECT_LE(instant, after);
        EXPECT_EQ((offset % 3600 + 3600) % 3600, partOfHour) << offset;
    }
    unsetenv("TZ");
    tzset();
}

TEST(Memory, VirtualAllocIsPageAlignedAndZeroed) {
    // Three pages and 5 bytes: the size is no multiple of 4096, and its last byte lies in a fourth
    // page.
    const size_t size = 3 * 4096 + 5;
    auto* p = static_cast<uint8_t*>(VirtualAlloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
    p[size - 1] = 1;  // the whole size is usable
    VirtualFree(p, size);

    EXPECT_EQ(VirtualAlloc(0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace imgmerge::plat
