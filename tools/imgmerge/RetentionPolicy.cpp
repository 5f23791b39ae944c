/*
 * Decides which versions of an image set its retention rules keep, and plans the merges that
 * remove the rest. Decide turns the version stamps into one fate per version: the rules add up,
 * and a version that none of them keeps is assigned to the next newer kept one. Merges then turns
 * those fates into ranges to be merged in ascending order, numbered as the set stands when each
 * merge begins. Versions are indexed from oldest to newest, and both steps must be given the same
 * list. Time comparisons use the recorded calendar fields, with no time zone applied.
 */
#include "tools/imgmerge/RetentionPolicy.h"

#include <algorithm>

namespace imgmerge::host {

namespace {

constexpr uint32_t kMaxSpanValue = 100000;  // more than any set lives, small enough for every sum below

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, uint32_t m, uint32_t d) {
    // Years are counted from March, so that a leap day is the last day of its year and shifts no
    // month after it.
    y -= m <= 2;
    // Rounds down for a negative year too: January of year 0 becomes year -1 here and belongs to
    // era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

uint32_t DaysInMonth(int64_t y, uint32_t m) {
    static const uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// A damaged record may hold any numbers: hold them to the calendar.
VersionTime Sane(VersionTime t) {
    t.month = std::clamp(t.month, 1u, 12u);
    // Needs the month already clamped, since DaysInMonth uses it as an array index.
    t.day = std::clamp(t.day, 1u, DaysInMonth(t.year, t.month));
    t.hour = std::min(t.hour, 23u);
    t.minute = std::min(t.minute, 59u);
    t.second = std::min(t.second, 59u);
    return t;
}

int64_t HourPeriod(const VersionTime& t) {
    const VersionTime s = Sane(t);
    return DaysFromCivil(s.year, s.month, s.day) * 24 + s.hour;
}
int64_t DayPeriod(const VersionTime& t) {
    const VersionTime s = Sane(t);
    return DaysFromCivil(s.year, s.month, s.day);
}
// Zero-based months make neighbours differ by one across a year end: December 2023 is 24287,
// January 2024 is 24288.
int64_t MonthPeriod(const VersionTime& t) { return int64_t{t.year} * 12 + Sane(t).month - 1; }
int64_t YearPeriod(const VersionTime& t) { return t.year; }

// A version may be kept by several rules; each adds its name, and none takes a keep back.
void Keep(std::vector<VersionFate>* fates, uint32_t version, const char* rule) {
    VersionFate& fate = (*fates)[version];
    fate.kept = true;
    fate.rules.emplace_back(rule);
}

}  // namespace

// Reads number and unit pairs such as "1y6m", in any order; a repeated unit adds up, so "2d3d" is
// five days. On failure *span is left untouched.
bool RetentionSpan::Parse(const std::string& text, RetentionSpan* span) {
    RetentionSpan parsed;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        uint64_t value = 0;
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            // Checked at each digit, so a long number is refused before it can overflow.
            if (value > kMaxSpanValue) return false;
            ++i;
        }
        if (i == start || i == text.size()) return false;
        uint32_t* field = nullptr;
        switch (text[i]) {
        case 'y': field = &parsed.years; break;
        case 'm': field = &parsed.months; break;
        case 'w': field = &parsed.weeks; break;
        case 'd': field = &parsed.days; break;
        case 'h': field = &parsed.hours; break;
        default: return false;
        }
        if (*field + value > kMaxSpanValue) return false;
        *field += static_cast<uint32_t>(value);
        any = any || value > 0;
        ++i;
    }
    // Refuses empty text and spans of zero length such as "0d".
    if (!any) return false;
    *span = parsed;
    return true;
}

std::string RetentionSpan::Text() const {
    std::string text;
    const auto add = [&](uint32_t value, char unit) {
        if (value) text += std::to_string(value) + unit;
    };
    add(years, 'y');
    add(months, 'm');
    add(weeks, 'w');
    add(days, 'd');
    add(hours, 'h');
    return text;
}

std::string RetentionRules::Text() const {
    std::string text;
    const auto add = [&](const char* name, const std::optional<uint32_t>& n) {
        // A rule set to 0 is still printed; only an absent one is left out.
        if (n) text += (text.empty() ? "--keep-" : " --keep-") + std::string(name) + " " + std::to_string(*n);
    };
    add("last", last);
    if (within) text += (text.empty() ? "--keep-within " : " --keep-within ") + within->Text();
    add("hourly", hourly);
    add("daily", daily);
    add("weekly", weekly);
    add("monthly", monthly);
    add("yearly", yearly);
    return text;
}

int64_t CRetentionPolicy::WallSeconds(const VersionTime& t) {
    const VersionTime s = Sane(t);
    return DaysFromCivil(s.year, s.month, s.day) * 86400 + s.hour * 3600 + s.minute * 60 + s.second;
}

int64_t CRetentionPolicy::WeekNumber(const VersionTime& t) {
    // 1970-01-01 was a Thursday: day -3 is the Monday its week starts on.
    const int64_t day = DayPeriod(t) + 3;
    // Division rounded down, for days before that Monday: Sunday 1969-12-28 is day -4, gives -1
    // here and so week -1, not 0.
    return day >= 0 ? day / 7 : (day - 6) / 7;
}

