// The plan of a merge as its user sees it before anything changes: the
// versions merged and what they become, the later versions rebased and their
// new numbers, the bytes the merge copies and writes, the free space it needs
// and how much smaller the set will be.  `imgmerge merge --dry-run` shows it,
// and `imgmerge prune` shows one for each of its merges.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/MergeJob.h"

namespace imgmerge::host {

struct MergeForecast {
    uint32_t begin = 0, end = 0;
    BackupKind kind = BackupKind::Full;
    uint32_t versionsBefore = 0;
    uint64_t copyBytes = 0;   // blocks copied into the new version, as stored
    uint64_t writeBytes = 0;  // the new version, the rewritten later indexes and their journal
    uint64_t needBytes = 0;   // free space the merge asks for, with its margin
    uint64_t freeBytes = 0;   // free space in the folder now
    uint64_t freedBytes = 0;  // how much smaller the set is afterwards
    bool inPlace = false;     // the range's stored blocks stay where they lie
    bool compacts = false;    // in place was asked, but the dead share passes the threshold
    uint32_t compactPercent = 0;
    std::vector<MergeFileShare> files;  // the range's files: data, live and dead bytes
    uint32_t VersionsAfter() const { return versionsBefore - (end - begin); }
};

class CMergePreview {
public:
    CMergePreview() = delete;

    // The forecast of a job whose PlanOnly succeeded.
    static MergeForecast Of(const CMergeJob& job, uint32_t begin, uint32_t end);
    // "versions 1 to 2 become version 1 (incremental)", the later versions, the bytes.
    static std::vector<std::string> Lines(const MergeForecast& f);
    static nlohmann::json Json(const MergeForecast& f);

    // imgmerge merge --dry-run: the checks and the plan; returns the exit status.
    static int DryRun(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords,
                      const MergeRequest& request);
};

}  // namespace imgmerge::host
