// Retention rules: which versions of a set a prune keeps, and the merges that
// take the others away.
//
// A version is kept when any rule keeps it; the newest version is always kept:
//   last N      the N newest versions;
//   within D    every version younger than D, measured back from the newest
//               version's time (D is digits with a unit, several in a row:
//               h hours, d days, w weeks, m months, y years, e.g. "1w3d");
//   hourly N, daily N, weekly N, monthly N, yearly N
//               the newest version of each of the N newest hours, days,
//               weeks, months or years that hold a version at all (a period
//               without a version does not use up one of the N).
// Times are the wall-clock times the versions were made at, in the local time
// of the machine that made them, as the set stores them: calendar periods are
// local hours, days, weeks (Monday to Sunday), months and years, and a
// duration is measured in that wall-clock time.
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

#include "tools/imgmerge/ImageSetView.h"

namespace imgmerge::host {

// A wall-clock time as a version records it.
struct VersionTime {
    uint32_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct VersionStamp {
    BackupKind kind = BackupKind::Full;
    VersionTime time;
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

    // Wall-clock seconds of a time (days from the civil calendar, no zone).
    static int64_t WallSeconds(const VersionTime& t);
    // The Monday-to-Sunday week a time lies in, as a running number.
    static int64_t WeekNumber(const VersionTime& t);

private:
    void KeepNewestPerPeriod(const std::vector<VersionStamp>& versions, uint32_t count, const char* rule,
                             int64_t (*period)(const VersionTime&), std::vector<VersionFate>* fates) const;
    void KeepWithin(const std::vector<VersionStamp>& versions, std::vector<VersionFate>* fates) const;

    RetentionRules m_rules;
};

}  // namespace imgmerge::host
