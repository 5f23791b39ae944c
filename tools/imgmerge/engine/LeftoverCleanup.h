// What is done about the files a backup that never finished left: those its
// intent record (DIR/.NAME.backup) names are removed, newest first, and then
// the record; every other file that belongs to no complete version is named
// and left for the user to move away (it may hold the only copy of a newest
// version).  `imgmerge recover` does it for every set of a folder, backup,
// merge and prune for their own set before they start.  The caller holds the
// locks that keep every backup of those sets out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/LeftoverFiles.h"

namespace imgmerge::host {

class CLeftoverCleanup {
public:
    explicit CLeftoverCleanup(CHostReport& report) : m_report(report) {}
    // RC_OK, or the failure of a removal (0x107 on a read-only file system).
    Result Run(const std::string& folder);
    // One record per set that had leftovers: name, cause, files, removed.
    const nlohmann::json& Records() const { return m_records; }
    const std::string& Problem() const { return m_problem; }

    // Removes the files of `leftovers` that the set's intent record names and
    // the record (a damaged record too, once no leftover is left that it
    // could have named).  *done says what went ("" when nothing did).
    Result RemoveCutShort(const CLeftoverFiles& leftovers, const std::string& folder, const std::string& name,
                          std::string* done);
    // The same for set NAME in DIR, found by a scan of its own; *leftovers
    // holds what the scan found.
    Result ClearCutShort(const std::string& folder, const std::u16string& name, CLeftoverFiles* leftovers,
                         std::string* done);

private:
    Result CleanSet(const std::string& folder, const std::u16string& name);

    CHostReport& m_report;
    nlohmann::json m_records = nlohmann::json::array();
    std::string m_problem;
};

}  // namespace imgmerge::host
