// Rolls an interrupted merge back from its track log, newest change first.
//
// Invariants:
//  1. An entry is undone only after the transaction file names it durably, so
//     an interrupted recovery restarts at (or just above) the entry in work.
//  2. Every undo tolerates being repeated: a second run over an entry already
//     undone leaves the files as the first run did.
//  3. The log files and the recovery folder are deleted only after every
//     entry has been undone; any failure keeps them for another run.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

// One 16-byte entry of "TrackLog.itm".
struct TrackLogIndexEntry {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

class CMergeRecoveryer {
public:
    CMergeRecoveryer();
    ~CMergeRecoveryer();
    CMergeRecoveryer(const CMergeRecoveryer&) = delete;
    CMergeRecoveryer& operator=(const CMergeRecoveryer&) = delete;

    // basePath: the folder in which the image set's files are saved.
    Result Init(const char16_t* basePath);
    // True when "TrackLog.itm" exists and is longer than 0 bytes.
    Result NeedToRecovery(bool* need);
    // The whole rollback.  A failure keeps the log for another run.
    Result Recovery();

    // Files named by number.
    enum : uint32_t { FILE_INDEX = 0, FILE_TRAN = 1, FILE_TRAN_BACKUP = 2 };
    static constexpr uint32_t kPathUnits = 272;

    Result GetFilePath(uint32_t fileNumber, char16_t* dest, uint32_t destUnits) const;

private:
    Result OpenLogFile();
    Result CloseLogFile(bool allUndone);
    Result FileExisted(uint32_t fileNumber, bool* exists) const;
    Result DeleteLogFile(uint32_t fileNumber);
    Result DeleteTempDirectory();
    Result ReadLogItem();
    Result ReadItemIndex();
    Result RecoveryAllItems();
    Result RecoveryItem(uint32_t entry);
    Result RecordTran(uint32_t entry);
    Result BackupTranFile(uint32_t entry);
    Result RecordTranIndex(bool toBackup, uint32_t entry);
    Result ReadTranIndex(bool fromBackup, uint32_t* entry);
    Result ReadRecord(const TrackLogIndexEntry& item, void* buffer, uint32_t length);
    Result CreateFileRecovery(const TrackLogIndexEntry& item);
    Result FileSizeRecovery(const TrackLogIndexEntry& item);
    Result FileTimeRecovery(const TrackLogIndexEntry& item);
    Result MoveFileRecovery(const TrackLogIndexEntry& item);
    Result WriteFileRecovery(const TrackLogIndexEntry& item);
    void Reset();

    bool m_initialised = false;
    char16_t m_basePath[kPathUnits] = {};
    char16_t m_recoveryFolder[kPathUnits] = {};
    char16_t m_indexPath[kPathUnits] = {};
    char16_t m_tranPath[kPathUnits] = {};
    char16_t m_tranBackupPath[kPathUnits] = {};
    // The open log: the index file (read-only) and the data stream.
    struct LogFiles;
    std::unique_ptr<LogFiles> m_log;
    std::vector<TrackLogIndexEntry> m_items;
    uint32_t m_currentItem = 0xFFFFFFFFu;
};

}  // namespace imgmerge
