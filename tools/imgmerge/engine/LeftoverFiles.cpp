/*
 * Sorts the files of a scan that no finished backup accounts for into two lists, those the set's
 * intent record names and those nothing explains, and words both for the terminal and as JSON.
 * Find fills the state and must run first; the text and JSON methods only read it.
 * CLeftoverCleanup unlinks what is in the first list and leaves the second alone, so the list a
 * file lands in decides whether it is deleted. Description needs at least one unexplained file,
 * which callers check with Empty().
 */
#include "tools/imgmerge/engine/LeftoverFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgTail.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/HostReport.h"

namespace imgmerge::host {

namespace {

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// "A", "A and B", "A, B and C".
std::string Enumerate(const std::vector<LeftoverFile>& files) {
    // The separator goes before each path but the first, and " and " only before the last, so a
    // single file gets none.
    std::string text;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) text += i + 1 == files.size() ? " and " : ", ";
        text += Utf8(files[i].path);
    }
    return text;
}

}  // namespace

// The order of steps matters: collect, sort, take out the files the record names, and only then
// judge the cause, which so speaks of the unexplained files alone. When none of those is left the
// cause stays None, even if the record named some.
void CLeftoverFiles::Find(const CImageSetScan& scan) {
    m_files.clear();
    m_cutShort.clear();
    m_cause = Cause::None;
    // Version numbers start at 0, so a newest complete version 2 gives a count of 3; 0 means that
    // the scan found no complete version.
    m_completeVersions = scan.NewestLastFile() ? scan.NewestLastFile()->zone.versionNumber + 1 : 0;
    m_intentState = CBackupIntent::Read(Utf8(scan.Folder()), Utf8(scan.Name()), &m_intent);
    for (const ImageSetRejectedFile& r : scan.Rejected()) {
        if (r.reason != ImageSetRejectedFile::kUnfinished) continue;
        // The scan marks a readable leftover with this code; others carry what reading gave.
        const bool readable = ResultCode(r.result) == RC_VERSION_OUT_OF_RANGE;
        m_files.push_back({r.path, r.fileNumber, readable, r.result});
    }
    // A first backup cut short while it wrote its first file leaves a set
    // with no readable file at all: its files are those named like the set's.
    if (scan.Files().empty()) {
        // The file number comes from the name here, and the files go in as not readable with the
        // result that reading them gave.
        for (const ImageSetRejectedFile& r : scan.Rejected()) {
            std::u16string folder, leaf;
            CImageSetScan::SplitPath(r.path, &folder, &leaf);
            uint32_t n = 0;
            if (r.reason == ImageSetRejectedFile::kUnreadable && r.namedLikeSet &&
                CImageSetScan::IsImageFileName(leaf, scan.Name(), &n))
                m_files.push_back({r.path, n, false, r.result});
        }
    }
    // By number, not by name: NAME_10 comes after NAME_9.
    std::sort(m_files.begin(), m_files.end(), [](const LeftoverFile& a, const LeftoverFile& b) {
        // Equal numbers fall back to the path, so that the order does not depend on how the scan
        // listed the files.
        return a.fileNumber != b.fileNumber ? a.fileNumber < b.fileNumber : a.path < b.path;
    });
    // Only a sound record is acted on. With a damaged one every leftover stays unexplained, and
    // RemoveCutShort then deletes none of them.
    if (m_intentState == CBackupIntent::State::Sound) PutCutShortApart(scan);
    if (m_files.empty()) return;
    // After the sort this is the file with the highest number, the one that decides the cause.
    // With leftovers 5 to 7, a 7 that is unreadable and has no trailer means InterruptedBackup; a
    // 7 that is readable or ends in a trailer means DamagedNewest.
    const LeftoverFile& last = m_files.back();
    // Every file finished: the last file of their version is gone.  The last
    // one unreadable: cut short while written, unless it was finished once.
    m_cause = last.readable || EndsInTrailer(last.path) ? Cause::DamagedNewest : Cause::InterruptedBackup;
}

