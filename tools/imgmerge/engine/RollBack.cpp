/*
 * Finds what an interrupted or finished merge left in a set's folder, has the merger library undo
 * it, and works out what changed on disk. Run takes only a result code from the library's
 * Recovery, so it records the image files before and after the call and derives the outcome from
 * the difference. Pending and HasLeftovers only look, and let a caller decide whether Run is
 * needed. Nothing here takes a lock, so what the probes saw still holds in Run only if the caller
 * keeps its locks throughout.
 */
#include "tools/imgmerge/engine/RollBack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "platform/Platform.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecoveryFolderName = "VORecovery";
constexpr const char* kJournalFiles[] = {"TrackLog.itm", "TrackLog.trs", "TrackLog.bak"};
constexpr const char* kTemporaryExtension = ".T";
constexpr const char* kImageExtension = ".kzi";

// NAME_<digits>.T: the temporary name a merge gives an image file of set
// NAME; *set is NAME.
bool IsTemporaryImageName(const std::string& name, std::string* set) {
    // Five characters is the shortest name that fits, as in A_1.T.
    if (name.size() < 5 || !name.ends_with(kTemporaryExtension)) return false;
    const std::string stem = name.substr(0, name.size() - 2);
    // The last underscore splits the name, so a set name may hold underscores itself: my_set_12.T
    // gives the set my_set, while AB_.T has no digits and is turned down.
    const size_t underscore = stem.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == stem.size()) return false;
    for (size_t i = underscore + 1; i < stem.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(stem[i]))) return false;
    *set = stem.substr(0, underscore);
    return true;
}

std::string PluralFiles(size_t n, const char* what) { return std::to_string(n) + " file(s) " + what; }

// Makes removed directory entries durable. This is best effort: the files are already unlinked
// when it runs, so a failure here changes no result.
void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

// writtenFor is not asked, because Run fills it only when hadJournal is already set.
bool RollBackOutcome::Nothing() const {
    return movedBack.empty() && restored.empty() && deleted.empty() && superseded.empty() && !hadJournal &&
           !recoveryFolderRemoved;
}

// Each part carries its own "file(s)": three moved back and two deleted give "3 file(s) moved
// back, 2 file(s) deleted". A journal or recovery folder that went away without touching a file
// gives "", so the caller must word that case.
std::string RollBackOutcome::Summary() const {
    std::vector<std::string> parts;
    if (!movedBack.empty()) parts.push_back(PluralFiles(movedBack.size(), "moved back"));
    if (!restored.empty()) parts.push_back(PluralFiles(restored.size(), "restored"));
    if (!deleted.empty()) parts.push_back(PluralFiles(deleted.size(), "deleted"));
    if (!superseded.empty()) parts.push_back(PluralFiles(superseded.size(), "left by a finished merge removed"));
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text;
}

std::string CRollBack::RecoveryFolder(const std::string& folder) {
    return (fs::path(folder) / kRecoveryFolderName).string();
}

bool CRollBack::Pending(const std::string& folder) {
    const std::string recovery = RecoveryFolder(folder);
    for (const char* name : kJournalFiles) {
        struct stat st {};
        const std::string path = recovery + "/" + name;
        // lstat does not follow links, so even a dangling link under a journal name counts as a
        // journal. A failed lstat, also for want of the recovery folder, counts as absent.
        if (lstat(path.c_str(), &st) != 0) continue;
        // An empty index without bookkeeping holds nothing to undo.
        if (std::strcmp(name, "TrackLog.itm") == 0 && S_ISREG(st.st_mode) && st.st_size == 0) continue;
        return true;
    }
    return false;
}

// Reads the journal, so it must run before a successful Recovery has cleared it. A failure gives
// an empty list rather than an error, since the folders only enrich a message.
std::vector<std::string> CRollBack::WrittenFor(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::u16string wide = plat::Utf8ToUtf16(fs::absolute(folder, ec).lexically_normal().string());
    CMergeRecoveryer recoveryer;
    std::vector<std::u16string> folders;
    if (Failed(recoveryer.Init(wide.c_str())) || Failed(recoveryer.WrittenFor(&folders))) return names;
    for (const std::u16string& f : folders) names.push_back(f.empty() ? "(no folder)" : plat::Utf16ToUtf8(f));
    return names;
}

std::string CRollBack::WrittenForText(const std::vector<std::string>& folders) {
    if (folders.empty()) return {};
    if (folders.size() == 1) return "; it was written for the folder " + folders.front();
    std::string text = "; its entries name files of the folders ";
    // The last name is joined with "and", the ones between with commas: A, B and C.
    for (size_t i = 0; i < folders.size(); ++i)
        text += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
    return text;
}

bool CRollBack::HasLeftovers(const std::string& folder) {
    struct stat st {};
    // Anything under this name counts, a link or a plain file too; whether a journal is inside is
    // left to Pending.
    if (lstat(RecoveryFolder(folder).c_str(), &st) == 0) return true;
    return !SupersededFiles(folder).empty();
}

