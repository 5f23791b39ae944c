// Rolls an interrupted merge back from its track log, newest change first.
//
// Invariants:
//  1. An entry is undone only after the transaction file names it durably, so
//     an interrupted recovery restarts at (or just above) the entry in work.
//  2. Every undo tolerates being repeated: a second run over an entry already
//     undone leaves the files as the first run did.
//  3. The log files and the recovery folder are deleted only after every
//     entry has been undone; any failure keeps them for another run.  The
//     index goes first: once it is gone nothing is left to undo.
//  4. The whole log is checked before the first change; a log that cannot be
//     trusted leaves every file as it is.
//  5. A journal is outside input: every path it names must be a file directly
//     in the set's folder or its recovery folder, and no symbolic link is
//     followed (a link in the place of a file or folder is refused, 0x00C, and
//     so is a file with a second name).  A journal whose paths all name set
//     files of one other folder was written before the set's folder moved:
//     its paths are read as the same names here.
//  8. Only what a merge could have written is replayed: a before-image lies
//     within the largest size its file has or had by the journal's account,
//     else the journal is refused; bytes of one beyond the size an older size
//     record cuts its file back to are not written back.
//  6. Only the newest entries, those of one batch, can be ones that never
//     became durable; the log ends before the first entry that a loss left
//     as zeros (neither it nor any after it had its change started).
//  7. Entries are undone in groups, newest first: a run of entries none of
//     which moves, creates or deletes a name that another entry of the run
//     touches.  The undos of such a run set absolute values (bytes, sizes,
//     times) or act on names no other undo of the run looks at, so the run
//     can be done again from its top after any partial loss.  The
//     transaction file names the group's top before its first change; every
//     change of the group (files and folder entries) is durable before the
//     next group's transaction record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/RecoveryScope.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/ResultCodes.h"
#include "platform/Platform.h"

namespace imgmerge {

class CMergeRecoveryer {
public:
    // host: asked when an undo's write meets a full disk; it outlives the object.
    explicit CMergeRecoveryer(const IHostLink* host = nullptr);
    ~CMergeRecoveryer();
    CMergeRecoveryer(const CMergeRecoveryer&) = delete;
    CMergeRecoveryer& operator=(const CMergeRecoveryer&) = delete;

    // basePath: the folder in which the image set's files are saved.
    Result Init(const char16_t* basePath);
    // True when "TrackLog.itm" exists and is longer than 0 bytes, or when the
    // recovery folder is left with a log that holds nothing (Recovery clears it).
    Result NeedToRecovery(bool* need);
    // The whole rollback.  A failure keeps the log for another run.
    Result Recovery();
    // Called after every entry with the entries done and the entries to go
    // through in all; a false answer stops the roll-back (0x01A, the log and
    // its transaction record kept, so that the next run goes on from there).
    using ProgressFn = bool (*)(uintptr_t context, uint64_t done, uint64_t total);
    void SetProgress(ProgressFn fn, uintptr_t context) {
        m_progress = fn;
        m_progressContext = context;
    }

    // Files named by number.
    enum : uint32_t { FILE_INDEX = 0, FILE_TRAN = 1, FILE_TRAN_BACKUP = 2 };

    Result GetFilePath(uint32_t fileNumber, char16_t* dest, uint32_t destUnits) const;

    // The set folders the journal's entries name files of, as it was written
    // (one: the folder it was written for); a read-only look, for messages.
    Result WrittenFor(std::vector<std::u16string>* folders);

private:
    // Files by what the entries, oldest first, say of them.
    struct FileSizes {
        struct File {
            uint64_t largest = 0;    // the largest size recorded, or the file has now
            bool sized = false;      // a size record was read
            uint64_t firstSize = 0;  // the size the oldest size record restores
            bool present = false;    // there now
        };
        std::map<std::u16string, uint32_t> fileAt;  // name -> the file it names
        std::vector<File> files;
    };
    // A write record's range, and the size an older size record cuts its file to.
    struct BeforeImage {
        uint32_t file = 0;
        uint64_t offset = 0, end = 0;
        uint32_t entry = 0;
        bool cut = false;
        uint64_t cutAt = 0;
    };

