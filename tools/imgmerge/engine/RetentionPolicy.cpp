/*
 * Decides which versions of a set a prune keeps and turns that decision into an ordered list of
 * merges. Decide marks kept versions in one vector of fates indexed by version number; rules only
 * add marks, so their order affects just the order of the rule names. The newest and last rules go
 * by version number, while the others walk one list sorted from the latest instant back. A final
 * pass points unkept versions at the next kept one, and Merges needs those fates together with the
 * same versions vector. Spans are also parsed from text here, and spans and rules turned back into
 * it.
 */
#include "tools/imgmerge/engine/RetentionPolicy.h"

#include <algorithm>
#include <unordered_set>

#include "tools/imgmerge/engine/TimeZone.h"

namespace imgmerge::host {

namespace {

constexpr uint32_t kMaxSpanValue = 100000;  // more than any set lives, small enough for every sum below

// A version kept by several rules collects one name per rule, in the order the rules run.
void Keep(std::vector<VersionFate>* fates, uint32_t version, const char* rule) {
    VersionFate& fate = (*fates)[version];
    fate.kept = true;
    fate.rules.emplace_back(rule);
}

}  // namespace

bool RetentionSpan::Parse(const std::string& text, RetentionSpan* span) {
    RetentionSpan parsed;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        uint64_t value = 0;
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            // Tested after every digit, so a long row of digits is refused before the 64-bit value
            // could overflow.
            if (value > kMaxSpanValue) return false;
            ++i;
        }
        // Refuses a unit without a number ("d") and a number without a unit ("36").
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
        // A repeated unit adds up ("1d2d" is 3 days), so the sum needs the limit too; it is formed
        // in 64 bits and cannot wrap before the test.
        if (*field + value > kMaxSpanValue) return false;
        *field += static_cast<uint32_t>(value);
        any = any || value > 0;
        ++i;
    }
    // Also catches empty text. The caller's span is written only on success.
    if (!any) return false;
    *span = parsed;
    return true;
}

// Units come out in fixed order with zero ones left out, so a span parsed from "3d1w" reads
// "1w3d".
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
        // Tests whether the rule is set, not its number: a rule of 0 is still printed.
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

int64_t CRetentionPolicy::WeekNumber(const CivilTime& t) {
    // 1970-01-01 was a Thursday: day -3 is the Monday its week starts on.
    const int64_t day = CVersionTime::CivilDays(t) + 3;
    // Division rounds down, not toward zero, so days before that Monday get weeks of their own:
    // day -1 gives -7 / 7 = -1, and so does day -7, while day -8 gives -2.
    return day >= 0 ? day / 7 : (day - 6) / 7;
}

int64_t CRetentionPolicy::HourPeriod(const Moment& m) {
    // The local hours are the instant's hours shifted by the part of an hour
    // the zone's offset has (half an hour in India): an hour that the clock
    // shows twice when summer time ends is two hours, not one.
    const int64_t shift = (m.offset % 3600 + 3600) % 3600;
    const int64_t seconds = m.instant + shift;
    return seconds >= 0 ? seconds / 3600 : (seconds - 3599) / 3600;
}
int64_t CRetentionPolicy::DayPeriod(const Moment& m) { return CVersionTime::CivilDays(m.local); }
int64_t CRetentionPolicy::WeekPeriod(const Moment& m) { return WeekNumber(m.local); }
// Numbers months without a gap across years: December 2023 is 24287, January 2024 is 24288.
int64_t CRetentionPolicy::MonthPeriod(const Moment& m) { return int64_t{m.local.year} * 12 + m.local.month - 1; }
int64_t CRetentionPolicy::YearPeriod(const Moment& m) { return m.local.year; }

std::vector<CRetentionPolicy::Moment> CRetentionPolicy::LatestFirst(const std::vector<VersionStamp>& versions) {
    std::vector<Moment> moments;
    moments.reserve(versions.size());
    for (uint32_t v = 0; v < versions.size(); ++v) {
        Moment m;
        m.version = v;
        m.instant = versions[v].time.Instant();
        m.local = CTimeZone::LocalAt(m.instant, &m.offset);
        moments.push_back(m);
    }
    // Version numbers break ties between equal instants, so the order is fully determined although
    // std::sort is not stable.
    std::sort(moments.begin(), moments.end(), [](const Moment& a, const Moment& b) {
        return a.instant != b.instant ? a.instant > b.instant : a.version > b.version;
    });
    return moments;
}

void CRetentionPolicy::KeepNewestPerPeriod(const std::vector<Moment>& latestFirst, uint32_t count, const char* rule,
                                           PeriodOf period, std::vector<VersionFate>* fates) const {
    // The first version met in a period is its newest; a period met again
    // (a clock set back) is one already counted.
    std::unordered_set<int64_t> seen;
    for (const Moment& m : latestFirst) {
        // Tested before the insert, so a count of 0 keeps nothing.
        if (seen.size() >= count) break;
        if (seen.insert(period(m)).second) Keep(fates, m.version, rule);
    }
}

