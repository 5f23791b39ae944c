// The journalling functions every caller uses before it changes a file.
//
// Each Record... call returns only when the record and its index entry are
// durable; a caller makes the announced change only after the call succeeded.
// A failed call is final: the caller must not make the change (the record is
// not trusted, a failed flush is never retried).
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"
#include "imagelib/file/IVoFile.h"

namespace imgmerge {

class CTrackLogFunc {
public:
    CTrackLogFunc() = delete;

    // Closes whatever log is open, then creates the log in the recovery folder.
    // Fails with 0x105 and changes nothing when the folder holds a non-empty
    // "TrackLog.itm" left by an interrupted run (Recovery must run first).
    static Result CreateLogFile(const char16_t* folder);
    // del false: the log stays on disk for Recovery; true: all its files are
    // deleted.  *committed (when given, with del) tells whether the log became
    // void (its index emptied durably): from then on nothing is undone, even
    // when deleting one of its files failed.
    static Result CloseLogFile(bool del, bool* committed = nullptr);

    // Type 0: the file is about to be created.  Refused (0x105, nothing
    // written) when the name is taken: the caller creates the file as new.
    static Result RecordCreateFileLog(const char16_t* path);
    // Type 1: the file's size is about to change; the size before the change.
    static Result RecordFileSizeLog(const char16_t* path, uint32_t sizeLow, uint32_t sizeHigh);
    // Type 2: the file's last-write time is about to change; the time before it (FILETIME).
    static Result RecordFileTimeLog(const char16_t* path, const uint64_t* lastWriteTime);
    // Type 3: the file is about to be moved from path to newPath.
    static Result RecordMoveFileLog(const char16_t* path, const char16_t* newPath);
    // Type 4: the range [offset, offset + length) of the open file is about to be
    // overwritten; its current bytes are journalled.  The file's position is left
    // where the copy ended; the caller restores it.
    static Result RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length);

    // Records between BeginBatch and CommitBatch share one pair of syncs: the
    // data of all, one sync, the entries of all, one sync.  None is durable
    // before CommitBatch succeeded, and the caller makes none of their changes
    // before; so a batch holds only records whose changes all come after it.
    static Result BeginBatch();
    static Result CommitBatch();
    // Drops the records of an open batch (none of their changes was made).
    static void AbandonBatch();
};

// One batch of records; one that was begun and not committed is abandoned.
class CTrackLogBatch {
public:
    CTrackLogBatch() = default;
    ~CTrackLogBatch();
    CTrackLogBatch(const CTrackLogBatch&) = delete;
    CTrackLogBatch& operator=(const CTrackLogBatch&) = delete;

    Result Begin();
    Result Commit();

private:
    bool m_open = false;
};

}  // namespace imgmerge
