// The progress of a long command: one line on the terminal, redrawn in place
// at most ten times a second with the percentage, the rate and the time left
// (from a smoothed rate); or, with --json, JSON Lines on standard output at
// most once a second.  Nothing is drawn on a standard error that is not a
// terminal unless asked for (--progress always), so logs never fill with
// carriage returns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace imgmerge::host {

enum class ProgressMode { Auto, Always, Never };

class CProgressLine {
public:
    using Clock = std::function<uint64_t()>;  // milliseconds, steady

    static constexpr uint64_t kTerminalIntervalMs = 100;
    static constexpr uint64_t kJsonIntervalMs = 1000;
    // Weight of the newest rate sample in the smoothed rate.
    static constexpr double kSmoothing = 0.3;

    // terminal: where the line is drawn (standard error); json: where the
    // JSON Lines go (standard output), used instead of the line when `asJson`.
    CProgressLine(ProgressMode mode, bool asJson, std::FILE* terminal = stderr, std::FILE* json = stdout);
    ~CProgressLine();
    CProgressLine(const CProgressLine&) = delete;
    CProgressLine& operator=(const CProgressLine&) = delete;

    // Starts a task of `total` units ("bytes" or "blocks").
    void Begin(const std::string& task, uint64_t total, const std::string& unit = "bytes");
    // `done` units of the task so far; draws when the interval has passed.
    void Update(uint64_t done);
    // Changes the total of the running task (learnt once it has started).
    void SetTotal(uint64_t total) { m_total = total; }
    // Ends the task: the terminal line is cleared, JSON gets a last record.
    void End();

    bool Enabled() const { return m_enabled; }
    double Rate() const { return m_rate; }  // units per second, 0 until known
    // Seconds left at the smoothed rate; negative while the rate is unknown.
    double SecondsLeft() const;
    uint32_t Draws() const { return m_draws; }

    void SetClockForTesting(Clock clock) { m_clock = std::move(clock); }
    // "1:05", "1:02:03", "--:--".
    static std::string FormatDuration(double seconds);

private:
    void Sample(uint64_t now);
    void Draw(uint64_t now, bool last);
    std::string RateText() const;

    bool m_enabled = false;
    bool m_json = false;
    std::FILE* m_terminal;
    std::FILE* m_jsonOut;
    Clock m_clock;

    bool m_active = false;
    std::string m_task;
    std::string m_unit;
    uint64_t m_total = 0;
    uint64_t m_done = 0;
    uint64_t m_startMs = 0;
    uint64_t m_lastDrawMs = 0;
    bool m_drawn = false;
    uint64_t m_sampleMs = 0;
    uint64_t m_sampleDone = 0;
    double m_rate = 0;
    uint32_t m_draws = 0;
    size_t m_lineWidth = 0;
};

}  // namespace imgmerge::host
