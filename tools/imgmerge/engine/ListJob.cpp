/*
 * Shows what an image set holds, as text lines and as one JSON result built from the same values.
 * Run opens the set, asks for a password only if it is protected, gathers the volume details
 * version by version, closes the data, and then reports the table, the warnings and any unfinished
 * backup. Details that cannot be read do not end the listing: they stay unset in arrays indexed by
 * version and come out as "?" in the text and null in the JSON. A wrong password or a stop at the
 * prompt does end it.
 */
#include "tools/imgmerge/engine/ListJob.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/Trace.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/BlockHashFile.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/LeftoverFiles.h"
#include "tools/imgmerge/engine/SizeText.h"
#include "tools/imgmerge/engine/VersionTime.h"

namespace imgmerge::host {

namespace {

// Compares the recorded clock fields down to the second. LostNewestVersion uses this as the mark
// of a version, since a merge can change its number and files but keeps the time.
bool SameTime(const VoVersionIdentity& a, const VoVersionIdentity& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

// The block hash file describes the version the last backup made.  A merge
// keeps the time of the newest version it merges, and a rebase the times of
// the later ones, so a hash file of this set whose version has files after the
// set's last and a time no version has tells of a newest version whose files
// were deleted: nothing else in the set remembers it.  "" when there is no sign.
std::string LostNewestVersion(const CImageSetScan& scan, const CImageSetView& view) {
    // Each test below rules out one harmless explanation, and the warning is given only when none
    // is left: no versions or no readable hash file, a hash file of another set, files the set
    // still reaches, and a version that is still there under its time.
    BlockHashKey key{};
    const std::string path = BlockHashPath(plat::Utf16ToUtf8(scan.Folder()), plat::Utf16ToUtf8(scan.Name()));
    if (view.Versions().empty() || !ReadBlockHashKey(path, &key)) return "";
    if (std::memcmp(key.setId, scan.Record().data(), sizeof key.setId) != 0) return "";
    // If the set ends with file 6, a hash file version starting at file 5 proves nothing and ends
    // the search; one starting at file 7 lies past the end and goes on to the comparison of times.
    if (key.version.firstFileNumber <= view.Versions().back().lastFileNumber) return "";
    for (const VoVersionRecord& version : view.Versions())
        if (SameTime(version.identity, key.version.identity)) return "";
    // The hash file keeps the version record alone: its time has no offset.
    const std::string time = CVersionTime::Of(key.version.identity, false, 0).Text();
    return "the last backup made a version at " + time + " (image file number " +
           std::to_string(key.version.firstFileNumber) +
           " on), which the set no longer has: its files are "
           "gone, so the set ends one version or more earlier (" +
           path + " tells of it)";
}

// Size in bytes and block size of one volume. A block size of 0 means that no zone gave one, and
// Run shows it as "?".
struct VolumeShape {
    uint64_t size = 0;
    uint32_t blockSize = 0;
};

// The sizes and block size of the volumes of the version shown, from the
// zone records alone: list reads no data index.
bool ReadShapes(CImageSetView& view, uint32_t count, std::vector<VolumeShape>* shapes) {
    // On a failure the volumes read so far stay in *shapes, so the caller has to clear it before
    // use.
    for (uint32_t i = 0; i < count; ++i) {
        ComPtr<IVoVolNorAccessor> accessor;
        std::vector<VoBlockZoneInfo> zones;
        if (Failed(view.VolumeAccessor(i, &accessor)) || Failed(CImageSetView::VolumeGeometry(accessor.Get(), &zones)))
            return false;
        VolumeShape shape;
        for (const VoBlockZoneInfo& z : zones) {
            // lastSector is inclusive, hence the + 1: a zone ending at sector 2047 with 512-byte
            // sectors reaches 2048 * 512 = 1048576 bytes. The largest end over the zones is the
            // volume's size, so their order does not matter and gaps between them count.
            shape.size = std::max<uint64_t>(shape.size, (z.lastSector + 1) * z.sectorSize);
            shape.blockSize = z.blockSize;
        }
        shapes->push_back(shape);
    }
    return true;
}

// The compression the version shown was written with, as backup names it.
std::string CompressionOfShown(CImageSetView& view) {
    // The item is taken only when it has exactly the length of two 32-bit values, of which the
    // first picks the method. A missing item or another length reads as "none", while a method
    // number not listed here reads as "unknown".
    uint32_t item[2] = {};
    uint32_t length = 0;
    if (Failed(view.User()->GetItem(kItemCompression, item, sizeof item, &length)) || length != sizeof item)
        return "none";
    switch (item[0]) {
    case 0: return "zlib";
    case 1: return "fastlz";
    case 2: return "lz4";
    default: return "unknown";
    }
}

}  // namespace

// Covers a set for which Open found no complete version. Only a backup whose lock is held makes
// this true; what a dead first backup left gives false, and Run then reports that no set was
// found.
bool CListJob::FirstBackupInProgress(const CImageSetScan& scan) {
    const std::string folder = plat::Utf16ToUtf8(scan.Folder()), name = plat::Utf16ToUtf8(scan.Name());
    if (!CBackupIntent::BackupAlive(folder, name)) return false;
    CLeftoverFiles leftovers;
    leftovers.Find(scan);
    m_report.Line("image set " + name + " in " + folder + ": no complete version yet; " + leftovers.IntentText(true));
    // Uses the key names of Run's result, with empty arrays for versions and files, so that a
    // reader finds the same fields in both cases.
    m_report.Result({{"set", name},
                     {"folder", folder},
                     {"versions", nlohmann::json::array()},
                     {"files", nlohmann::json::array()},
                     {"backup", leftovers.IntentJson(true)}});
    return true;
}

int CListJob::Run(const std::string& set) {
    CImageSetView view;
    Result nRet = view.Open(set);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        // Tried before the failure is reported, because a first backup at work is a normal state
        // and ends with success.
        if (ResultCode(nRet) == RC_FILE_NOT_FOUND && FirstBackupInProgress(view.Scan())) return kExitSuccess;
        return m_report.Fail(nRet, ResultCode(nRet) == RC_FILE_NOT_FOUND ? "no image set " + set + " was found"
                                                                         : "cannot read the image set " + set);
    }
    const CImageSetScan& scan = view.Scan();
    const auto& versions = view.Versions();

