/*
 * Turns a version's recorded date, time and UTC offset into text and into seconds since 1970. The
 * wall-clock time is kept and printed exactly as recorded, while the calculations first hold it to
 * the calendar through Sane. An offset is checked once, in the constructor, so the other methods
 * can rely on a stored one being whole minutes within the limit.
 */
#include "tools/imgmerge/engine/VersionTime.h"

#include <algorithm>
#include <cstdio>

#include "tools/imgmerge/engine/ImageSetView.h"

namespace imgmerge::host {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, uint32_t m, uint32_t d) {
    // Years are counted from March, so a leap day comes last and shifts no month. 1970-01-01
    // becomes year 1969, day 306: era 4, yoe 369, doe 135080, and 4 * 146097 + 135080 - 719468 =
    // 0.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first: January of year 0
    // gives y = -1, which belongs to era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilTime Sane(CivilTime t) {
    t.month = std::clamp(t.month, 1u, 12u);
    // Needs the month already clamped, as the limit depends on it. Month 13, day 40 becomes 31
    // December.
    t.day = std::clamp(t.day, 1u, CVersionTime::DaysInMonth(t.year, t.month));
    t.hour = std::min(t.hour, 23u);
    t.minute = std::min(t.minute, 59u);
    t.second = std::min(t.second, 59u);
    return t;
}

// 3600 passes, 3601 is no whole minute, and both ends, -64800 and 64800, still count.
bool IsZoneOffset(int32_t offset) {
    return offset % 60 == 0 && offset >= -CVersionTime::kMaxUtcOffset && offset <= CVersionTime::kMaxUtcOffset;
}

}  // namespace

CVersionTime::CVersionTime(const CivilTime& wall, std::optional<int32_t> utcOffset) : m_wall(wall) {
    if (utcOffset && IsZoneOffset(*utcOffset)) m_offset = utcOffset;
}

CVersionTime CVersionTime::Of(const VoVersionIdentity& identity, bool hasOffset, int32_t offset) {
    const CivilTime wall{identity.year, identity.month, identity.day, identity.hour, identity.minute, identity.second};
    return CVersionTime(wall, hasOffset ? std::optional<int32_t>(offset) : std::nullopt);
}

// `version` indexes Versions() unchecked, so it must be in range.
CVersionTime CVersionTime::OfVersion(const CImageSetView& view, uint32_t version) {
    const VoVersionRecord& record = view.Versions()[version];
    const ImageSetFile* file = view.FileByNumber(record.lastFileNumber);
    if (!file) file = view.FileByNumber(record.firstFileNumber);
    // The offset counts only if the file's head names this very version. A last file without an
    // offset does not lead on to the first file.
    const bool hasOffset = file && file->zone.versionNumber == version && file->hasUtcOffset;
    return Of(record.identity, hasOffset, hasOffset ? file->utcOffset : 0);
}

uint32_t CVersionTime::DaysInMonth(int64_t year, uint32_t month) {
    static const uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // A month out of range is held to 1..12 to stay inside the table.
    return month == 2 && leap ? 29 : kDays[std::clamp(month, 1u, 12u) - 1];
}

int64_t CVersionTime::CivilDays(const CivilTime& t) {
    const CivilTime s = Sane(t);
    return DaysFromCivil(s.year, s.month, s.day);
}

int64_t CVersionTime::CivilSeconds(const CivilTime& t) {
    const CivilTime s = Sane(t);
    return DaysFromCivil(s.year, s.month, s.day) * 86400 + s.hour * 3600 + s.minute * 60 + s.second;
}

// Local time is ahead of UTC by the offset, so it is subtracted: 12:00:05 at +3600 is 11:00:05
// UTC.
int64_t CVersionTime::Instant() const { return CivilSeconds(m_wall) - m_offset.value_or(0); }

std::string CVersionTime::Format(char dateTimeSeparator, const char* offsetSeparator) const {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", m_wall.year, m_wall.month, m_wall.day,
                  dateTimeSeparator, m_wall.hour, m_wall.minute, m_wall.second);
    std::string result = text;
    // OffsetJson gives null without an offset, and get<std::string> would throw on that.
    if (m_offset) result += offsetSeparator + OffsetJson().get<std::string>();
    return result;
}

std::string CVersionTime::Text() const { return Format(' ', " "); }

std::string CVersionTime::Iso() const { return Format('T', ""); }

nlohmann::json CVersionTime::OffsetJson() const {
    if (!m_offset) return nullptr;
    // The sign is split off first, because an hour part of 0 cannot carry it: -1800 gives 30
    // minutes and "-00:30".
    const int32_t minutes = (*m_offset < 0 ? -*m_offset : *m_offset) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", *m_offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text);
}

}  // namespace imgmerge::host
