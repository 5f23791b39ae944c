// imgmerge recover: rolls an interrupted merge of the image set in a folder
// back, through libImgMerge.so's merger as every host does (dlopen,
// VOCreateObject, IVoImgMerger::Recovery), and removes what a finished merge
// left; it reports the files it moved back, restored and deleted.  It holds
// the folder's lock and those of all its sets while it works.
#pragma once

#include <string>

#include "tools/imgmerge/engine/HostReport.h"

namespace imgmerge::host {

class CRecoverJob {
public:
    CRecoverJob(CHostReport& report, bool wait = false) : m_report(report), m_wait(wait) {}
    // Returns the exit status.  A stop asked for while the roll-back runs is
    // honoured after it (the roll-back is short and restartable): exit 130.
    int Run(const std::string& folder);

    // Where libImgMerge.so is looked for: ../lib beside this program's
    // folder, then this program's folder, then the dynamic loader's search.
    static std::string LibraryPath();

private:
    CHostReport& m_report;
    bool m_wait;
};

}  // namespace imgmerge::host
