// The time of a version as its set records it: the wall-clock time of the
// machine that made it (the version identity record) and, when the version
// has it, the offset from UTC that this clock had then (head item 0x200006 of
// the version's files).  With its offset the time names one instant and is
// shown with it, "2026-01-02 12:00:05 +01:00"; without, it is shown as the
// wall-clock time alone, "2026-01-02 12:00:05", and counts as UTC wherever an
// instant is needed.  The offset of the machine that reads the set is never
// attached: it says nothing about where the version was made.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "imagelib/format/VoImgFormat.h"

namespace imgmerge::host {

class CImageSetView;

// A date and time of the proleptic Gregorian calendar, of no zone.
struct CivilTime {
    uint32_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class CVersionTime {
public:
    // No zone is further from UTC than this; an offset beyond it, or one that
    // is not a whole minute, is damage and is taken as no offset.
    static constexpr int32_t kMaxUtcOffset = 18 * 3600;

    CVersionTime() = default;
    CVersionTime(const CivilTime& wall, std::optional<int32_t> utcOffset);
    // The time of a version identity record with the offset a file of the
    // version holds (`hasOffset` false: none).
    static CVersionTime Of(const VoVersionIdentity& identity, bool hasOffset, int32_t offset);
    // Version `version` of a view: its record's time, and the offset in the
    // head of its last file (or, when that file is missing, its first).
    static CVersionTime OfVersion(const CImageSetView& view, uint32_t version);

    const CivilTime& Wall() const { return m_wall; }
    const std::optional<int32_t>& UtcOffset() const { return m_offset; }
    // Seconds since 1970-01-01 00:00 UTC; the wall-clock time as UTC when
    // there is no offset.
    int64_t Instant() const;
    // "2026-01-02 12:00:05 +01:00", or "2026-01-02 12:00:05".
    std::string Text() const;
    // ISO 8601: "2026-01-02T12:00:05+01:00", or "2026-01-02T12:00:05".
    std::string Iso() const;
    // "+01:00", or null when there is no offset.
    nlohmann::json OffsetJson() const;

    // Seconds of a civil time counted as UTC.  A damaged record may hold any
    // numbers: they are held to the calendar first (month 13 is December,
    // 31 April the 30th).
    static int64_t CivilSeconds(const CivilTime& t);
    // Days since 1970-01-01 of the civil date (held to the calendar).
    static int64_t CivilDays(const CivilTime& t);
    static uint32_t DaysInMonth(int64_t year, uint32_t month);

private:
    std::string Format(char dateTimeSeparator, const char* offsetSeparator) const;

    CivilTime m_wall;
    std::optional<int32_t> m_offset;
};

}  // namespace imgmerge::host
