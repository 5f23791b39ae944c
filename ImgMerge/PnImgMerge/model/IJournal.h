// The journal of one merge run: what every caller records before it changes
// a file.  A merger owns its journal (a track log) and hands it down; the
// parts of a run reach it only through the reference they were given.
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

class IJournal {
public:
    virtual ~IJournal() = default;

    // Closes whatever log is open, then creates the log in the recovery folder.
    // Fails with 0x105 and changes nothing when the folder holds a non-empty
    // "TrackLog.itm" left by an interrupted run (Recovery must run first).
    virtual Result CreateLogFile(const char16_t* folder) = 0;
    // del false: the log stays on disk for Recovery; true: all its files are
    // deleted.  *committed (when given, with del) tells whether the log became
    // void (its index emptied durably): from then on nothing is undone, even
    // when deleting one of its files failed.
    virtual Result CloseLogFile(bool del, bool* committed = nullptr) = 0;

    // Type 0: the file is about to be created.  Refused (0x105, nothing
    // written) when the name is taken: the caller creates the file as new.
    virtual Result RecordCreateFileLog(const char16_t* path) = 0;
    // Type 1: the file's size is about to change; the size before the change.
    virtual Result RecordFileSizeLog(const char16_t* path, uint32_t sizeLow, uint32_t sizeHigh) = 0;
    // Type 2: the file's last-write time is about to change; the time before it (FILETIME).
    virtual Result RecordFileTimeLog(const char16_t* path, const uint64_t* lastWriteTime) = 0;
    // Type 3: the file is about to be moved from path to newPath.
    virtual Result RecordMoveFileLog(const char16_t* path, const char16_t* newPath) = 0;
    // Type 4: the range [offset, offset + length) of the open file is about to be
    // overwritten; its current bytes are journalled.  The file's position is left
    // where the copy ended; the caller restores it.
    virtual Result RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) = 0;

    // Records between BeginBatch and CommitBatch share one pair of syncs: the
    // data of all, one sync, the entries of all, one sync.  None is durable
    // before CommitBatch succeeded, and the caller makes none of their changes
    // before; so a batch holds only records whose changes all come after it.
    virtual Result BeginBatch() = 0;
    virtual Result CommitBatch() = 0;
    // Drops the records of an open batch (none of their changes was made).
    virtual void AbandonBatch() = 0;
};

}  // namespace imgmerge
