/*
 * Converts between POSIX times and Windows-style 100 ns file times, and supplies the tick count,
 * local time and sleep calls. Sleep goes through a replaceable function pointer whose default
 * waits in short slices. That default looks at an atomic flag between slices, so a stop set from
 * another thread or a signal handler takes effect soon. The flag stays set until CutSleeps(false)
 * clears it.
 */
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/Platform.h"

namespace imgmerge::plat {

namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01 (UTC).
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;

// Set by a stop (from a signal handler too): a sleep at work ends within one
// slice, and later ones return at once.
std::atomic<bool> g_sleepsCut{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
constexpr uint32_t kSleepSliceMs = 50;

void RealSleep(uint32_t milliseconds) {
    while (milliseconds > 0 && !g_sleepsCut.load(std::memory_order_relaxed)) {
        const uint32_t slice = milliseconds < kSleepSliceMs ? milliseconds : kSleepSliceMs;
        timespec left{0, static_cast<long>(slice) * 1000000L};
        // A signal ends nanosleep early with EINTR and leaves the unslept time in left, so the
        // loop resumes the same slice unless sleeps have been cut.
        while (nanosleep(&left, &left) != 0 && errno == EINTR && !g_sleepsCut.load(std::memory_order_relaxed)) {}
        milliseconds -= slice;
    }
}

std::atomic<SleepFunction> g_sleep{&RealSleep};

}  // namespace

uint64_t FileTimeFromTimespec(const timespec& ts) {
    const int64_t ticks = static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
    return static_cast<uint64_t>(ticks + kUnixEpochAsFileTime);
}

// One tick before 1970 gives ticks = -1: division yields 0 seconds and rest -1, which becomes
// second -1 with 999999900 ns.
timespec TimespecFromFileTime(uint64_t fileTime) {
    const int64_t ticks = static_cast<int64_t>(fileTime) - kUnixEpochAsFileTime;
    // Floor division, so that times before 1970 keep 0 <= tv_nsec < 1e9.
    int64_t seconds = ticks / kTicksPerSecond;
    int64_t rest = ticks % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

uint32_t GetTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Wraps after 49.7 days, as the original does.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void GetLocalTime(SystemTime* out) { GetLocalTime(out, nullptr); }

// A null out returns before the offset is written. The offset comes from the same localtime_r
// result as the fields, so both agree across a daylight saving change.
void GetLocalTime(SystemTime* out, int32_t* utcOffsetSeconds) {
    if (!out) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    out->year = static_cast<uint16_t>(local.tm_year + 1900);
    out->month = static_cast<uint16_t>(local.tm_mon + 1);
    out->dayOfWeek = static_cast<uint16_t>(local.tm_wday);  // 0 = Sunday, as on Windows
    out->day = static_cast<uint16_t>(local.tm_mday);
    out->hour = static_cast<uint16_t>(local.tm_hour);
    out->minute = static_cast<uint16_t>(local.tm_min);
    out->second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);  // no leap second
    out->milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
    if (utcOffsetSeconds) *utcOffsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
}

void Sleep(uint32_t milliseconds) { g_sleep.load(std::memory_order_acquire)(milliseconds); }

void CutSleeps(bool cut) { g_sleepsCut.store(cut, std::memory_order_relaxed); }

bool SleepsCut() { return g_sleepsCut.load(std::memory_order_relaxed); }

// Null puts the real sleep back. The built-in function is reported as null too, so a caller can
// restore the earlier state by passing the returned value in again.
SleepFunction SetSleepFunction(SleepFunction fn) {
    SleepFunction previous = g_sleep.exchange(fn ? fn : &RealSleep, std::memory_order_acq_rel);
    return previous == &RealSleep ? nullptr : previous;
}

}  // namespace imgmerge::plat
