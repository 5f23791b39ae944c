// Keeps a path, mode and position beside the base file's handle, so that a failed write can be
// repeated on a freshly opened one. Open sets these fields, Seek, Read, Write and SetSize keep the
// position level with the handle, and Close clears them. When a write fails, RetryWrite loops over
// AskHost for the decision, RetryOpen for the handle and the base write for the data. That path
// calls the base class directly, because the overrides would reset the remembered fields or start
// a nested retry.
#define VO_SOURCE_UNIT "VoFileWinEx"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"

#include <cstring>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "frame/Trace.h"

namespace imgmerge {

// m_path has no initialiser, so Forget gives it its first contents. The host is only borrowed and
// must outlive the writes.
CVoFileEx::CVoFileEx(const IHostLink* host) : m_host(host) { Forget(); }

CVoFileEx::~CVoFileEx() { Close(); }

void CVoFileEx::Forget() {
    std::memset(m_path, 0, sizeof(m_path));
    m_mode = 0;
    m_position = 0;
}

Result CVoFileEx::Open(const char16_t* path, uint32_t mode) {
    Result nRet = RC_OK;
    do {
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        const size_t chars = plat::U16Length(path);
        if (chars > kMaxOpenPathChars) VO_FAIL(nRet, RC_BAD_PATH);
        // The path is remembered only once the file is ours: an open refused
        // because the object is already open must not change what a retry
        // would reopen.
        nRet = CVoFile::Open(path, mode);
        if (Failed(nRet)) {
            // OpenEx looks at the open's error after we return.
            const uint32_t lastError = plat::GetLastError();
            VO_TRACE_RET(nRet);
            plat::SetLastError(lastError);
            break;
        }
        // Zeroing first supplies the terminator: the copy takes the path's characters without
        // their closing zero.
        std::memset(m_path, 0, sizeof(m_path));
        std::memcpy(m_path, path, chars * sizeof(char16_t));
        m_mode = mode;
        m_position = 0;
    } while (false);
    return nRet;
}

Result CVoFileEx::OpenEx(const char16_t* path, uint32_t mode) {
    Result nRet = RC_OK;
    do {
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        nRet = Open(path, mode);
        if (Succeeded(nRet)) break;
        const uint32_t lastError = plat::GetLastError();
        VO_TRACE_RET(nRet);
        if (mode != VO_OPEN_READWRITE || lastError != plat::ERROR_ACCESS_DENIED) break;

        // A read-only image file: make it writable and try once more.
        Result tempRet = CMergerPublicFunc::ChangeFileAttributes(path, 0, plat::FILE_ATTRIBUTE_READONLY);
        // Going through our own Open again makes the second try remember path, mode and position
        // like a first success. If either step fails, the caller still gets the first open's code.
        if (Succeeded(tempRet)) tempRet = Open(path, mode);
        if (Succeeded(tempRet)) {
            nRet = RC_OK;
        } else {
            VO_TRACE_TEMP(tempRet);
        }
    } while (false);
    return nRet;
}

Result CVoFileEx::Close() {
    // A failed retry may have left the handle closed with the path still
    // remembered: forget it either way.
    if (IsOpen()) CVoFile::Close();
    Forget();
    return RC_OK;
}

Result CVoFileEx::Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method, uint64_t* newPosition) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        uint64_t position = 0;
        VO_CHECK(nRet, CVoFile::Seek(distanceLow, distanceHigh, method, &position));
        m_position = position;
        if (newPosition) *newPosition = position;
    } while (false);
    return nRet;
}

Result CVoFileEx::Read(void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        if (!buffer || length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t got = 0;
        VO_CHECK(nRet, CVoFile::Read(buffer, length, &got));
        // Counts the bytes delivered, not those asked for: a request for 100 that returns 40 moves
        // the position by 40.
        m_position += got;
        if (read) *read = got;
    } while (false);
    return nRet;
}

Result CVoFileEx::Write(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        if (!buffer || length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t moved = 0;
        nRet = CVoFile::Write(buffer, length, &moved);
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            // m_position still names the start of this buffer, which lets RetryWrite send all of
            // it again over whatever the first try left behind. On success moved holds the count
            // of the final write, so the position advances once.
            const Result retryRet = RetryWrite(buffer, length, &moved, nRet);
            if (Failed(retryRet)) {
                VO_TRACE_TEMP(retryRet);
                // Part of the buffer may have reached the file; the next write
                // still belongs at the remembered position.
                if (IsOpen())
                    VO_TRACE_TEMP(CVoFile::Seek(LowPart(m_position), HighPart(m_position), VO_SEEK_BEGIN, nullptr));
                if (written) *written = 0;
                break;
            }
            nRet = RC_OK;
        }
        m_position += moved;
        if (written) *written = moved;
    } while (false);
    return nRet;
}

Result CVoFileEx::GetSize(uint64_t* size) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        if (!size) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CVoFile::GetSize(size));
    } while (false);
    return nRet;
}

