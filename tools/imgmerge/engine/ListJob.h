// imgmerge list: the versions of an image set (number, kind, time, files,
// data size, block size, compression, volumes and their sizes) and the
// files that belong to no complete version.  Each time is shown with the
// offset from UTC its version recorded, or as the bare wall-clock time of a
// version that recorded none (CVersionTime).
#pragma once

#include <string>

#include "imagelib/image/ImageSetScan.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/PasswordSource.h"

namespace imgmerge::host {

class CListJob {
public:
    CListJob(CHostReport& report, CPasswordSource& passwords) : m_report(report), m_passwords(passwords) {}
    // Returns the exit status.  The volumes of a password-protected set are
    // shown only when the password is at hand (a file, the environment or a
    // terminal to ask on).
    int Run(const std::string& set);

private:
    // A set whose first backup runs: said so (true), instead of "no set".
    bool FirstBackupInProgress(const CImageSetScan& scan);

    CHostReport& m_report;
    CPasswordSource& m_passwords;
};

}  // namespace imgmerge::host
