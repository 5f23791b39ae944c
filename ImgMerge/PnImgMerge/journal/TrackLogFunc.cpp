/*
 * Turns each announced change into a fixed-layout record and passes it to the process's one track
 * log. A caller records a change before making it, so that a recovery can undo it. Paths are
 * written into zero-filled fields by PutPath, and each call fetches the log afresh through GetLog.
 * CTrackLogBatch ties a begun batch to a scope: leaving the scope without Commit abandons it.
 */
#include "ImgMerge/PnImgMerge/journal/TrackLogFunc.h"

#include <cstring>
#include <exception>

#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "frame/Trace.h"
#include "frame/VOSingletonT.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

// The process's one track log; a use during process exit is refused.
Result GetLog(CMergeTrackLog** log) {
    // GetInstance reports a refusal by throwing; it is turned into a result code here, as the
    // callers work with codes only.
    try {
        *log = CVOSingletonT<CMergeTrackLog>::GetInstance();
        return RC_OK;
    } catch (const std::exception&) {
        *log = nullptr;
        return VO_ERR(RC_NO_OBJECT);
    }
}

// Copies a path into a zero-filled path field; a path that does not fit
// whole is refused, never cut.
Result PutPath(uint8_t* field, const char16_t* path) {
    if (!path || !path[0]) return VO_ERR(RC_INVALID_ARG);
    const size_t units = plat::U16Length(path);
    // A path of exactly kPathUnits units is refused, since the field must keep room for its
    // terminator.
    if (units >= kPathUnits) return VO_ERR(RC_BAD_PATH);
    std::memset(field, 0, kTrackPathBytes);
    for (size_t i = 0; i < units; ++i) {
        // Low byte first, whatever the byte order of the host: u'A' is stored as 41 00.
        field[2 * i] = static_cast<uint8_t>(path[i]);
        field[2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
    }
    return RC_OK;
}

Result RecordPathAndValue(uint32_t type, const char16_t* path, uint64_t value) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackPathBytes + 8];
        VO_CHECK(nRet, PutPath(record, path));
        // The value follows the 544-byte path field directly, which makes a record of 552 bytes
        // for both types.
        StoreLe64(record + kTrackPathBytes, value);
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        VO_CHECK(nRet, log->RecordLog(type, record, sizeof(record)));
    } while (false);
    return nRet;
}

}  // namespace

Result CTrackLogFunc::CreateLogFile(const char16_t* folder) {
    Result nRet = RC_OK;
    do {
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        // The outcome of closing an earlier log is only traced, so it does not stop the new one
        // from being created.
        VO_TRACE_TEMP(log->CloseFile());
        VO_CHECK(nRet, log->CreateFileW(folder));
    } while (false);
    return nRet;
}

Result CTrackLogFunc::CloseLogFile(bool del, bool* committed) {
    Result nRet = RC_OK;
    // Set before anything can fail, so the caller reads a defined value even when the log cannot
    // be had.
    if (committed) *committed = false;
    do {
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        if (del) VO_CHECK(nRet, log->DeleteFileW(committed));
        if (!del) {
            VO_TRACE_TEMP(log->WithdrawCreationOfAnother());
            VO_CHECK(nRet, log->CloseFile());
        }
    } while (false);
    return nRet;
}

Result CTrackLogFunc::RecordCreateFileLog(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackCreateRecordBytes];
        VO_CHECK(nRet, PutPath(record, path));
        // Recovery deletes what a creation record names: it may only ever name
        // a file this run is about to make, never one that is there already.
        plat::NodeKind kind = plat::NodeKind::Missing;
        // A failed look is refused like an existing file: without knowing that the name is free, a
        // record could make recovery delete something this run did not create.
        if (!plat::GetNodeKind(path, &kind)) {
            nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
            VO_TRACE_FILE(path, plat::GetLastError(), nRet);
            break;
        }
        if (kind != plat::NodeKind::Missing) {
            nRet = VO_MAKE(RC_OPEN_FAILED);
            VO_TRACE_FILE(path, plat::ERROR_FILE_EXISTS, nRet);
            break;
        }
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        VO_CHECK(nRet, log->RecordLog(TRACK_CREATE_FILE, record, sizeof(record)));
    } while (false);
    return nRet;
}

Result CTrackLogFunc::RecordFileSizeLog(const char16_t* path, uint32_t sizeLow, uint32_t sizeHigh) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 0x100000000.
    return VO_TRACED(RecordPathAndValue(TRACK_FILE_SIZE, path, static_cast<uint64_t>(sizeHigh) << 32 | sizeLow));
}

Result CTrackLogFunc::RecordFileTimeLog(const char16_t* path, const uint64_t* lastWriteTime) {
    if (!lastWriteTime) return VO_ERR(RC_INVALID_ARG);
    return VO_TRACED(RecordPathAndValue(TRACK_FILE_TIME, path, *lastWriteTime));
}

Result CTrackLogFunc::RecordMoveFileLog(const char16_t* path, const char16_t* newPath) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackMoveRecordBytes];
        VO_CHECK(nRet, PutPath(record, path));
        // The new path takes the second field, at byte 544. Either path being unusable stops the
        // call before anything reaches the log.
        VO_CHECK(nRet, PutPath(record + kTrackPathBytes, newPath));
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        VO_CHECK(nRet, log->RecordLog(TRACK_MOVE_FILE, record, sizeof(record)));
    } while (false);
    return nRet;
}

Result CTrackLogFunc::RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) {
    Result nRet = RC_OK;
    do {
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        // No record is built here: the log gets the file and the range, since the record must also
        // hold the bytes that are there before the write.
        VO_CHECK(nRet, log->RecordWriteFileLog(file, offsetLow, offsetHigh, length));
    } while (false);
    return nRet;
}

Result CTrackLogFunc::BeginBatch() {
    Result nRet = RC_OK;
    do {
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        VO_CHECK(nRet, log->BeginBatch());
    } while (false);
    return nRet;
}

Result CTrackLogFunc::CommitBatch() {
    Result nRet = RC_OK;
    do {
        CMergeTrackLog* log = nullptr;
        VO_CHECK(nRet, GetLog(&log));
        VO_CHECK(nRet, log->CommitBatch());
    } while (false);
    return nRet;
}

void CTrackLogFunc::AbandonBatch() {
    CMergeTrackLog* log = nullptr;
    // Has no result to give, as the batch destructor calls it; when the log cannot be had, nothing
    // is done.
    if (Succeeded(GetLog(&log))) log->AbandonBatch();
}

CTrackLogBatch::~CTrackLogBatch() {
    if (m_open) CTrackLogFunc::AbandonBatch();
}

Result CTrackLogBatch::Begin() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, CTrackLogFunc::BeginBatch());
        // Set only after the batch has begun, so a failed Begin does not make the destructor
        // abandon a batch that this object does not own.
        m_open = true;
    } while (false);
    return nRet;
}

Result CTrackLogBatch::Commit() {
    // Cleared before the call, so the destructor does not abandon the batch after CommitBatch,
    // whether that succeeds or fails.
    m_open = false;
    return VO_TRACED(CTrackLogFunc::CommitBatch());
}

}  // namespace imgmerge