    Result IndexSize(uint64_t* size) const;
    Result OpenLogFile();
    Result OpenDataStream();
    Result CloseLogFile(bool allUndone);
    Result FileExisted(uint32_t fileNumber, bool* exists) const;
    Result DeleteLogFile(uint32_t fileNumber, plat::FolderSync sync = plat::FolderSync::Now);
    Result DeleteTempDirectory();
    Result ReadLogItem();
    // forRecovery: the entries are made durable as this recovery goes by them.
    Result ReadEntries(bool forRecovery);
    // Calls `visit` with the header of every entry of a type this library
    // writes, each checked to lie within the data stream.
    Result ForEachRecordHeader(
        const std::function<Result(uint32_t entry, const TrackLogIndexEntry&, const uint8_t* header)>& visit) const;
    // The set folders the entries name files of, whether every path, as
    // written, lies in this folder, and whether every path names a set file.
    Result JournalFolders(std::set<std::u16string>* folders, bool* allHere, bool* setNames) const;
    // Reads the journal against the folder it lies in when it was written
    // for one other folder (the set's folder moved since).
    Result ChooseRecordedFolder();
    // A path field, read as the name it gives here.
    bool ReadEntryPath(const uint8_t* field, char16_t* path) const;
    Result NoteSizes(uint32_t entry, const TrackLogIndexEntry& item, const uint8_t* header, FileSizes* sizes,
                     std::vector<BeforeImage>* images) const;
    // Refuses a before-image beyond what its file could have held.
    // Notes where an undo stops writing because an older size record cuts there.
    Result CheckBeforeImages(FileSizes* sizes, const std::vector<BeforeImage>& images);
    Result CheckRecordHeader(const TrackLogIndexEntry& item, uint32_t* headerBytes) const;
    Result CheckLogItems();
    // The recovery folder and the log's own files are what they should be
    // (no link in their place).
    Result CheckOwnFiles() const;
    // Every path of an entry lies in the set's folder or its recovery folder.
    Result CheckRecordPaths(uint32_t entry, const TrackLogIndexEntry& item, const uint8_t* header) const;
    Result ReadItemIndex();
    Result RecoveryAllItems();
    // The lowest entry of the group whose top is `top` (invariant 7).
    Result FindGroupBottom(uint32_t top, uint32_t* bottom) const;
    // The names an entry's undo touches, and whether it moves, creates or deletes one.
    Result EntryNames(const TrackLogIndexEntry& item, std::u16string* first, std::u16string* second,
                      bool* renames) const;
    // Undoes entries top down to bottom; the first change is preceded by the
    // transaction record of top, and the last followed by SyncGroup.
    Result RecoveryGroup(uint32_t top, uint32_t bottom, uint64_t total);
    Result RecoveryItem(uint32_t entry);
    // Makes every change of the group durable: the files it wrote, then its
    // folders' entries.
    Result SyncGroup();
    // The group's open file of `path`, opened for the undo on first use.
    Result GroupFile(const char16_t* path, CVoFileEx** file);
    // Whether undoing the entry would change a file (a read-only look).
    Result ChangesSomething(const TrackLogIndexEntry& item, bool* changes) const;
    Result RecordTran(uint32_t entry);
    Result BackupTranFile(uint32_t entry);
    Result RecordTranIndex(bool toBackup, uint32_t entry);
    // *present is false for a missing or damaged record; a file that exists
    // but cannot be read fails.
    Result ReadTranIndex(bool fromBackup, uint32_t* entry, bool* present);
    Result ReadRecord(const TrackLogIndexEntry& item, void* buffer, uint32_t length) const;
    Result ReadPathRecord(const TrackLogIndexEntry& item, uint32_t length, uint8_t* record, char16_t* path) const;
    Result CreateFileRecovery(const TrackLogIndexEntry& item);
    Result FileSizeRecovery(const TrackLogIndexEntry& item);
    Result FileTimeRecovery(const TrackLogIndexEntry& item);
    // Puts back the old value (size or last-write time) a record holds after its path.
    Result RestoreJournalledValue(const TrackLogIndexEntry& item, uint32_t recordBytes,
                                  Result (CVoFileEx::*restore)(uint64_t));
    Result MoveFileRecovery(const TrackLogIndexEntry& item);
    Result WriteFileRecovery(const TrackLogIndexEntry& item);
    void Reset();

    bool m_initialised = false;
    CRecoveryScope m_scope;
    char16_t m_basePath[kPathUnits] = {};
    char16_t m_recoveryFolder[kPathUnits] = {};
    char16_t m_indexPath[kPathUnits] = {};
    char16_t m_tranPath[kPathUnits] = {};
    char16_t m_tranBackupPath[kPathUnits] = {};
    // The open log: the index file (read-only) and the data stream.
    struct LogFiles;
    std::unique_ptr<LogFiles> m_log;
    std::vector<TrackLogIndexEntry> m_items;
    // The files the group in work changed, by path, and whether each has
    // changes not yet synced.
    struct GroupFileState {
        ComPtr<CVoFileEx> file;
        bool dirty = false;
    };
    std::map<std::u16string, GroupFileState> m_groupFiles;
    // Entry -> the offset from which its before-image is not written back.
    std::map<uint32_t, uint64_t> m_writeCuts;
    uint32_t m_currentItem = 0xFFFFFFFFu;
    const IHostLink* m_host;
    ProgressFn m_progress = nullptr;
    uintptr_t m_progressContext = 0;
};

}  // namespace imgmerge
