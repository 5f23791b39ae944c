/*
 * Walks the image sets of one folder and deletes the files that an interrupted backup left in
 * them. Run derives the set names from the file names and hands each to CleanSet, which scans the
 * set, lets CLeftoverFiles judge the leftovers, and then either removes them or only reports them.
 * Both outcomes add a JSON record, and a failed removal also sets the problem text.
 */
#include "tools/imgmerge/LeftoverCleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "components/Steward/ImageSetScan.h"
#include "frame/Trace.h"
#include "platform/Platform.h"
#include "tools/imgmerge/LeftoverFiles.h"
#include "tools/imgmerge/SetFolder.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// The set names that the folder's NAME_<n>.kzi files carry.
std::set<std::u16string> SetNamesIn(const std::string& folder) {
    std::set<std::u16string> names;
    std::error_code ec;
    // An error while opening or stepping through the folder ends the loop, and the names found
    // until then are returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::u16string leaf = plat::Utf8ToUtf16(it->path().filename().string());
        // The last underscore is the cut, so a set name may hold underscores itself:
        // "my_set_12.kzi" is cut at index 6 and gives "my_set". A name that would be empty is
        // skipped.
        const size_t cut = leaf.rfind(u'_');
        if (cut == std::u16string::npos || cut == 0) continue;
        const std::u16string name = leaf.substr(0, cut);
        if (CImageSetScan::IsImageFileName(leaf, name, nullptr)) names.insert(name);
    }
    return names;
}

}  // namespace

Result CLeftoverCleanup::CleanSet(const std::string& folder, const std::u16string& name) {
    Result nRet = RC_OK;
    do {
        CImageSetScan scan;
        const std::u16string setPath = plat::Utf8ToUtf16(folder) + u"/" + name;
        scan.Scan(setPath.c_str());  // a set with no complete version fails, and still names its files
        CLeftoverFiles leftovers;
        leftovers.Find(scan);
        if (leftovers.Empty()) break;
        nlohmann::json record = leftovers.Json();
        record["set"] = Utf8(name);
        if (leftovers.ProbableCause() != CLeftoverFiles::Cause::InterruptedBackup) {
            m_report.Line("left as they are: " + leftovers.Description());
            m_report.Line("  " + leftovers.Advice(scan.Folder()));
            record["removed"] = false;
            m_records.push_back(record);
            break;
        }
        m_report.Line("removing the files of an interrupted backup of the set " + Utf8(name) + ": " +
                      leftovers.Description());
        // Newest first, so that a removal cut short leaves a shorter run of leftovers.
        const auto& files = leftovers.Files();
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            // A file that is already gone counts as removed, so a repeated run can finish the work
            // of an earlier one.
            if (unlink(Utf8(it->path).c_str()) == 0 || errno == ENOENT) continue;
            // Saved at once, because building the message below may change errno.
            const int error = errno;
            m_problem = "cannot remove " + Utf8(it->path) + " (" + CSetFolder::Refusal(folder, error) + ")";
            nRet = CSetFolder::RefusalCode(error, __LINE__);
            VO_TRACE_RET(nRet);
            break;
        }
        // Syncing the folder makes the removals durable. It also runs after a failed unlink, for
        // the files removed before it, and its own outcome does not change the result.
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        record["removed"] = Succeeded(nRet);
        m_records.push_back(record);
        if (Succeeded(nRet)) m_report.Line("removed " + std::to_string(files.size()) + " file(s)");
    } while (false);
    return nRet;
}

Result CLeftoverCleanup::Run(const std::string& folder) {
    Result nRet = RC_OK;
    // The names are collected in full before the first removal, so no folder is being iterated
    // while its files are unlinked, and the set yields each name once however many files carry it.
    for (const std::u16string& name : SetNamesIn(folder)) {
        VO_CHECK(nRet, CleanSet(folder, name));
    }
    return nRet;
}

}  // namespace imgmerge::host
