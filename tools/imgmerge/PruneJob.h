// imgmerge prune: the retention rules decide which versions stay, and every
// run of the others is merged into the kept version after it, one merge job
// after the other from the oldest run to the newest, all under the lock the
// command took for the set.
//
// The plan (every version kept with its rules, or merged into which version,
// and each merge's figures) is printed before the work, and is all a dry run
// does.  Interrupted, the prune stops at a merge boundary: the merge at work
// is rolled back (or had committed), the merges before it stay done, and the
// prune says how far it got; the same command again finishes the job.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/imgmerge/HostReport.h"
#include "tools/imgmerge/MergePreview.h"
#include "tools/imgmerge/PasswordSource.h"
#include "tools/imgmerge/ProgressLine.h"
#include "tools/imgmerge/RetentionPolicy.h"

namespace imgmerge::host {

struct PruneRequest {
    std::string set;
    RetentionRules rules;
    bool dryRun = false;
    bool check = true;  // each merge reads and checks the blocks it copies first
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
    std::vector<std::string> m_times;
    std::vector<VersionFate> m_fates;
    std::vector<PlannedMerge> m_merges;
    std::vector<MergeForecast> m_forecasts;
    std::vector<MergeDone> m_done;
    uint64_t m_sizeBefore = 0;
};

}  // namespace imgmerge::host
