/*
 * Shows one image set twice over, as text lines for a reader and as one JSON result. CListJob::Run
 * opens the set and first collects each version's volume count, the one step that needs the set's
 * data opened and so may need a password. A stop or a wrong password ends the command there; other
 * failures in that step leave counts unknown and the listing goes on. The table, the warnings and
 * the JSON follow, built from the same view and scan, with FormatVersionTime supplying the time
 * that both forms show.
 */
#include "tools/imgmerge/ListJob.h"

#include <cstring>
#include <vector>

#include "frame/Trace.h"
#include "platform/Platform.h"
#include "tools/imgmerge/ExitStatus.h"
#include "tools/imgmerge/ImageSetView.h"
#include "tools/imgmerge/SizeText.h"

namespace imgmerge::host {

// Copies the 8 bytes into a zeroed local record, so the caller's pointer needs no particular
// alignment. Year 2026, month 1, day 2 and 12:00:05 come out as "2026-01-02 12:00:05", the widths
// padding with zeros.
std::string FormatVersionTime(const void* identity) {
    VoVersionIdentity t{};
    std::memcpy(&t, identity, 8);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

int CListJob::Run(const std::string& set) {
    CImageSetView view;
    Result nRet = view.Open(set);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        return m_report.Fail(nRet, ResultCode(nRet) == RC_FILE_NOT_FOUND ? "no image set " + set + " was found"
                                                                         : "cannot read the image set " + set);
    }
    const CImageSetScan& scan = view.Scan();
    const auto& versions = view.Versions();

    // Volumes come from each version's data entry, which needs the password.
    std::vector<int64_t> volumes(versions.size(), -1);
    std::u16string password;
    bool dataOpen = false;
    if (view.IsProtected()) {
        nRet = m_passwords.Get("Password of the image set " + plat::Utf16ToUtf8(scan.Name()), false, &password);
        if (ResultCode(nRet) == RC_STOPPED) return m_report.Fail(nRet, "stopped while waiting for the password");
        // Not fatal: nRet stays failed, so the block that opens the data is skipped and every
        // volume count stays unknown.
        if (Failed(nRet)) m_report.Note("(the volumes of a password-protected set are shown with its password: " +
                                        m_passwords.Problem() + ")");
    } else {
        nRet = RC_OK;
    }
    if (Succeeded(nRet)) {
        nRet = view.OpenData(password, false);
        // Wiped before the result is looked at, so that the early return for a wrong password does
        // not leave the text in memory.
        CPasswordSource::Wipe(&password);
        if (ResultCode(nRet) == RC_PASSWORD_MISMATCH) return m_report.Fail(nRet, "the password is not the set's");
        dataOpen = Succeeded(nRet);
        if (!dataOpen) m_report.Warning("the versions' volumes cannot be read (" + CHostReport::CodeText(nRet) +
                                        "); run imgmerge verify");
    }
    // A version that cannot be shown or counted keeps its -1 and does not stop the others; -1
    // later becomes "?" in the table and null in the JSON, which keeps it apart from a real count
    // of 0.
    for (uint32_t v = 0; dataOpen && v < versions.size(); ++v) {
        uint32_t count = 0;
        if (Succeeded(view.ShowVersion(v)) && Succeeded(view.VolumeCount(&count))) volumes[v] = count;
    }
    view.CloseData();

    uint64_t onDisk = 0;
    for (const ImageSetFile& f : scan.Files()) onDisk += f.fileSize;
    char line[512];
    // snprintf cuts the line at 511 characters when the folder's path is very long; the JSON
    // result carries the whole path.
    std::snprintf(line, sizeof line, "image set %s in %s: %zu version(s), %zu file(s), %s on disk%s",
                  plat::Utf16ToUtf8(scan.Name()).c_str(), plat::Utf16ToUtf8(scan.Folder()).c_str(), versions.size(),
                  scan.Files().size(), CSizeText::Format(onDisk).c_str(),
                  view.IsProtected() ? ", password-protected" : "");
    m_report.Line(line);
    m_report.Line("version  kind          time                 files      data        volumes");
    nlohmann::json records = nlohmann::json::array();
    for (uint32_t v = 0; v < versions.size(); ++v) {
        const VoVersionRecord& r = versions[v];
        const BackupKind kind = view.VersionKind(v);
        const std::string time = FormatVersionTime(&r.identity);
        const std::string files = std::to_string(r.firstFileNumber) + "-" + std::to_string(r.lastFileNumber);
        const std::string vols = volumes[v] < 0 ? "?" : std::to_string(volumes[v]);
        std::snprintf(line, sizeof line, "%-8u %-13s %-20s %-10s %-11s %s", v, BackupKindName(kind), time.c_str(),
                      files.c_str(), CSizeText::Format(view.VersionDataSize(v)).c_str(), vols.c_str());
        m_report.Line(line);
        // Both file numbers are inclusive, hence the + 1: files 3 to 5 print as "3-5" and count as
        // 3.
        nlohmann::json record = {{"version", v},
                                 {"kind", BackupKindName(kind)},
                                 {"time", time},
                                 {"first_file", r.firstFileNumber},
                                 {"last_file", r.lastFileNumber},
                                 {"files", r.lastFileNumber - r.firstFileNumber + 1},
                                 {"data_size", view.VersionDataSize(v)},
                                 {"volumes", volumes[v] < 0 ? nlohmann::json() : nlohmann::json(volumes[v])}};
        // An incremental version builds on the one just before it (version 4 on 3), a differential
        // one on a full version that the view looks up. Other kinds get no base_version key at
        // all, so a consumer must test for it.
        if (kind == BackupKind::Incremental) record["base_version"] = v - 1;
        else if (kind == BackupKind::Differential) record["base_version"] = view.LastFullAtOrBefore(v);
        records.push_back(record);
    }
    const auto missing = view.MissingFiles();
    for (uint32_t n : missing) m_report.Warning("image file number " + std::to_string(n) + " is missing");
    // The two tests differ on purpose in scope: an unreadable file is reported only when its name
    // looks like this set's, an unfinished one whatever its name.
    for (const ImageSetRejectedFile& r : scan.Rejected()) {
        if (r.namedLikeSet && r.reason == ImageSetRejectedFile::kUnreadable)
            m_report.Warning("the file " + plat::Utf16ToUtf8(r.path) + " cannot be read; run imgmerge verify");
        if (r.reason == ImageSetRejectedFile::kUnfinished)
            m_report.Warning("the file " + plat::Utf16ToUtf8(r.path) + " belongs to no complete version");
    }
    nlohmann::json files = nlohmann::json::array();
    for (const ImageSetFile& f : scan.Files())
        files.push_back({{"file", f.zone.fileNumber},
                         {"version", f.zone.versionNumber},
                         {"path", plat::Utf16ToUtf8(f.path)},
                         {"size", f.fileSize},
                         {"data_size", f.zone.dataLength}});
    m_report.Result({{"set", plat::Utf16ToUtf8(scan.Name())},
                     {"folder", plat::Utf16ToUtf8(scan.Folder())},
                     {"protected", view.IsProtected()},
                     {"size_on_disk", onDisk},
                     {"versions", records},
                     {"files", files},
                     {"missing_files", missing}});
    // Missing files, unreadable files and unknown volume counts are warnings only; the exit status
    // is still success.
    return kExitSuccess;
}

}  // namespace imgmerge::host
