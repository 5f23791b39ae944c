// What every command does before it touches a set: one command at a time per
// set, and no set used while an interrupted merge is pending in its folder.
//
// Locks (flock on empty files kept in the set's folder):
//   DIR/.NAME.backup-lock  exclusive for backup: one backup at a time;
//   DIR/.NAME.lock      exclusive for merge and prune; shared for backup,
//                       list, verify and restore (a backup only adds files,
//                       so the complete versions can be read beside it);
//   DIR/.imgmerge.lock  the folder's journal: exclusive for merge, prune and
//                       recover for their whole run; backup, list, verify
//                       and restore only look whether it is free, never wait
//                       for it, and when it is taken the journal in the folder
//                       belongs to a command at work on another set.
// A command that finds a lock taken waits with --wait, or ends at once
// (status 1) saying what is busy.  Every set lock is taken before the folder
// lock; a command that needs more locks once it holds the folder's (recover,
// or a roll-back) only tries them, and lets everything go before it waits, so
// that two commands never wait for each other.
//
// A pending roll-back (a journal in DIR/VORecovery) is undone first by
// backup, merge and prune, which say so; list, verify and restore refuse and
// name `imgmerge recover DIR`.  Files a finished merge left behind (its
// superseded ".T" files) are removed by the next mutating command, and so
// are the files a backup that never finished left (named by its record,
// DIR/.NAME.backup): backup, merge and prune remove them and say so.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/FileLock.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/MergerLibrary.h"

namespace imgmerge::host {

enum class SetCommand { Backup, Merge, Prune, Recover, List, Verify, Restore };

class CSetEntry {
public:
    static constexpr int kProceed = -1;
    static constexpr const char* kFolderLockName = ".imgmerge.lock";
    static constexpr unsigned kWaitStepMs = 100;

    CSetEntry(CHostReport& report, SetCommand command, bool wait)
        : m_report(report), m_command(command), m_wait(wait) {}
    CSetEntry(const CSetEntry&) = delete;
    CSetEntry& operator=(const CSetEntry&) = delete;

    // `set` is DIR/NAME or a file of the set (for recover: the folder).
    // Returns kProceed with the locks held until this object ends, or the
    // exit status the command ends with.
    int Enter(const std::string& set);

    const std::string& Folder() const { return m_folder; }
    // The set's lock is held (a new set's folder did not exist at Enter).
    bool Locked() const { return m_setLock.Held(); }
    // Removes the lock files this entry made, each only while no other
    // command has it (a backup that failed leaves the folder as it found it),
    // and lets every lock go.
    void RemoveMadeLockFiles();
    const std::string& SetName() const { return m_name; }
    // The lock file of set NAME in DIR.
    static std::string SetLockPath(const std::string& folder, const std::string& name);
    // The set name a command line's SET stands for (NAME of DIR/NAME_n.kzi).
    static std::string SetNameOf(const std::string& leaf);

private:
    bool Mutates() const;
    bool HoldsFolder() const;
    int LockSet();
    int LockSetFile(CFileLock* lock, const std::string& path, CFileLock::Mode mode, const std::string& why);
    int LockFolder();
    int LockOtherSets(bool* retry);
    int HandleLeftovers();
    int ClearCutShortBackup();
    int Busy(const std::string& what);

    CHostReport& m_report;
    SetCommand m_command;
    bool m_wait;
    std::string m_folder;
    std::string m_name;
    CFileLock m_backupLock;
    CFileLock m_setLock;
    CFileLock m_folderLock;
    std::vector<std::unique_ptr<CFileLock>> m_otherLocks;
};

}  // namespace imgmerge::host
