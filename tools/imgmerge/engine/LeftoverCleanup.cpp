#include "tools/imgmerge/engine/LeftoverCleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "imagelib/image/ImageSetScan.h"
#include "frame/Trace.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/BackupIntent.h"
#include "tools/imgmerge/engine/SetFolder.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

constexpr const char* kRecordSuffix = ".backup";

// The set names that the folder's NAME_<n>.kzi files and .NAME.backup
// records carry (a backup cut short before its first file left a record only).
std::set<std::u16string> SetNamesIn(const std::string& folder) {
    std::set<std::u16string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string file = it->path().filename().string();
        const size_t suffix = std::char_traits<char>::length(kRecordSuffix);
        if (file.size() > 1 + suffix && file[0] == '.' && file.ends_with(kRecordSuffix)) {
            names.insert(plat::Utf8ToUtf16(file.substr(1, file.size() - 1 - suffix)));
            continue;
        }
        const std::u16string leaf = plat::Utf8ToUtf16(file);
        const size_t cut = leaf.rfind(u'_');
        if (cut == std::u16string::npos || cut == 0) continue;
        const std::u16string name = leaf.substr(0, cut);
        if (CImageSetScan::IsImageFileName(leaf, name, nullptr)) names.insert(name);
    }
    return names;
}

void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

Result CLeftoverCleanup::RemoveCutShort(const CLeftoverFiles& leftovers, const std::string& folder,
                                        const std::string& name, std::string* done) {
    Result nRet = RC_OK;
    done->clear();
    do {
        const CBackupIntent::State state = leftovers.IntentState();
        if (state == CBackupIntent::State::Absent) break;
        // A record that cannot be read names nothing for sure: it goes only
        // when no leftover is there that it could have named.
        if (state == CBackupIntent::State::Damaged && !leftovers.Empty()) break;
        // Newest first, so that a removal cut short leaves a shorter run of them.
        const auto& files = leftovers.CutShort();
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            if (unlink(Utf8(it->path).c_str()) == 0 || errno == ENOENT) continue;
            const int error = errno;
            m_problem = "cannot remove " + Utf8(it->path) + " (" + CSetFolder::Refusal(folder, error) + ")";
            nRet = CSetFolder::RefusalCode(error, __LINE__);
            VO_TRACE_RET(nRet);
            break;
        }
        if (Failed(nRet)) break;
        if (!files.empty()) SyncFolder(folder);
        // The record goes last: until then it names what is left.
        nRet = CBackupIntent::Remove(folder, name);
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            m_problem = "cannot remove " + CBackupIntent::RecordPath(folder, name);
            break;
        }
        if (state == CBackupIntent::State::Damaged)
            *done = "removed the damaged backup record " + CBackupIntent::RecordPath(folder, name);
        else if (files.empty())
            *done = "a backup of version " + std::to_string(leftovers.Intent().version) +
                    " was cut short before its first file; its record is removed";
        else
            *done = "removed " + leftovers.CutShortNames() + ", the file" + (files.size() == 1 ? "" : "s") +
                    " of a backup of version " + std::to_string(leftovers.Intent().version) +
                    " that was cut short (a crash or kill -9)";
    } while (false);
    return nRet;
}

Result CLeftoverCleanup::ClearCutShort(const std::string& folder, const std::u16string& name, CLeftoverFiles* leftovers,
                                       std::string* done) {
    CImageSetScan scan;
    const std::u16string setPath = plat::Utf8ToUtf16(folder) + u"/" + name;
    scan.Scan(setPath.c_str());  // a set with no complete version fails, and still names its files
    leftovers->Find(scan);
    return RemoveCutShort(*leftovers, folder, Utf8(name), done);
}

Result CLeftoverCleanup::CleanSet(const std::string& folder, const std::u16string& name) {
    Result nRet = RC_OK;
    do {
        CLeftoverFiles leftovers;
        std::string done;
        nRet = ClearCutShort(folder, name, &leftovers, &done);
        if (!done.empty()) m_report.Line(done);
        if (leftovers.IntentState() == CBackupIntent::State::Sound) {
            nlohmann::json record = leftovers.IntentJson(false);
            record["set"] = Utf8(name);
            record["cause"] = "interrupted-backup";
            record["removed"] = Succeeded(nRet);
            m_records.push_back(record);
        }
        if (Failed(nRet)) break;
        if (leftovers.Empty()) break;
        // Without a record nothing tells a cut-short backup of an older
        // program from a complete version damaged later: nothing is removed.
        nlohmann::json record = leftovers.Json();
        record["set"] = Utf8(name);
        record["removed"] = false;
        m_records.push_back(record);
        m_report.Line("left as they are: " + leftovers.Description());
        m_report.Line("  " + leftovers.Advice(plat::Utf8ToUtf16(folder)));
    } while (false);
    return nRet;
}

Result CLeftoverCleanup::Run(const std::string& folder) {
    Result nRet = RC_OK;
    for (const std::u16string& name : SetNamesIn(folder)) {
        VO_CHECK(nRet, CleanSet(folder, name));
    }
    return nRet;
}

}  // namespace imgmerge::host
