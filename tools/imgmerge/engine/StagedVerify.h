// CStagedVerify: a verify that decodes only part of the set's stored blocks
// (--read-data-subset P%, --max-duration T) and starts where the run before
// it stopped, so that successive runs go round the whole data stream.
//
// Where the next run starts is kept beside the set in DIR/.NAME.verify:
//   "IMGVRFY1", set identifier (16 bytes), u64 stream position,
//   u32 CRC-32 of the bytes before it, u32 0            (40 bytes)
// A file that is not exactly that, names another set, or is no plain file of
// its own (a link is never followed) is ignored: the run starts at the
// beginning of the stream and the file is made anew.  It is written under a
// temporary name (new, mode 0600) and renamed over the old one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace imgmerge::host {

class CStagedVerify {
public:
    using Clock = std::chrono::steady_clock;
    enum class StateFound { None, Resumed, Ignored };

    // "34%", "34", "2.5%": more than 0, at most 100.  False for anything else.
    static bool ParsePercent(const std::string& text, double* percent);
    // "90s", "30m", "2h", "1d", "1h30m", "0s".  False for anything else.
    static bool ParseDuration(const std::string& text, std::chrono::seconds* duration);

    void SetPercent(double percent) {
        m_percent = percent;
        m_staged = true;
    }
    void SetDuration(std::chrono::seconds duration) {
        m_duration = duration;
        m_staged = true;
    }
    // Either option given (even a share of 100%, which still keeps the state).
    bool Staged() const { return m_staged; }
    // Blocks a run may decode of `blocks` in all (all of them without a subset).
    uint64_t BlocksToDecode(uint64_t blocks) const;
    // The deadline of a run that begins now (none without --max-duration).
    std::optional<Clock::time_point> Deadline() const;

    // DIR/.NAME.verify.
    static std::string StatePath(const std::string& folder, const std::string& name);
    // Reads the state of the set `setId` names: the position to start at (0
    // when there is no usable state).
    StateFound Load(const std::string& path, const uint8_t setId[16], uint64_t* position) const;
    // Keeps `position` as the next run's start; false with errno when it cannot.
    bool Save(const std::string& path, const uint8_t setId[16], uint64_t position) const;

private:
    bool m_staged = false;
    double m_percent = 100.0;
    std::optional<std::chrono::seconds> m_duration;
};

}  // namespace imgmerge::host
