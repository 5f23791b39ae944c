// The track log of a running merge: an index file of 16-byte entries (this
// object's own file) and a data stream of records (a split file set).
//
// Invariants:
//  1. A record's bytes are flushed before its index entry is written, and the
//     entry is flushed before the Record call returns; an entry is the commit
//     point of its record.  A record without an entry does not exist.
//  2. Only the last entry can be uncommitted: an entry is never written before
//     the one before it is durable.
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

#include "ImgMerge/PnImgMerge/journal/SimpleFileSpliter.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"

namespace imgmerge {

class CMergeTrackLog : public CVoFileEx {
public:
    CMergeTrackLog();
    ~CMergeTrackLog() override;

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
    Result RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length);

    // Takes the newest entry back when it announces the creation of a file that
    // another creator made instead (the name was taken between the record and
    // the exclusive create), so that Recovery never deletes a file this run
    // did not make.  Nothing when the newest entry is anything else.
    Result WithdrawCreationOfAnother();

    // Deletes the data stream files in `folder`: the pieces "VO.Track" lists,
    // a piece created but not yet listed, then "VO.Track".  Missing files are
    // no failure.  Only for a log that holds nothing to undo.
    static Result DeleteStreamFiles(const char16_t* folder);

    // Largest piece of the data stream, for writers and readers alike; tests
    // lower it to reach piece boundaries with small logs.
    static void SetStreamPieceSize(uint32_t bytes);
    static uint32_t StreamPieceSize();

private:
    // Leaves the log broken when a write or flush of its own files failed.
    Result Broke(Result failure);
    Result CheckWritable();
    // Makes the end of the log durable another way when the flush of the
    // emptied index failed: true once the index is durably gone.
    static bool VoidByDeletion(const char16_t* indexPath);
    Result AppendIndexEntry(uint32_t type, uint64_t offset, uint32_t length);
    Result RememberCreation(const uint8_t* record, uint32_t size);
    Result CopyRange(IVoFile* file, uint64_t offset, uint32_t length, uint8_t* buffer);

    CSimpleFileSpliter m_dataStream;
    Result m_broken = RC_OK;  // the failure that ended the log, 0 while usable
    static constexpr uint32_t kNoEntry = 0xFFFFFFFFu;
    uint32_t m_newestType = kNoEntry;    // type of the newest entry this object wrote
    std::u16string m_newestCreation;     // the path of the newest creation record
};

}  // namespace imgmerge
