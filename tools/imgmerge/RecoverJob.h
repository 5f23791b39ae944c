// imgmerge recover: rolls an interrupted merge of the image set in a folder
// back, through libImgMerge.so's merger as every host does (dlopen,
// VOCreateObject, IVoImgMerger::Recovery).
#pragma once

#include <string>

#include "tools/imgmerge/HostReport.h"

namespace imgmerge::host {

class CRecoverJob {
public:
    explicit CRecoverJob(CHostReport& report) : m_report(report) {}
    // Returns the exit status.  A stop asked for while the roll-back runs is
    // honoured after it (the roll-back is short and restartable): exit 130.
    int Run(const std::string& folder);

    // Where libImgMerge.so is looked for: ../lib beside this program's
    // folder, then this program's folder, then the dynamic loader's search.
    static std::string LibraryPath();

private:
    CHostReport& m_report;
};

}  // namespace imgmerge::host