void CRetentionPolicy::KeepWithin(const std::vector<Moment>& latestFirst, std::vector<VersionFate>* fates) const {
    const RetentionSpan& span = *m_rules.within;
    // Years and months go back on the local calendar (31 March less a month
    // is the last of February); weeks, days and hours as so many hours.
    CivilTime limit = latestFirst.front().local;
    int64_t months = int64_t{limit.year} * 12 + (limit.month - 1) - span.years * 12 - span.months;
    // A span reaching back before year 0 stops at its January; a negative count would wrap in the
    // unsigned casts below.
    if (months < 0) months = 0;
    limit.year = static_cast<uint32_t>(months / 12);
    limit.month = static_cast<uint32_t>(months % 12) + 1;
    // For 31 March 2024 less one month, months is 24289, which gives year 2024, month 2, and the
    // day drops from 31 to 29.
    limit.day = std::min(limit.day, CVersionTime::DaysInMonth(limit.year, limit.month));
    const int64_t cutoff =
        CTimeZone::InstantOf(limit) - (int64_t{span.weeks} * 7 + span.days) * 86400 - int64_t{span.hours} * 3600;
    // The comparison is strict: a version exactly as old as the span is not kept by this rule.
    for (const Moment& m : latestFirst)
        if (m.instant > cutoff) Keep(fates, m.version, "within");
}

std::vector<VersionFate> CRetentionPolicy::Decide(const std::vector<VersionStamp>& versions) const {
    std::vector<VersionFate> fates(versions.size());
    if (versions.empty()) return fates;
    const auto newest = static_cast<uint32_t>(versions.size() - 1);
    Keep(&fates, newest, "newest");
    if (m_rules.last) {
        // Capped at the number of versions so that the start below cannot wrap under 0; with n = 0
        // the loop does not run.
        const uint32_t n = std::min<uint32_t>(*m_rules.last, newest + 1);
        for (uint32_t v = newest + 1 - n; v <= newest; ++v) Keep(&fates, v, "last");
    }
    const std::vector<Moment> latestFirst = LatestFirst(versions);
    if (m_rules.within) KeepWithin(latestFirst, &fates);
    if (m_rules.hourly) KeepNewestPerPeriod(latestFirst, *m_rules.hourly, "hourly", &HourPeriod, &fates);
    if (m_rules.daily) KeepNewestPerPeriod(latestFirst, *m_rules.daily, "daily", &DayPeriod, &fates);
    if (m_rules.weekly) KeepNewestPerPeriod(latestFirst, *m_rules.weekly, "weekly", &WeekPeriod, &fates);
    if (m_rules.monthly) KeepNewestPerPeriod(latestFirst, *m_rules.monthly, "monthly", &MonthPeriod, &fates);
    if (m_rules.yearly) KeepNewestPerPeriod(latestFirst, *m_rules.yearly, "yearly", &YearPeriod, &fates);

    // A version no rule keeps goes into the next kept one; the newest is kept,
    // so there always is one.
    uint32_t finalNumber = 0;
    for (uint32_t v = 0; v <= newest; ++v) {
        if (!fates[v].kept) continue;
        // Walks back to the previous kept version. With 0 to 4 and only 2 and 4 kept, 0 and 1 go
        // into 2 (final number 0) and 3 into 4 (final number 1).
        for (uint32_t u = v; u-- > 0 && !fates[u].kept;) {
            fates[u].into = v;
            fates[u].finalNumber = finalNumber;
        }
        fates[v].into = v;
        fates[v].finalNumber = finalNumber++;
    }
    return fates;
}

BackupKind CRetentionPolicy::StrongestKind(const std::vector<VersionStamp>& versions, uint32_t first, uint32_t last) {
    bool differential = false;
    for (uint32_t v = first; v <= last; ++v) {
        if (versions[v].kind == BackupKind::Full) return BackupKind::Full;
        differential = differential || versions[v].kind == BackupKind::Differential;
    }
    return differential ? BackupKind::Differential : BackupKind::Incremental;
}

// With five versions and 2 and 4 kept, the first merge is 0..2 of 5 versions; it removes 2, so the
// second, 3..4 before the prune, runs as 1..2 of 3.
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
        m.begin = m.first - removed;
        m.end = m.kept - removed;
        // The range includes the kept version, so its own kind counts too.
        m.kind = StrongestKind(versions, m.first, m.kept);
        m.versionsBefore = count;
        merges.push_back(m);
        removed += m.kept - m.first;
        count -= m.kept - m.first;
        // Skips the rest of the run, whose unkept versions would otherwise start merges of their
        // own.
        v = m.kept;
    }
    return merges;
}

}  // namespace imgmerge::host
