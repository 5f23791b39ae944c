// Retention rules: which versions of a set a prune keeps, and the merges that
// take the others away.
//
// A version is kept when any rule keeps it; the newest version (the set's
// last) is always kept:
//   last N      the N newest versions (the set's last N);
//   within D    every version younger than D, measured back from the latest
//               version time (D is digits with a unit, several in a row:
//               h hours, d days, w weeks, m months, y years, e.g. "1w3d");
//   hourly N, daily N, weekly N, monthly N, yearly N
//               the newest version of each of the N newest hours, days,
//               weeks, months or years that hold a version at all (a period
//               without a version does not use up one of the N).
// Times are instants: each version's wall-clock time less the UTC offset it
// records (a version without one counts as UTC).  Calendar periods are those
// of the process's time zone (CTimeZone): local hours, days, weeks (Monday to
// Sunday), months and years.  Every rule looks at the whole history at once,
// from the latest instant back: a period is counted once, and its newest
// version is the one with the latest instant in it (of equal instants the
// later version), so a clock set back between two backups neither counts a
// period twice nor keeps an older version of it.  A duration goes back on
// the local calendar for years and months (31 March less a month is the last
// of February) and by so many hours for weeks, days and hours.
//
// Every run of versions that no rule keeps is merged into the kept version
// after it, so that every kept version restores as before.  A merge becomes
// the strongest kind in its range: full when the range holds a full backup,
// else differential when it holds one, else incremental.  The merges run from
// the oldest to the newest; each one renumbers the versions after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/VersionTime.h"

namespace imgmerge::host {

struct VersionStamp {
    BackupKind kind = BackupKind::Full;
    CVersionTime time;
};

// A duration of --keep-within.
struct RetentionSpan {
    uint32_t years = 0, months = 0, weeks = 0, days = 0, hours = 0;
    // "1w3d", "36h", "2y": false for anything else and for a span of 0.
    static bool Parse(const std::string& text, RetentionSpan* span);
    std::string Text() const;
};

struct RetentionRules {
    std::optional<uint32_t> last, hourly, daily, weekly, monthly, yearly;
    std::optional<RetentionSpan> within;
    bool Any() const { return last || hourly || daily || weekly || monthly || yearly || within; }
    // "--keep-last 3 --keep-daily 7", as the command line said it.
    std::string Text() const;
};

// What becomes of one version (numbers as the set has them before the prune).
struct VersionFate {
    bool kept = false;
    std::vector<std::string> rules;  // kept: "newest", "last", "within", "hourly", ...
    uint32_t into = 0;               // kept: itself; else the kept version it is merged into
    uint32_t finalNumber = 0;        // the number of `into` once the prune is done
};

// One merge of a prune.  `first`..`kept` are the versions' numbers before the
// prune; `begin`..`end` the numbers they have when this merge runs, after the
// merges before it.
struct PlannedMerge {
    uint32_t first = 0, kept = 0;
    uint32_t begin = 0, end = 0;
    BackupKind kind = BackupKind::Full;
    uint32_t versionsBefore = 0;  // the set's version count when it runs
    // The later versions it rebases: end+1..versionsBefore-1, which become
    // begin+1..versionsAfter-1.
    uint32_t VersionsAfter() const { return versionsBefore - (end - begin); }
};

class CRetentionPolicy {
public:
    explicit CRetentionPolicy(RetentionRules rules) : m_rules(std::move(rules)) {}

    // The fate of every version, oldest first.
    std::vector<VersionFate> Decide(const std::vector<VersionStamp>& versions) const;
    // The merges that carry the fates out, in the order they run.
    static std::vector<PlannedMerge> Merges(const std::vector<VersionStamp>& versions,
                                            const std::vector<VersionFate>& fates);
    // The kind versions first..last become: the strongest among them.
    static BackupKind StrongestKind(const std::vector<VersionStamp>& versions, uint32_t first, uint32_t last);

    // The Monday-to-Sunday week a date lies in, as a running number.
    static int64_t WeekNumber(const CivilTime& t);

private:
    // A version's instant and its local time in the process's zone.
    struct Moment {
        uint32_t version = 0;
        int64_t instant = 0;
        int32_t offset = 0;  // of the local time from UTC
        CivilTime local;
    };
    using PeriodOf = int64_t (*)(const Moment&);

    static int64_t HourPeriod(const Moment& m);
    static int64_t DayPeriod(const Moment& m);
    static int64_t WeekPeriod(const Moment& m);
    static int64_t MonthPeriod(const Moment& m);
    static int64_t YearPeriod(const Moment& m);
    // Every version, the latest instant first.
    static std::vector<Moment> LatestFirst(const std::vector<VersionStamp>& versions);
    void KeepNewestPerPeriod(const std::vector<Moment>& latestFirst, uint32_t count, const char* rule, PeriodOf period,
                             std::vector<VersionFate>* fates) const;
    void KeepWithin(const std::vector<Moment>& latestFirst, std::vector<VersionFate>* fates) const;

    RetentionRules m_rules;
};

}  // namespace imgmerge::host