void CLeftoverFiles::PutCutShortApart(const CImageSetScan& scan) {
    // Only files past the complete versions are leftovers at all, so a record
    // that names earlier numbers cannot make a complete version's file one;
    // but the newest version is the record's own when the record names it
    // and every file of it, and no file of an earlier one: a backup killed
    // after its last file, before the record went.
    if (m_completeVersions > 0 && m_intent.version == m_completeVersions - 1) {
        // Say versions 0 to 2 are complete, version 2 is made of files 5 and 6, and the record for
        // version 2 names both: they become leftovers and two complete versions remain. If version
        // 2 also had a file 7 that the record does not name, or the record named file 4 of version
        // 1 too, own turns false and version 2 stays complete.
        const uint32_t newest = m_completeVersions - 1;
        bool own = true;
        std::vector<LeftoverFile> files;
        for (const ImageSetFile& f : scan.Files()) {
            if (f.zone.versionNumber != newest) own = own && !m_intent.Names(f.zone.fileNumber);
            else if (!m_intent.Names(f.zone.fileNumber)) own = false;
            else files.push_back({f.path, f.zone.fileNumber, true, RC_OK});
        }
        if (own && !files.empty()) {
            // The count drops together with the move, since Advice tells the user from it which
            // versions the set then holds.
            m_files.insert(m_files.begin(), files.begin(), files.end());
            --m_completeVersions;
        }
    }
    // The partition has to be stable: RemoveCutShort walks m_cutShort backwards to delete the
    // newest file first, and Find takes the back of what stays in m_files as the last one.
    const auto named = std::stable_partition(m_files.begin(), m_files.end(),
                                             [&](const LeftoverFile& f) { return m_intent.Names(f.fileNumber); });
    m_cutShort.assign(m_files.begin(), named);
    m_files.erase(m_files.begin(), named);
}

// These names are the "cause" values in the JSON. CleanSet writes the first one as a literal of
// its own, so the two must change together.
const char* CLeftoverFiles::CauseName(Cause cause) {
    switch (cause) {
    case Cause::InterruptedBackup: return "interrupted-backup";
    case Cause::DamagedNewest: return "damaged-newest-version";
    default: return "none";
    }
}

std::string CLeftoverFiles::Description() const {
    std::string text = (m_files.size() == 1 ? "the file " : "the files ") + Enumerate(m_files) +
                       (m_files.size() == 1 ? " belongs" : " belong") + " to no complete version: ";
    if (m_cause == Cause::InterruptedBackup) {
        text += std::string("probably a backup that was cut short (a crash or kill -9) left ") +
                (m_files.size() == 1 ? "it" : "them") + "; if none was, the newest version's last file " +
                Utf8(m_files.back().path) + " is damaged";
    } else if (m_files.back().readable) {
        // When the last leftover is a finished file number 7, the file that would have completed
        // the version is number 8 or a later one; the text names the lowest it can be.
        text += "probably the newest version, whose last file (number " +
                std::to_string(m_files.back().fileNumber + 1) +
                " or later) is lost, or a backup that was cut short between two of its files";
    } else {
        text += "probably the newest version, whose last file " + Utf8(m_files.back().path) + " is damaged (" +
                CHostReport::CodeText(m_files.back().result) + ")";
    }
    return text;
}

std::string CLeftoverFiles::Advice(const std::u16string& folder) const {
    const bool one = m_files.size() == 1;
    // The count is turned into version numbers: 3 reads "versions 0 to 2". With 0 there is no
    // version to build on, hence the full backup.
    const std::string holds = m_completeVersions == 0   ? "no version, and its next backup must be --kind full"
                              : m_completeVersions == 1 ? "version 0 only"
                                                        : "versions 0 to " + std::to_string(m_completeVersions - 1);
    return "the complete versions are intact; move " + Enumerate(m_files) + " out of " + Utf8(folder) + " (keep " +
           (one ? "it" : "them") + " if the newest backup matters: its data may be in " + (one ? "it" : "them") +
           "); the set then holds " + holds + ", and the next backup goes on from there";
}