Result CVoFileEx::SetSize(uint64_t size) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        // Seek takes the high half as a signed number, so a size of 2^63 or more would become a
        // negative distance.
        if (static_cast<int64_t>(size) < 0) VO_FAIL(nRet, RC_INVALID_ARG);
        uint64_t position = 0;
        // The system sets the end at the handle's current position, hence the seek first. Our own
        // Seek has then already moved m_position, even if setting the end fails afterwards.
        VO_CHECK(nRet, Seek(LowPart(size), HighPart(size), VO_SEEK_BEGIN, &position));
        if (position != size) VO_FAIL(nRet, RC_POSITION_MISMATCH);
        if (!plat::SetEndOfFile(NativeHandle())) VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        m_position = size;
    } while (false);
    return nRet;
}

Result CVoFileEx::GetTime(uint64_t* lastWrite) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        if (!lastWrite) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!plat::GetFileTime(NativeHandle(), lastWrite)) VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
    } while (false);
    return nRet;
}

Result CVoFileEx::SetTime(uint64_t lastWrite) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        if (!plat::SetFileTime(NativeHandle(), lastWrite)) VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
    } while (false);
    return nRet;
}

Result CVoFileEx::RetryOpen(const char16_t* path, uint32_t mode) {
    Result nRet = RC_OK;
    do {
        // Our own Close and Open would wipe what the retry depends on: Close clears path, mode and
        // position, and Open resets the position and zeroes m_path, the very buffer RetryWrite
        // passes as path.
        CVoFile::Close();
        VO_CHECK(nRet, CVoFile::Open(path, mode));
        uint64_t size = 0;
        // A file longer than m_position is accepted, since the failed write may have added bytes
        // that the retry overwrites. With the position at 4096, a size of 5000 passes and 1000
        // fails.
        VO_CHECK(nRet, CVoFile::GetSize(&size));
        // Cut below the place we were writing: what was written is gone.
        if (size < m_position) VO_FAIL(nRet, mode == VO_OPEN_READ ? RC_READ_FAILED : RC_WRITE_FAILED);
        uint64_t position = 0;
        VO_CHECK(nRet, CVoFile::Seek(LowPart(m_position), HighPart(m_position), VO_SEEK_BEGIN, &position));
        if (position != m_position) VO_FAIL(nRet, RC_POSITION_MISMATCH);
    } while (false);
    // A half-restored handle would write at the wrong place.
    if (Failed(nRet)) CVoFile::Close();
    return nRet;
}

// Each round asks, waits if told to, then reopens and rewrites. waitsLeft starts at 5 and is never
// refilled: five waits of 15 seconds are each followed by a retry, and a sixth ends in giving up,
// after about 90 seconds of waiting. Rounds told to retry at once use up no wait and are limited
// by the 1000 attempts alone.
Result CVoFileEx::RetryWrite(const void* buffer, uint32_t length, uint32_t* written, Result failure) {
    uint32_t payload[kIoErrorPayloadSize / 4] = {};
    uint32_t waitsLeft = kRetryWriteWaits;
    Result lastFailure = failure;
    Result nRet = failure;
    bool done = false;
    for (uint32_t attempt = 0; attempt < kRetryWriteAttempts && !done; ++attempt) {
        // The question follows the latest failure, not the first: if the reopen after a full disk
        // fails for another reason, the next round is kind 4 and waits instead of asking.
        const uint32_t kind = ResultCode(lastFailure) == RC_DISK_FULL ? kIoErrorKindDiskFull : kIoErrorKindWriteFailed;
        payload[1] = lastFailure;
        const Result answer = AskHost(m_host, kind, payload);
        if (ResultCode(answer) == RC_EVENT_NOT_HANDLED) {
            plat::Sleep(kRetryWriteWaitMs);
            if (waitsLeft == 0) {
                nRet = VO_TRACED(answer);
                done = true;
                continue;
            }
            --waitsLeft;
        } else if (Failed(answer)) {
            nRet = VO_ERR(kind == kIoErrorKindDiskFull ? RC_DISK_FULL : RC_WRITE_FAILED);
            done = true;
            continue;
        }
        Result stepRet = RetryOpen(m_path, m_mode);
        if (Succeeded(stepRet)) stepRet = CVoFile::Write(buffer, length, written);
        if (Succeeded(stepRet)) {
            nRet = RC_OK;
            done = true;
            continue;
        }
        VO_TRACE_RET(stepRet);
        lastFailure = stepRet;
        nRet = stepRet;
    }
    return nRet;
}

Result CVoFileEx::AskHost(const IHostLink* host, uint32_t kind, void* payload) {
    Result nRet = RC_OK;
    do {
        // Only a full disk is worth the host's attention; anything else is
        // waited out and retried.
        if (kind != kIoErrorKindDiskFull) {
            nRet = RC_EVENT_NOT_HANDLED;
            break;
        }
        if (!host) VO_FAIL(nRet, RC_NO_OBJECT);  // no host to ask: give up
        if (host->IsQuiet()) break;              // messages off: retry at once

        // The I/O-error host message: the common header, then word 0 = 0 and
        // word 1 = the failed write's code in the payload.
        uint8_t message[kHostMessageSize] = {};
        host->BuildMessageHeader(message, kind);
        if (payload) std::memcpy(message + hostmsg::kPayload, payload, kIoErrorPayloadSize);
        uint32_t answer = 0;
        VO_CHECK(nRet, host->SendMessage(message, &answer));
        // The host's answer becomes the result, so a refusal and a message that could not be sent
        // look alike to RetryWrite: a failure code other than 0x703 ends the retries.
        nRet = answer;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
