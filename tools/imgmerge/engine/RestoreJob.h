// imgmerge restore: one volume as of one version, sector by sector, into a
// file (written sparsely where the volume is zero) or onto a block device.
//
// A new or replaced file is written under a temporary name beside it and
// renamed at the end, so that an interrupted or failed restore leaves no
// file under the output's name (an existing one stays as it was).  A block
// device is written in place, zeros included.  The sectors are decoded by
// the workers of CRestoreStages and written in order.
#pragma once

#include <cstdint>
#include <string>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"

namespace imgmerge::host {

struct RestoreRequest {
    std::string set;
    uint32_t version = 0;
    uint32_t volume = 0;
    std::string output;
    bool force = false;    // replace an existing file, write over a device
    uint32_t threads = 0;  // workers that decode; 0: one per core
};

class CRestoreJob {
public:
    CRestoreJob(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords)
        : m_report(report), m_progress(progress), m_passwords(passwords) {}
    int Run(const RestoreRequest& request);

private:
    CHostReport& m_report;
    CProgressLine& m_progress;
    CPasswordSource& m_passwords;
};

}  // namespace imgmerge::host
