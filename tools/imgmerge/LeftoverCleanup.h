// What `imgmerge recover` does about the files a backup that was cut short
// left in a folder: for every set of the folder, the files that belong to no
// complete version are named; those of an interrupted backup are removed
// (the complete versions are not touched), those that are probably a
// damaged newest version stay for the user to move away.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/imgmerge/HostReport.h"

namespace imgmerge::host {

class CLeftoverCleanup {
public:
    explicit CLeftoverCleanup(CHostReport& report) : m_report(report) {}
    // RC_OK, or the failure of a removal (0x107 on a read-only file system).
    Result Run(const std::string& folder);
    // One record per set that had leftovers: name, cause, files, removed.
    const nlohmann::json& Records() const { return m_records; }
    const std::string& Problem() const { return m_problem; }

private:
    Result CleanSet(const std::string& folder, const std::u16string& name);

    CHostReport& m_report;
    nlohmann::json m_records = nlohmann::json::array();
    std::string m_problem;
};

}  // namespace imgmerge::host
