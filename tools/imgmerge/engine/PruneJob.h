// imgmerge prune: the retention rules decide which versions stay, and every
// run of the others is merged into the kept version after it, one merge job
// after the other from the oldest run to the newest, all under the lock the
// command took for the set.
//
// The plan (one table: every version with its time, its kind and the rules
// that keep it, or "remove"; then each merge's figures) is printed before the
// work, and is all a dry run does; after the work, each surviving version's
// old number and its new one.  Calendar periods are those of the zone --tz
// names, else the machine's.  Interrupted, the prune stops at a merge boundary: the merge at work
// is rolled back (or had committed), the merges before it stay done, and the
// prune says how far it got; the same command again finishes the job.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/MergePreview.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/RetentionPolicy.h"

namespace imgmerge::host {

struct PruneRequest {
    std::string set;
    RetentionRules rules;
    bool dryRun = false;
    bool check = true;             // each merge reads and checks the blocks it copies first
    bool inPlace = false;          // each merge keeps the range's stored blocks where they lie when it can
    uint32_t compactPercent = 25;  // ... unless its files would hold more dead bytes than this share
    std::string zone;              // --tz: the zone whose calendar the periods follow; "" the machine's
};

class CPruneJob {
public:
    CPruneJob(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords)
        : m_report(report), m_progress(progress), m_passwords(passwords) {}
    CPruneJob(const CPruneJob&) = delete;
    CPruneJob& operator=(const CPruneJob&) = delete;

    // Returns the exit status.
    int Run(const PruneRequest& request);

private:
    struct MergeDone {
        double seconds = 0;
        uint64_t sizeAfter = 0;
    };

    int ReadSet();
    int AskPasswordOnce(const std::string& setName);
    int Forecast();
    void ShowPlan();
    void ShowSurvivors();
    int CarryOut();
    int Stopped(size_t merge, int status);
    nlohmann::json PlanJson() const;
    void ReportResult(bool complete);
    // The set's size on disk, and its version count.
    uint64_t SetSize(uint32_t* versions) const;

    CHostReport& m_report;
    CProgressLine& m_progress;
    CPasswordSource& m_passwords;
    PruneRequest m_request;
    std::string m_name;
    std::vector<VersionStamp> m_stamps;
    std::vector<VersionFate> m_fates;
    std::vector<PlannedMerge> m_merges;
    std::vector<MergeForecast> m_forecasts;
    std::vector<MergeDone> m_done;
    uint64_t m_sizeBefore = 0;
};

}  // namespace imgmerge::host