// Walks from newest to oldest and keeps the first version met in each period. Only periods that
// hold versions count: with a count of 2 and versions on Monday, Monday and Wednesday, the daily
// rule keeps Wednesday's and the later Monday's.
void CRetentionPolicy::KeepNewestPerPeriod(const std::vector<VersionStamp>& versions, uint32_t count,
                                           const char* rule, int64_t (*period)(const VersionTime&),
                                           std::vector<VersionFate>* fates) const {
    uint32_t periods = 0;
    std::optional<int64_t> previous;
    for (size_t v = versions.size(); v-- > 0 && periods < count;) {
        const int64_t p = period(versions[v].time);
        // Compares with the last counted period only, so equal periods must lie next to each other
        // in the list.
        if (previous && *previous == p) continue;
        previous = p;
        ++periods;
        Keep(fates, static_cast<uint32_t>(v), rule);
    }
}

// The span is measured back from the newest version, not from the current time. The list must not
// be empty and the rule must be set; Decide sees to both.
void CRetentionPolicy::KeepWithin(const std::vector<VersionStamp>& versions, std::vector<VersionFate>* fates) const {
    const RetentionSpan& span = *m_rules.within;
    // Years and months go back on the calendar (31 March less a month is the
    // last of February); weeks, days and hours as so many hours.
    VersionTime limit = Sane(versions.back().time);
    int64_t months = int64_t{limit.year} * 12 + (limit.month - 1) - span.years * 12 - span.months;
    // The year is unsigned, so a span reaching further back stops at January of year 0.
    if (months < 0) months = 0;
    limit.year = static_cast<uint32_t>(months / 12);
    limit.month = static_cast<uint32_t>(months % 12) + 1;
    limit.day = std::min(limit.day, DaysInMonth(limit.year, limit.month));
    const int64_t cutoff = WallSeconds(limit) - (int64_t{span.weeks} * 7 + span.days) * 86400 - int64_t{span.hours} * 3600;
    // Strictly later: with "1d", a version exactly 24 hours older than the newest is not kept by
    // this rule.
    for (size_t v = 0; v < versions.size(); ++v)
        if (WallSeconds(versions[v].time) > cutoff) Keep(fates, static_cast<uint32_t>(v), "within");
}

std::vector<VersionFate> CRetentionPolicy::Decide(const std::vector<VersionStamp>& versions) const {
    std::vector<VersionFate> fates(versions.size());
    if (versions.empty()) return fates;
    const auto newest = static_cast<uint32_t>(versions.size() - 1);
    Keep(&fates, newest, "newest");
    if (m_rules.last) {
        // Capped at the number of versions, so that the start below cannot wrap; with 0 the loop
        // does not run.
        const uint32_t n = std::min<uint32_t>(*m_rules.last, newest + 1);
        for (uint32_t v = newest + 1 - n; v <= newest; ++v) Keep(&fates, v, "last");
    }
    if (m_rules.within) KeepWithin(versions, &fates);
    if (m_rules.hourly) KeepNewestPerPeriod(versions, *m_rules.hourly, "hourly", &HourPeriod, &fates);
    if (m_rules.daily) KeepNewestPerPeriod(versions, *m_rules.daily, "daily", &DayPeriod, &fates);
    if (m_rules.weekly) KeepNewestPerPeriod(versions, *m_rules.weekly, "weekly", &WeekNumber, &fates);
    if (m_rules.monthly) KeepNewestPerPeriod(versions, *m_rules.monthly, "monthly", &MonthPeriod, &fates);
    if (m_rules.yearly) KeepNewestPerPeriod(versions, *m_rules.yearly, "yearly", &YearPeriod, &fates);

    // A version no rule keeps goes into the next kept one; the newest is kept,
    // so there always is one.
    uint32_t finalNumber = 0;
    // With 0, 3 and 4 kept out of five versions, 1 and 2 go into 3 and share its final number 1,
    // while 4 becomes 2.
    for (uint32_t v = 0; v <= newest; ++v) {
        if (!fates[v].kept) continue;
        for (uint32_t u = v; u-- > 0 && !fates[u].kept;) {
            fates[u].into = v;
            fates[u].finalNumber = finalNumber;
        }
        fates[v].into = v;
        fates[v].finalNumber = finalNumber++;
    }
    return fates;
}

// Both ends are included. One full backup makes the result full; otherwise one differential makes
// it differential.
BackupKind CRetentionPolicy::StrongestKind(const std::vector<VersionStamp>& versions, uint32_t first, uint32_t last) {
    bool differential = false;
    for (uint32_t v = first; v <= last; ++v) {
        if (versions[v].kind == BackupKind::Full) return BackupKind::Full;
        differential = differential || versions[v].kind == BackupKind::Differential;
    }
    return differential ? BackupKind::Differential : BackupKind::Incremental;
}

std::vector<PlannedMerge> CRetentionPolicy::Merges(const std::vector<VersionStamp>& versions,
                                                   const std::vector<VersionFate>& fates) {
    std::vector<PlannedMerge> merges;
    auto count = static_cast<uint32_t>(versions.size());
    uint32_t removed = 0;  // versions the merges before this one took away
    for (uint32_t v = 0; v < fates.size(); ++v) {
        if (fates[v].kept) continue;
        PlannedMerge m;
        m.first = v;
        m.kept = fates[v].into;
        // Shifted by what earlier merges removed. With 2 and 5 kept out of six, the first merge
        // covers 0 to 2; the second, 3 to 5, is then numbered 1 to 3 in a set of four.
        m.begin = m.first - removed;
        m.end = m.kept - removed;
        m.kind = StrongestKind(versions, m.first, m.kept);
        m.versionsBefore = count;
        merges.push_back(m);
        removed += m.kept - m.first;
        count -= m.kept - m.first;
        // The kept version ends this range, so the loop resumes after it.
        v = m.kept;
    }
    return merges;
}

}  // namespace imgmerge::host
