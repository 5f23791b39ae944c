// imgmerge list: the versions of an image set (number, kind, time, files,
// data size, block size, compression, volumes and their sizes) and the
// files that belong to no complete version.
#pragma once

#include <string>

#include "components/Steward/ImageSetScan.h"
#include "tools/imgmerge/HostReport.h"
#include "tools/imgmerge/PasswordSource.h"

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

// "2026-01-02 12:00:05 +01:00" of a version identity record's first 8
// bytes (a local time, shown with the offset from UTC it had here).
std::string FormatVersionTime(const void* identity);
// The same in ISO 8601: "2026-01-02T12:00:05+01:00".
std::string FormatVersionTimeIso(const void* identity);

}  // namespace imgmerge::host
