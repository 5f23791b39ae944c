/*
 * Turns the running count of a task into a terminal line or JSON records, with a rate and a guess
 * of the time left. Begin resets the task's state, Update stores the count and, once the interval
 * since the last draw has passed, takes a rate sample and draws, and End finishes the output.
 * These steps share the sample mark, the smoothed rate and the time of the last draw, and that
 * time outlives a task. Update and End do nothing without a running task.
 */
#include "tools/imgmerge/engine/ProgressLine.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "tools/imgmerge/engine/SizeText.h"

namespace imgmerge::host {

namespace {

constexpr double kLongestShownSeconds = 1e12;  // some 30,000 years

uint64_t SteadyMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Never wins over JSON too; otherwise JSON draws without asking for a terminal.
CProgressLine::CProgressLine(ProgressMode mode, bool asJson, std::FILE* terminal, std::FILE* json)
    : m_json(asJson), m_terminal(terminal), m_jsonOut(json), m_clock(&SteadyMs) {
    if (mode == ProgressMode::Never) m_enabled = false;
    else if (asJson || mode == ProgressMode::Always) m_enabled = true;
    else m_enabled = terminal && isatty(fileno(terminal));
}

CProgressLine::~CProgressLine() {
    // The last line's text takes memory; its lack must not end the program.
    try {
        if (m_active) End();
    } catch (...) {}
}

// A task still running is ended first, so its line is cleared or its last record written before
// the new one starts.
void CProgressLine::Begin(const std::string& task, uint64_t total, const std::string& unit) {
    if (m_active) End();
    m_active = true;
    m_task = task;
    m_unit = unit;
    m_total = total;
    m_done = 0;
    m_startMs = m_clock();
    const uint64_t interval = m_json ? kJsonIntervalMs : kTerminalIntervalMs;
    // A task shows at once, unless the task before it drew just now.
    const bool drawNow = m_draws == 0 || m_startMs - m_lastDrawMs >= interval;
    m_drawn = false;
    m_sampleMs = m_startMs;
    m_sampleDone = 0;
    m_rate = 0;
    // The rate follows with the first samples.
    if (m_enabled && drawNow) Draw(m_startMs, false);
}

void CProgressLine::Sample(uint64_t now) {
    // With no time passed the rate would divide by zero; the units done since then count in the
    // next sample.
    if (now <= m_sampleMs) return;
    const double seconds = static_cast<double>(now - m_sampleMs) / 1000.0;
    // With a smoothed rate of 100 and a recent one of 200 the new rate is 0.3 * 200 + 0.7 * 100 =
    // 130; the first sample is taken as it is.
    const double recent = static_cast<double>(m_done - m_sampleDone) / seconds;
    // An exponential average: steady enough to read, quick to follow a change.
    m_rate = m_rate == 0 ? recent : kSmoothing * recent + (1 - kSmoothing) * m_rate;
    m_sampleMs = now;
    m_sampleDone = m_done;
}

double CProgressLine::SecondsLeft() const {
    if (m_rate <= 0) return -1;
    // A count beyond the total gives 0 instead of wrapping around.
    return static_cast<double>(m_total > m_done ? m_total - m_done : 0) / m_rate;
}

std::string CProgressLine::FormatDuration(double seconds) {
    // A rate near zero gives times no integer holds: those are unknown too.
    if (seconds < 0 || !(seconds < kLongestShownSeconds)) return "--:--";
    // Rounded before the form is chosen: 3599.6 becomes 3600 and so 1:00:00, and 3725 gives
    // 1:02:05.
    const auto s = static_cast<uint64_t>(std::llround(seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    return text;
}

std::string CProgressLine::RateText() const {
    if (m_rate <= 0) return "--";
    if (m_unit == "bytes") return CSizeText::Format(static_cast<uint64_t>(m_rate)) + "/s";
    char text[48];
    std::snprintf(text, sizeof text, "%.0f %s/s", m_rate, m_unit.c_str());
    return text;
}

void CProgressLine::Update(uint64_t done) {
    if (!m_active) return;
    // Kept even when nothing is drawn, so that the next sample and End see the latest count.
    m_done = done;
    if (!m_enabled) return;
    const uint64_t now = m_clock();
    const uint64_t interval = m_json ? kJsonIntervalMs : kTerminalIntervalMs;
    if (now - m_lastDrawMs < interval) return;
    Sample(now);
    Draw(now, false);
}

void CProgressLine::Draw(uint64_t now, bool last) {
    // A task without units counts as complete.
    const double percent = m_total ? 100.0 * static_cast<double>(m_done) / static_cast<double>(m_total) : 100.0;
    m_lastDrawMs = now;
    m_drawn = true;
    ++m_draws;
    if (m_json) {
        nlohmann::json line = {{"type", "progress"}, {"task", m_task},  {"done", m_done},
                               {"total", m_total},   {"unit", m_unit},  {"percent", std::round(percent * 10) / 10},
                               {"rate", m_rate},     {"finished", last}};
        const double left = last ? 0 : SecondsLeft();
        // An unknown time is written as null, not as a negative number.
        line["seconds_left"] = left < 0 ? nlohmann::json() : nlohmann::json(std::round(left));
        std::fprintf(m_jsonOut, "%s\n", line.dump().c_str());
        std::fflush(m_jsonOut);
        return;
    }
    char head[160];
    std::snprintf(head, sizeof head, "%s %5.1f%%  %s  %s left", m_task.c_str(), percent, RateText().c_str(),
                  FormatDuration(SecondsLeft()).c_str());
    std::string text = head;
    // Blanks over what a longer previous line left.
    const size_t width = text.size();
    if (width < m_lineWidth) text.append(m_lineWidth - width, ' ');
    // The width without the blanks: after a line of 60 and one of 55 with five blanks, just 55 are
    // left to cover.
    m_lineWidth = width;
    std::fprintf(m_terminal, "\r%s", text.c_str());
    std::fflush(m_terminal);
}

void CProgressLine::End() {
    if (!m_active) return;
    // Cleared first: should the drawing throw, the destructor does not end the task a second time.
    m_active = false;
    if (!m_enabled) return;
    if (m_json) {
        const uint64_t now = m_clock();
        Sample(now);
        // The last record carries the average of the whole task, not the smoothed rate: 500 units
        // in 2000 ms give 250.
        if (now > m_startMs) m_rate = static_cast<double>(m_done) / (static_cast<double>(now - m_startMs) / 1000.0);
        Draw(now, true);
        return;
    }
    // A task that has not drawn left nothing to clear.
    if (m_drawn) {
        std::fprintf(m_terminal, "\r%*s\r", static_cast<int>(m_lineWidth), "");
        std::fflush(m_terminal);
    }
    m_lineWidth = 0;
}

}  // namespace imgmerge::host
