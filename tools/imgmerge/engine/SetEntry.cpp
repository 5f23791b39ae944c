/*
 * Decides whether a command may work on a set, and takes the locks it needs first. Enter locks the
 * set, then its folder, and only then looks for a journal or leftovers. Commands that only read
 * are refused if a journal waits; backup, merge and prune have it rolled back before they start;
 * recover just gets every lock and does the work itself. Each step returns kProceed or the exit
 * status to end with, and the locks are members, so they outlast the call. The order, set before
 * folder, is what the back-off in LockOtherSets relies on.
 */
#include "tools/imgmerge/engine/SetEntry.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/Platform.h"
#include "tools/imgmerge/engine/BackupIntent.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/LeftoverCleanup.h"
#include "tools/imgmerge/engine/RollBack.h"
#include "tools/imgmerge/engine/SetFolder.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

// LockOtherSets cuts this prefix off as exactly one character, so a longer one needs a change
// there too.
constexpr const char* kLockPrefix = ".";
constexpr const char* kLockSuffix = ".lock";

}  // namespace

std::string CSetEntry::SetLockPath(const std::string& folder, const std::string& name) {
    return folder + "/" + kLockPrefix + name + kLockSuffix;
}

// A_12.kzi and A.kzi both give A, so any image file of a set leads to the same lock. Without the
// extension nothing is cut: A_12 stays A_12.
std::string CSetEntry::SetNameOf(const std::string& leaf) {
    std::string name = leaf;
    if (name.size() > 4 && name.ends_with(".kzi")) {
        name.resize(name.size() - 4);
        // NAME_<n>: the n-th image file of set NAME.
        const size_t underscore = name.rfind('_');
        // Something must stand on both sides of the underscore: _3.kzi gives _3, and A_.kzi gives
        // A_.
        if (underscore != std::string::npos && underscore > 0 && underscore + 1 < name.size() &&
            std::all_of(name.begin() + static_cast<long>(underscore) + 1, name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            name.resize(underscore);
    }
    return name;
}

bool CSetEntry::Mutates() const {
    return m_command == SetCommand::Backup || m_command == SetCommand::Merge || m_command == SetCommand::Prune ||
           m_command == SetCommand::Recover;
}

// Backup is the one command that changes the set yet is not listed here: it takes the folder's
// lock exclusively for the clean-up, but gives it back before it runs.
bool CSetEntry::HoldsFolder() const {
    return m_command == SetCommand::Merge || m_command == SetCommand::Prune || m_command == SetCommand::Recover;
}

int CSetEntry::Busy(const std::string& what) {
    return m_report.Refuse("busy", kExitFailure,
                           what +
                               " is in use by another imgmerge command; try again when it has ended, or give "
                               "--wait to wait for it");
}

int CSetEntry::Enter(const std::string& set) {
    std::error_code ec;
    if (m_command == SetCommand::Recover) {
        // recover is given the folder itself. m_name stays empty, so LockOtherSets later leaves
        // out no set.
        m_folder = set;
    } else {
        const fs::path path(set);
        // A bare file name has no parent path; its folder is the current one.
        m_folder = path.has_parent_path() ? path.parent_path().string() : ".";
        m_name = SetNameOf(path.filename().string());
    }
    // Nothing to protect where there is no folder; the command says so itself.
    if (!fs::is_directory(m_folder, ec)) return kProceed;
    // A command that writes learns that it cannot before it starts anything.
    if (Mutates()) {
        std::string what;
        const Result r = CSetFolder::EnsureWritable(m_folder, false, &what);
        if (Failed(r))
            return m_report.Fail(r,
                                 what + "; nothing was changed: make the folder writable, then run the command again");
    }
    if (m_command != SetCommand::Recover) {
        // A path such as "dir/" names no set, so there is no lock file to take.
        if (m_name.empty() || m_name == "." || m_name == "..") return kProceed;
        const int status = LockSet();
        if (status != kProceed) return status;
    }
    const int status = LockFolder();
    // Only backup, merge and prune get past this line, with the set's locks still held for the
    // clean-up.
    if (status != kProceed || m_command == SetCommand::Recover || !Mutates()) return status;
    return ClearCutShortBackup();
}

int CSetEntry::ClearCutShortBackup() {
    // The locks held keep every backup of the set out: a backup record left
    // is one that never finished, and what it names goes before anything else.
    CLeftoverCleanup cleanup(m_report);
    CLeftoverFiles leftovers;
    std::string done;
    const Result r = cleanup.ClearCutShort(m_folder, plat::Utf8ToUtf16(m_name), &leftovers, &done);
    // Told before the failure check, so that what was cleared is reported even if a later step
    // failed.
    if (!done.empty()) m_report.Warning(done);
    if (Failed(r)) return m_report.Fail(r, cleanup.Problem());
    return kProceed;
}

int CSetEntry::LockSet() {
    // One backup at a time; it shares the set's lock with the readers: it
    // keeps merge and prune out, not them.
    if (m_command == SetCommand::Backup) {
        const int status = LockSetFile(&m_backupLock, CBackupIntent::LockPath(m_folder, m_name),
                                       CFileLock::Mode::Exclusive, " (a backup of it runs)");
        if (status != kProceed) return status;
    }
    // Of the commands that come here, merge and prune need the set alone. Backup and the readers
    // share it, and two backups are kept apart by the backup lock above.
    const bool exclusive = Mutates() && m_command != SetCommand::Backup;
    return LockSetFile(&m_setLock, SetLockPath(m_folder, m_name),
                       exclusive ? CFileLock::Mode::Exclusive : CFileLock::Mode::Shared, "");
}

// Maps a lock result to an exit status. With m_wait set the call may block until the lock is free
// or the wait is stopped.
int CSetEntry::LockSetFile(CFileLock* lock, const std::string& path, CFileLock::Mode mode, const std::string& why) {
    std::string problem;
    const Result r = lock->Lock(path, mode, m_wait, &problem);
    if (ResultCode(r) == RC_BUSY) return Busy("the set " + m_name + " in " + m_folder + why);
    if (ResultCode(r) == RC_STOPPED) return m_report.Fail(r, "stopped while waiting for the set " + m_name);
    if (Failed(r)) return m_report.Fail(r, problem);
    return kProceed;
}

// Locks every other set that has a lock file in the folder, since a roll-back may touch the files
// of any of them. When *retry comes back true, kProceed does not mean that the locks are held, so
// the caller must test retry first.
int CSetEntry::LockOtherSets(bool* retry) {
    *retry = false;
    m_otherLocks.clear();
    std::vector<std::string> names;
    if (DIR* dir = opendir(m_folder.c_str())) {
        while (const dirent* e = readdir(dir)) {
            const std::string file = e->d_name;
            // The folder's own lock file belongs to no set and is already held by the caller.
            if (file == kFolderLockName || !file.starts_with(kLockPrefix) || !file.ends_with(kLockSuffix)) continue;
            // For ".A.lock" this takes 7 - 1 - 5 = 1 character, the name A. This command's own set
            // is skipped below because its lock is already held.
            const std::string name = file.substr(1, file.size() - 1 - std::char_traits<char>::length(kLockSuffix));
            if (!name.empty() && name != m_name) names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        auto lock = std::make_unique<CFileLock>();
        std::string problem;
        // Never waits, whatever m_wait says: the folder's lock is held here, and a command that
        // holds this set may be waiting for the folder, so each would block the other.
        const Result r = lock->Lock(SetLockPath(m_folder, name), CFileLock::Mode::Exclusive, false, &problem);
        if (ResultCode(r) == RC_BUSY) {
            // All locks taken so far are given back, so the others can go on while this command
            // sleeps and tries again.
            m_otherLocks.clear();
            if (m_wait) {
                *retry = true;
                return kProceed;
            }
            return Busy("the set " + name + " in " + m_folder + " (its folder's journal is to be rolled back)");
        }
        if (Failed(r)) return m_report.Fail(r, problem);
        m_otherLocks.push_back(std::move(lock));
    }
    return kProceed;
}

int CSetEntry::LockFolder() {
    const std::string path = m_folder + "/" + kFolderLockName;
    for (;;) {
        std::string problem;
        const bool exclusive = Mutates();
        // Only merge, prune and recover wait for the folder. A reader or backup that finds it busy
        // goes on without it.
        const Result r = m_folderLock.Lock(path, exclusive ? CFileLock::Mode::Exclusive : CFileLock::Mode::Shared,
                                           m_wait && HoldsFolder(), &problem);
        if (ResultCode(r) == RC_BUSY) {
            if (HoldsFolder()) return Busy("the folder " + m_folder + " (a merge, prune or recover runs there)");
            return kProceed;  // the journal there is another set's, and alive
        }
        if (ResultCode(r) == RC_STOPPED) return m_report.Fail(r, "stopped while waiting for the folder " + m_folder);
        if (Failed(r)) return m_report.Fail(r, problem);

        if (!Mutates()) {
            // A reader needs the lock only for this look, which keeps it from taking the journal
            // of a merge still running for an abandoned one.
            const bool pending = CRollBack::Pending(m_folder);
            m_folderLock.Unlock();
            if (!pending) return kProceed;
            return m_report.Refuse("recover", kExitFailure,
                                   "the folder " + m_folder +
                                       " holds an interrupted merge, so its sets are not "
                                       "whole until it is rolled back: run imgmerge recover " +
                                       m_folder);
        }
        // Without leftovers the other sets are not locked, so the usual run does not disturb
        // commands working on them.
        const bool work = m_command == SetCommand::Recover || CRollBack::HasLeftovers(m_folder);
        bool retry = false;
        int status = work ? LockOtherSets(&retry) : kProceed;
        // The folder's lock is released as well, for the command that holds the busy set may need
        // it to finish. This command's own set stays locked.
        if (retry) {
            m_folderLock.Unlock();
            // This wait is a loop of its own, outside CFileLock, so it has to look for an
            // interrupt itself.
            if (CInterruptFlag::Requested())
                return m_report.Fail(CInterruptFlag::Check(__LINE__), "stopped while waiting for the folder's sets");
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
            continue;
        }
        // recover does its own work (and reports it) with every lock held.
        if (status == kProceed && work && m_command != SetCommand::Recover) status = HandleLeftovers();
        // The other sets matter only during the roll-back. recover keeps them, as its work starts
        // after Enter has returned.
        if (m_command != SetCommand::Recover) m_otherLocks.clear();
        if (!HoldsFolder()) m_folderLock.Unlock();
        return status;
    }
}

// All lock files are removed before the first unlock, so this command still holds its locks while
// the names go away. The locks are given up here, so this must be the last step of a command.
void CSetEntry::RemoveMadeLockFiles() {
    m_otherLocks.clear();
    // The folder's lock first, while the set's locks still keep other commands of it out.
    m_folderLock.RemoveMadeFile();
    m_setLock.RemoveMadeFile();
    m_backupLock.RemoveMadeFile();
    m_folderLock.Unlock();
    m_setLock.Unlock();
    m_backupLock.Unlock();
}

int CSetEntry::HandleLeftovers() {
    // Asked before Run, because a successful roll-back leaves no journal to find.
    const bool pending = CRollBack::Pending(m_folder);
    CMergerLibrary library;
    std::string problem;
    Result r = library.Load(&problem);
    if (Failed(r)) return m_report.Fail(r, problem);
    RollBackOutcome outcome;
    // The library object is local, so its merger is used only within this function.
    r = CRollBack::Run(m_folder, library.Merger(), &outcome, &problem);
    if (Failed(r))
        return m_report.Fail(r, problem + "; the set is not used and the journal is kept: run imgmerge recover " +
                                    m_folder + " once the cause is gone");
    // Empty when no file was touched, which the message below words as a merge that had changed
    // nothing yet.
    const std::string summary = outcome.Summary();
    // A recovery folder alone is what a merge stopped before its first change left.
    if (pending || (outcome.recoveryFolderRemoved && outcome.superseded.empty()))
        m_report.Warning("an interrupted merge in " + m_folder + " was rolled back first" +
                         (summary.empty() ? std::string(" (it had changed nothing yet)") : " (" + summary + ")"));
    else if (!outcome.superseded.empty())
        m_report.Warning("removed what a finished merge left in " + m_folder + " (" + summary + ")");
    return kProceed;
}

}  // namespace imgmerge::host
