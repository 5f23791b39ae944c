// What a backup at work is writing, kept where a later command finds it.
//
// Before its first new image file a backup makes DIR/.NAME.backup (as new,
// mode 0600, never through a link), writes its record and syncs it; before
// each new file it notes the file's number there, synced, and it removes the
// record only once the version's last file, the block hash file and the
// folder's entries are durable.  A record that is there therefore names every
// file of a backup that never finished, whatever those files look like, and a
// file it does not name was not made by such a backup.
//
// The record is 64 bytes: the magic "IMBI", the format (1) and two slots, each
// a sequence number, the version made, its first and the last begun file
// number (0xFFFFFFFF: none yet) and a CRC-32 of the magic, format and slot.
// Each update writes the slot the last one did not, so that a write torn by a
// power loss leaves the other intact.  The newest sound slot holds.
//
// While the backup runs it holds DIR/.NAME.backup-lock exclusively (flock);
// a reader that finds that lock taken knows the record's backup is alive.
#pragma once

#include <cstdint>
#include <string>

#include "imgmerge/ResultCodes.h"
#include "platform/Platform.h"

namespace imgmerge::host {

struct BackupIntentRecord {
    static constexpr uint32_t kNoFile = 0xFFFFFFFFu;
    uint32_t version = 0;         // the number of the version being made
    uint32_t firstFile = 0;       // its first image file
    uint32_t lastFile = kNoFile;  // the last file it began, kNoFile before the first
    bool Names(uint32_t fileNumber) const {
        return lastFile != kNoFile && fileNumber >= firstFile && fileNumber <= lastFile;
    }
};

class CBackupIntent {
public:
    enum class State { Absent, Sound, Damaged };

    CBackupIntent() = default;
    ~CBackupIntent();
    CBackupIntent(const CBackupIntent&) = delete;
    CBackupIntent& operator=(const CBackupIntent&) = delete;

    // DIR/.NAME.backup and DIR/.NAME.backup-lock.
    static std::string RecordPath(const std::string& folder, const std::string& name);
    static std::string LockPath(const std::string& folder, const std::string& name);

    // Makes the record of version `version`, whose first file is `firstFile`,
    // and makes it durable, folder entry included.  RC_CANNOT_MAKE when a
    // record is there already.
    Result Begin(const std::string& folder, const std::string& name, uint32_t version, uint32_t firstFile);
    // Notes that file `fileNumber` is about to be made; durable on return.
    Result NoteFile(uint32_t fileNumber);
    // Removes the record and syncs the folder: the backup is finished, or
    // every file it made is gone again.
    Result End();
    bool Active() const { return m_file != plat::kInvalidHandle; }

    // Reads the record of set NAME in DIR.  A record that is not a plain file
    // of 64 bytes with a sound slot is Damaged; *record is set when Sound.
    static State Read(const std::string& folder, const std::string& name, BackupIntentRecord* record);
    // Removes a record found in the folder (Absent is no failure).
    static Result Remove(const std::string& folder, const std::string& name);
    // Whether a backup of the set runs now (its lock is taken).
    static bool BackupAlive(const std::string& folder, const std::string& name);

private:
    Result WriteSlot();

    plat::FileHandle m_file = plat::kInvalidHandle;
    std::u16string m_path;
    BackupIntentRecord m_record;
    uint32_t m_sequence = 0;
};

}  // namespace imgmerge::host