    // Volumes come from each version's data entry, which needs the password.
    std::vector<int64_t> volumes(versions.size(), -1);
    // -1 in volumes, like an empty string in compression, marks a version whose details were not
    // read. It keeps "not read" apart from a count of 0 and from the method "none".
    std::u16string password;
    if (view.IsProtected()) {
        // A stop at the prompt ends the command. Another failure to get the password costs only
        // the volume details, since the version table comes from records that were read without
        // it.
        nRet = m_passwords.Get("Password of the image set " + plat::Utf16ToUtf8(scan.Name()), false, &password);
        if (ResultCode(nRet) == RC_STOPPED) return m_report.Fail(nRet, "stopped while waiting for the password");
        if (Failed(nRet))
            m_report.Note(
                "(the volumes of a password-protected set are shown with its password: " + m_passwords.Problem() + ")");
    } else {
        nRet = RC_OK;
    }
    // Fixed before the loop because the loop reuses nRet: a version that cannot be read must not
    // keep the later ones from being tried.
    const bool dataWanted = Succeeded(nRet);
    std::vector<std::vector<VolumeShape>> shapes(versions.size());
    std::vector<std::string> compression(versions.size());
    for (uint32_t v = 0; dataWanted && v < versions.size(); ++v) {
        // Each version through its own last file: one that is damaged does not hide the others.
        if (!view.User()) {
            // Reached only while no data is open. If version 0 cannot be opened, version 1 is
            // tried through its own last file; once view.User() is set, the later versions are
            // only switched to with ShowVersion.
            nRet = view.OpenData(password, false, v);
            if (ResultCode(nRet) == RC_PASSWORD_MISMATCH) {
                // A mismatch holds for the whole set, so trying the other versions would not help.
                // The password is wiped before this early return as it is after the loop.
                CPasswordSource::Wipe(&password);
                return m_report.Fail(nRet, "the password is not the set's");
            }
            if (Failed(nRet)) {
                m_report.Warning("the volumes of version " + std::to_string(v) + " cannot be read from " +
                                 view.LastFileText(v) + " (" + CHostReport::CodeText(nRet) + "); run imgmerge verify");
                continue;
            }
        }
        uint32_t count = 0;
        // The version has to be shown first: the volume count, the compression and the shapes
        // below are those of the version on show.
        nRet = view.ShowVersion(v);
        if (Succeeded(nRet)) nRet = view.VolumeCount(&count);
        if (Failed(nRet)) {
            m_report.Warning("the volumes of version " + std::to_string(v) + " cannot be read from " +
                             view.LastFileText(v) + " (" + CHostReport::CodeText(nRet) + "); run imgmerge verify");
            continue;
        }
        volumes[v] = count;
        compression[v] = CompressionOfShown(view);
        // A partly read list would pass for the whole one, so it is dropped. The volume count
        // stays, and the row then shows the number without sizes.
        if (!ReadShapes(view, count, &shapes[v])) shapes[v].clear();
    }
    // The last use of the password and of the open data is behind us; the rest works from the
    // arrays and from the records of the scan and the view.
    CPasswordSource::Wipe(&password);
    view.CloseData();