// Lists the names and deletes nothing, so the folder is not altered while it is being read. A
// folder that cannot be opened gives the same empty list as one without leftovers.
std::vector<std::string> CRollBack::SupersededFiles(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        std::string set;
        // A_3.T passes here with set A, and is then listed only if .A.lock lies beside it.
        if (!IsTemporaryImageName(name, &set)) continue;
        struct stat st {
        }, lock{};
        // Only plain files of a set this program has worked on (a merge
        // leaves the set's lock file): a link, or a file of another name,
        // was not made by a merge.
        if (lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            lstat((folder + "/." + set + ".lock").c_str(), &lock) == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Size and modification time stand for the content, so a file rewritten with both unchanged does
// not show up as a difference in Compare.
CRollBack::Snapshot CRollBack::Take(const std::string& folder) {
    Snapshot files;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (!name.ends_with(kImageExtension) && !name.ends_with(kTemporaryExtension)) continue;
        struct stat st {};
        if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Seconds and nanoseconds become one integer, so that two times compare in one step: 2 s
        // and 5 ns give 2000000005.
        files[name] = {static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    closedir(dir);
    return files;
}

void CRollBack::Compare(const Snapshot& before, const Snapshot& after, RollBackOutcome* outcome) {
    for (const auto& [name, entry] : after) {
        const auto was = before.find(name);
        if (was == before.end()) {
            outcome->movedBack.push_back(name);  // it came back from its temporary name
        } else if (was->second.size != entry.size || was->second.mtimeNs != entry.mtimeNs) {
            outcome->restored.push_back(name);
        }
    }
    for (const auto& [name, entry] : before) {
        if (after.count(name)) continue;
        // A temporary name that went away is the other half of a move back.
        if (name.ends_with(kTemporaryExtension)) {
            // With A_3.T gone and A_3.kzi new, the pair is one move, which the first loop has
            // already counted under movedBack.
            const std::string own = name.substr(0, name.size() - 2) + kImageExtension;
            if (after.count(own) && !before.count(own)) continue;
        }
        outcome->deleted.push_back(name);
    }
}

Result CRollBack::Run(const std::string& folder, IVoImgMerger* merger, RollBackOutcome* outcome, std::string* problem) {
    Result nRet = RC_OK;
    do {
        std::error_code ec;
        const bool recoveryFolder = fs::exists(fs::symlink_status(RecoveryFolder(folder), ec));
        // Read before Recovery, which can take the journal away; the answer later decides whether
        // ".T" files may be deleted at all.
        outcome->hadJournal = Pending(folder);
        if (recoveryFolder) {
            // The merger is needed only when there is a recovery folder; superseded files alone
            // can be removed with a null one.
            if (!merger) {
                *problem = "no merger to roll back with";
                nRet = MakeResult(__LINE__, MODULE_MERGE, RC_NO_OBJECT);
                break;
            }
            const Snapshot before = Take(folder);
            if (outcome->hadJournal) outcome->writtenFor = WrittenFor(folder);
            const std::u16string wide = plat::Utf8ToUtf16(fs::absolute(folder, ec).lexically_normal().string());
            nRet = merger->Recovery(wide.c_str());
            // Compared before the result is looked at, so a roll-back that failed half way still
            // reports the files it changed.
            Compare(before, Take(folder), outcome);
            if (Failed(nRet) && ResultCode(nRet) == RC_BAD_DATA) {
                *problem = "the journal in " + RecoveryFolder(folder) + " was refused as untrustworthy" +
                           WrittenForText(outcome->writtenFor);
                break;
            }
            if (Failed(nRet)) {
                *problem = "the roll-back of the interrupted merge in " + folder + " failed";
                break;
            }
            // A success code is not enough: the folder itself must be gone, or the next command
            // would find leftovers again.
            outcome->recoveryFolderRemoved = !fs::exists(fs::symlink_status(RecoveryFolder(folder), ec));
            if (!outcome->recoveryFolderRemoved) {
                *problem = "the recovery folder " + RecoveryFolder(folder) + " is still there";
                nRet = MakeResult(__LINE__, MODULE_MERGE, RC_REMOVE_DIR_FAILED);
                break;
            }
        }
        // Without a journal every ".T" file is one that a finished merge
        // replaced; after a roll-back one left over is not ours to judge.
        if (outcome->hadJournal) break;
        for (const std::string& name : SupersededFiles(folder)) {
            // A file that has vanished meanwhile is as good as removed, so ENOENT is no failure
            // and the name is still counted.
            if (unlink((folder + "/" + name).c_str()) != 0 && errno != ENOENT) {
                *problem =
                    "cannot remove " + folder + "/" + name + ", left by a finished merge: " + std::strerror(errno);
                nRet = MakeResult(__LINE__, MODULE_MERGE, RC_DELETE_FAILED);
                // This leaves only the loop over the names; the files removed so far are still
                // synced below before the error is returned.
                break;
            }
            outcome->superseded.push_back(name);
        }
        if (!outcome->superseded.empty()) SyncFolder(folder);
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