std::string CLeftoverFiles::CutShortNames() const { return Enumerate(m_cutShort); }

std::string CLeftoverFiles::IntentText(bool alive) const {
    // A held lock outweighs the record: with `alive` set, a missing or unreadable record still
    // gives a backup in progress, only without its version and files.
    if (m_intentState == CBackupIntent::State::Absent) return alive ? "a backup is in progress" : "";
    if (m_intentState == CBackupIntent::State::Damaged)
        return alive ? "a backup is in progress"
                     : "a backup record that cannot be read is left; the next backup removes it once no file "
                       "belongs to no complete version";
    const std::string version = "version " + std::to_string(m_intent.version);
    const std::string files =
        m_cutShort.empty() ? "" : (m_cutShort.size() == 1 ? " (its file " : " (its files ") + CutShortNames() + ")";
    if (alive) return "backup of " + version + " in progress" + files;
    if (m_cutShort.empty())
        return "a backup of " + version +
               " was cut short before its first file; the next backup "
               "removes its record";
    return "a backup of " + version + " was cut short" + files + "; the next backup, or imgmerge recover, removes " +
           (m_cutShort.size() == 1 ? "it" : "them");
}

nlohmann::json CLeftoverFiles::IntentJson(bool inProgress) const {
    // Null stands for no usable record; a sound record with none of its files found gives an
    // object with an empty "files" array.
    if (m_intentState != CBackupIntent::State::Sound) return nullptr;
    nlohmann::json files = nlohmann::json::array();
    for (const LeftoverFile& f : m_cutShort) files.push_back(Utf8(f.path));
    return {{"version", m_intent.version}, {"files", files}, {"in_progress", inProgress}};
}

nlohmann::json CLeftoverFiles::Json() const {
    nlohmann::json files = nlohmann::json::array();
    for (const LeftoverFile& f : m_files) {
        nlohmann::json record = {{"path", Utf8(f.path)}, {"file", f.fileNumber}, {"readable", f.readable}};
        if (!f.readable) record["problem"] = CHostReport::CodeText(f.result);
        files.push_back(record);
    }
    return {{"cause", CauseName(m_cause)}, {"files", files}};
}

bool CLeftoverFiles::EndsInTrailer(const std::u16string& path) {
    // A path whose last part is a symbolic link fails to open here because of O_NOFOLLOW. A file
    // that cannot be opened or read in full counts as having no trailer.
    const int fd = open(Utf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(CVoImgTail::kTrailerSize)) {
        // Padding may follow the trailer, so its place is not fixed: each byte offset in the last
        // kLargeWindow bytes, or in the whole of a shorter file, is tried.
        const off_t window = std::min<off_t>(st.st_size, CVoImgTail::kLargeWindow);
        std::vector<uint8_t> bytes(static_cast<size_t>(window));
        if (pread(fd, bytes.data(), bytes.size(), st.st_size - window) == window) {
            // The trailer: "IMGF", the tail size, the format version, the CRC.
            for (size_t i = 0; !found && i + CVoImgTail::kTrailerSize <= bytes.size(); ++i) {
                // Copied with memcpy because offset i need not be aligned for a uint32_t. The
                // version is read at offset 8, behind the magic and the tail size, and its range
                // check keeps a chance run of the magic's bytes in image data from counting so
                // easily.
                uint32_t magic = 0, version = 0;
                std::memcpy(&magic, bytes.data() + i, 4);
                std::memcpy(&version, bytes.data() + i + 8, 4);
                found = magic == kMagicImageHead && version >= kImageFormatVersion && version < 0x01000000u;
            }
        }
    }
    close(fd);
    return found;
}

}  // namespace imgmerge::host