    // Sums the files the scan accepted; rejected and leftover files are not in this figure.
    uint64_t onDisk = 0;
    for (const ImageSetFile& f : scan.Files()) onDisk += f.fileSize;
    char line[512];
    std::snprintf(line, sizeof line, "image set %s in %s: %zu version(s), %zu file(s), %s on disk%s",
                  plat::Utf16ToUtf8(scan.Name()).c_str(), plat::Utf16ToUtf8(scan.Folder()).c_str(), versions.size(),
                  scan.Files().size(), CSizeText::Format(onDisk).c_str(),
                  view.IsProtected() ? ", password-protected" : ", not password-protected");
    m_report.Line(line);
    m_report.Line(
        "version  kind          time                        files      data        block     "
        "compression  volumes");
    nlohmann::json records = nlohmann::json::array();
    for (uint32_t v = 0; v < versions.size(); ++v) {
        const VoVersionRecord& r = versions[v];
        const BackupKind kind = view.VersionKind(v);
        const CVersionTime versionTime = CVersionTime::OfVersion(view, v);
        const std::string time = versionTime.Text();
        const std::string files = std::to_string(r.firstFileNumber) + "-" + std::to_string(r.lastFileNumber);
        // The column starts with the count and goes on with the sizes that are known, as in "2: A,
        // B" for two volumes, or just "?" when the count was not read.
        std::string vols = volumes[v] < 0 ? "?" : std::to_string(volumes[v]);
        nlohmann::json sizes = nlohmann::json::array();
        for (size_t i = 0; i < shapes[v].size(); ++i) {
            vols += (i ? ", " : ": ") + CSizeText::Format(shapes[v][i].size);
            sizes.push_back(shapes[v][i].size);
        }
        // The row has space for one block size, so the first volume's stands for the version.
        const uint32_t blockSize = shapes[v].empty() ? 0 : shapes[v][0].blockSize;
        const std::string block = blockSize ? CSizeText::Format(blockSize) : "?";
        const std::string method = compression[v].empty() ? "?" : compression[v];
        // The field widths, each with one space behind it, match the column heads printed above: 8
        // + 1 for "version", 13 + 1 for "kind" and so on. A width changed here has to change
        // there.
        std::snprintf(line, sizeof line, "%-8u %-13s %-27s %-10s %-11s %-9s %-12s %s", v, BackupKindName(kind),
                      time.c_str(), files.c_str(), CSizeText::Format(view.VersionDataSize(v)).c_str(), block.c_str(),
                      method.c_str(), vols.c_str());
        m_report.Line(line);
        // File numbers are inclusive at both ends, so files 4 to 6 count as 6 - 4 + 1 = 3. Values
        // shown as "?" in the row become null here.
        nlohmann::json record = {{"version", v},
                                 {"kind", BackupKindName(kind)},
                                 {"time", versionTime.Iso()},
                                 {"offset", versionTime.OffsetJson()},
                                 {"first_file", r.firstFileNumber},
                                 {"last_file", r.lastFileNumber},
                                 {"files", r.lastFileNumber - r.firstFileNumber + 1},
                                 {"data_size", view.VersionDataSize(v)},
                                 {"volumes", volumes[v] < 0 ? nlohmann::json() : nlohmann::json(volumes[v])},
                                 {"volume_sizes", shapes[v].empty() ? nlohmann::json() : sizes},
                                 {"block_size", blockSize ? nlohmann::json(blockSize) : nlohmann::json()},
                                 {"compression", compression[v].empty() ? nlohmann::json() : nlohmann::json(method)}};
        // An incremental version builds on the one just before it, a differential one on the last
        // full one: version 3 over a full version 0 has base 2 in the first case and 0 in the
        // second. Other kinds get no such key.
        if (kind == BackupKind::Incremental) record["base_version"] = v - 1;
        else if (kind == BackupKind::Differential) record["base_version"] = view.LastFullAtOrBefore(v);
        records.push_back(record);
    }
    const auto missing = view.MissingFiles();
    for (uint32_t n : missing) m_report.Warning("image file number " + std::to_string(n) + " is missing");
    for (const std::string& text : view.ChainDamageTexts()) m_report.Warning(text + "; run imgmerge verify");
    if (const std::string lost = LostNewestVersion(scan, view); !lost.empty()) m_report.Warning(lost);
    for (const ImageSetRejectedFile& r : scan.Rejected()) {
        // Restricted to files named like the set's that cannot be read; those rejected as
        // unfinished are left to the leftover report below.
        if (r.namedLikeSet && r.reason == ImageSetRejectedFile::kUnreadable)
            m_report.Warning("the file " + plat::Utf16ToUtf8(r.path) + " cannot be read; run imgmerge verify");
    }
    // Find also reads the intent record, so files that the record explains are told by the
    // IntentText line, and only the others are called damage.
    CLeftoverFiles leftovers;
    leftovers.Find(scan);
    // A backup at work only adds files: the versions above are whole.
    const bool backupAlive =
        CBackupIntent::BackupAlive(plat::Utf16ToUtf8(scan.Folder()), plat::Utf16ToUtf8(scan.Name()));
    if (const std::string intent = leftovers.IntentText(backupAlive); !intent.empty()) m_report.Line(intent);
    if (!leftovers.Empty()) {
        m_report.Line("DAMAGED: " + leftovers.Description());
        m_report.Line("  " + leftovers.Advice(scan.Folder()));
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
                     {"missing_files", missing},
                     {"leftover_files", leftovers.Empty() ? nlohmann::json() : leftovers.Json()},
                     {"backup", leftovers.IntentJson(backupAlive)}});
    // Warnings and damage are told in the output and do not change the exit status: the listing
    // itself was made.
    return kExitSuccess;
}

}  // namespace imgmerge::host
