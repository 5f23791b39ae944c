// The track log of a running merge: an index file of 16-byte entries (this
// object's own file) and a data stream of records (a split file set).
//
// Invariants:
//  1. A record's bytes are flushed before its index entry is written, and the
//     entry is flushed before the Record call returns; an entry is the commit
//     point of its record.  A record without an entry does not exist.
//  2. Only the newest entries, those of one batch, can be uncommitted: an
//     entry is never written before the ones before it are durable.  The
//     entries of a batch are written together after the data of all its
//     records are flushed, and flushed together; a power loss may keep any of
//     them or none (torn: zeros where one did not arrive), and none of their
//     changes was started.
//  3. A failed write or flush of the log's own files is final: the log takes
//     no further record, so no entry can follow a torn or unsynced one (a
//     failed fsync is never retried and carried on from).
//  4. A log left by an interrupted run is never overwritten: creating a log
//     where a non-empty "TrackLog.itm" exists fails and changes nothing.  An
//     empty one is deleted and made anew (exclusively: a racing creator is
//     refused), after the leftovers beside it (stale data stream files,
//     transaction files of an earlier recovery) are deleted.
//
// States: closed --CreateFileW--> open --Record...--> open
//         open --CloseFile--> closed (log kept)    open --DeleteFileW--> closed (log gone)
//         open --failed write/flush--> broken (Record... refused) --CloseFile/DeleteFileW--> closed
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "ImgMerge/PnImgMerge/journal/SimpleFileSpliter.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "platform/Platform.h"

namespace imgmerge {

class CMergeTrackLog : public CVoFileEx, public IJournal {
public:
    // host: asked when a write of the log's own files meets a full disk.
    explicit CMergeTrackLog(const IHostLink* host = nullptr);
    ~CMergeTrackLog() override;

    // IJournal: the records of one merge run, over the calls below.
    Result CreateLogFile(const char16_t* folder) override;
    Result CloseLogFile(bool del, bool* committed = nullptr) override;
    Result RecordCreateFileLog(const char16_t* path) override;
    Result RecordFileSizeLog(const char16_t* path, uint32_t sizeLow, uint32_t sizeHigh) override;
    Result RecordFileTimeLog(const char16_t* path, const uint64_t* lastWriteTime) override;
    Result RecordMoveFileLog(const char16_t* path, const char16_t* newPath) override;

    // Creates the log in the recovery folder.
    Result CreateFileW(const char16_t* folder);
    // Closes the index file and the data stream; the log stays on disk.
    Result CloseFile();
    // Empties the index durably (the log is void from then on), closes it and
    // deletes every file of the log.  *committed (when given) tells whether
    // the empty index became durable; when it did not, the log is closed and
    // every file of it kept, for Recovery.
    Result DeleteFileW(bool* committed = nullptr);
    // Appends one record and its index entry.
    Result RecordLog(uint32_t type, const void* data, uint32_t size);
    // Appends a type 4 record with the range's current bytes read from `file`.
    Result RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) override;

    // Opens a batch: the records that follow, up to CommitBatch, share one
    // pair of syncs, one of the data stream after all their bytes are
    // written and one of the index after all their entries.  None of them
    // is durable, nor may a change it announces be made, before CommitBatch
    // has succeeded.  A batch open already goes on.
    Result BeginBatch() override;
    // Writes and syncs the entries of the open batch; nothing when none is open.
    Result CommitBatch() override;
    // Drops the records of an open batch: they never get their entries (the
    // caller made none of their changes).
    void AbandonBatch() override;
    bool InBatch() const { return m_inBatch; }

    // Takes the newest entry back when it announces the creation of a file that
    // another creator made instead (the name was taken between the record and
    // the exclusive create), so that Recovery never deletes a file this run
    // did not make.  Nothing when the newest entry is anything else.
    Result WithdrawCreationOfAnother();

    // Deletes the data stream files in `folder`: the pieces "VO.Track" lists,
    // a piece created but not yet listed, then "VO.Track".  Missing files are
    // no failure.  Only for a log that holds nothing to undo.  `sync`: each
    // deletion syncs the folder, or leaves it to plat::SyncDeferredFolders.
    static Result DeleteStreamFiles(const char16_t* folder, plat::FolderSync sync = plat::FolderSync::Now);

    // Largest piece of the data stream, for writers and readers alike; tests
    // lower it to reach piece boundaries with small logs.
    static void SetStreamPieceSize(uint32_t bytes);
    static uint32_t StreamPieceSize();

private:
    // Leaves the log broken when a write or flush of its own files failed.
    Result Broke(Result failure);
    Result CheckWritable();
    // Queues the entry of a record whose bytes are written; outside a batch
    // the stream is flushed and the entry written and flushed at once.
    Result CommitRecord(uint32_t type, uint64_t offset, uint32_t length, const uint8_t* record);
    Result AppendIndexEntries();
    Result QueueEntry(uint32_t type, uint64_t offset, uint32_t length, const uint8_t* record);
    // Makes the end of the log durable another way when the flush of the
    // emptied index failed: true once the index is durably gone.
    static bool VoidByDeletion(const char16_t* indexPath);
    Result RecordPathAndValue(uint32_t type, const char16_t* path, uint64_t value);
    Result CopyRange(IVoFile* file, uint64_t offset, uint32_t length, uint8_t* buffer);

    CSimpleFileSpliter m_dataStream;
    Result m_broken = RC_OK;  // the failure that ended the log, 0 while usable
    // An entry not yet written, and the path of a creation record (empty for others).
    struct PendingEntry {
        TrackLogIndexEntry entry;
        std::u16string createdPath;
    };
    bool m_inBatch = false;
    std::vector<PendingEntry> m_pending;  // the open batch's entries, oldest first
    std::vector<PendingEntry> m_newest;   // the entries the last commit wrote
};

}  // namespace imgmerge
