/*
 * Carries out the file interface on one platform handle and turns the platform's error numbers
 * into result codes. Open checks and copies the path, translates the mode into flags and obtains
 * the handle; the other calls work on that handle until Close gives it up. Read, Write, ReadAt and
 * Seek share the handle's file position, which ReadPositioned leaves alone. Failures of open, read
 * and write are traced, and the last error is restored after the trace for callers that look at
 * it.
 */
#include "imagelib/file/VoFile.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "frame/Trace.h"

namespace imgmerge {

namespace {

// "[RVK:PnArbor] ReadFile Failed ..." for a failed read; keeps the last error.
void TraceReadFailed(Result r) {
    // Taken before the trace and put back after it, since tracing may itself change the last
    // error.
    const uint32_t lastError = plat::GetLastError();
    TraceFormat(MODULE_MERGE, u"[RVK:PnArbor] ReadFile Failed voReturn = %x, GetLastError = %d", r, lastError);
    plat::SetLastError(lastError);
}

// The error comes as a parameter because a refused call or a short write has none of its own; the
// last error is then set to ERROR_SUCCESS instead of keeping an older value.
void TraceWriteFailed(Result r, uint32_t lastError) {
    TraceFormat(MODULE_MERGE, u"[RVK:PnArbor] WriteFile Failed voReturn = %x, GetLastError = %d", r, lastError);
    plat::SetLastError(lastError);
}

}  // namespace

// Errors without a case, access denied among them, all become RC_OPEN_FAILED, so a caller that
// must tell them apart has to read the last error.
uint32_t OpenErrorCode(uint32_t winError) {
    switch (winError) {
    case plat::ERROR_FILE_NOT_FOUND:
    case plat::ERROR_PATH_NOT_FOUND: return RC_FILE_NOT_FOUND;
    case plat::ERROR_CANNOT_MAKE: return RC_CANNOT_MAKE;
    case plat::ERROR_DISK_FULL:
    case plat::ERROR_HANDLE_DISK_FULL: return RC_DISK_FULL;
    case plat::ERROR_NETNAME_DELETED: return RC_NET_NAME_DELETED;
    default: return RC_OPEN_FAILED;
    }
}

uint32_t WriteErrorCode(uint32_t winError) {
    switch (winError) {
    case plat::ERROR_DISK_FULL:
    case plat::ERROR_HANDLE_DISK_FULL: return RC_DISK_FULL;
    case plat::ERROR_INVALID_FUNCTION:
    case plat::ERROR_FILE_NOT_FOUND: return RC_TARGET_LOST;
    case plat::ERROR_NETNAME_DELETED: return RC_NET_NAME_DELETED;
    default: return RC_WRITE_FAILED;
    }
}

// A full disk or a failed device at a flush is what it is, so that a host can
// tell it from a misuse; anything else stays a plain failure.
uint32_t FlushErrorCode(uint32_t winError) {
    switch (winError) {
    case plat::ERROR_DISK_FULL:
    case plat::ERROR_HANDLE_DISK_FULL: return RC_DISK_FULL;
    case plat::ERROR_IO_DEVICE: return RC_WRITE_FAILED;
    default: return RC_FAILED;
    }
}

bool OpenFlagsOfMode(uint32_t mode, VoOpenFlags* flags) {
    using plat::Access;
    using plat::Creation;
    // Modes 0 to 8 are accepted, and modes 1 and 3 give the same flags. For an unknown mode *flags
    // is left as it was.
    switch (mode) {
    case VO_OPEN_READ: *flags = {Access::Read, Creation::OpenExisting, false}; return true;
    case VO_OPEN_READWRITE: *flags = {Access::ReadWrite, Creation::OpenExisting, false}; return true;
    case VO_OPEN_READWRITE_ALWAYS: *flags = {Access::ReadWrite, Creation::OpenAlways, false}; return true;
    case VO_OPEN_READWRITE_EXISTING: *flags = {Access::ReadWrite, Creation::OpenExisting, false}; return true;
    case VO_OPEN_UNBUFFERED_ALWAYS: *flags = {Access::ReadWrite, Creation::OpenAlways, true}; return true;
    case VO_OPEN_UNBUFFERED_EXISTING: *flags = {Access::ReadWrite, Creation::OpenExisting, true}; return true;
    case VO_OPEN_READWRITE_NEW: *flags = {Access::ReadWrite, Creation::CreateNew, false}; return true;
    case VO_OPEN_UNBUFFERED_NEW: *flags = {Access::ReadWrite, Creation::CreateNew, true}; return true;
    case VO_OPEN_READWRITE_NEW_DEFERRED:
        *flags = {Access::ReadWrite, Creation::CreateNew, false, plat::FolderSync::Deferred};
        return true;
    default: return false;
    }
}

bool IsUsbDrive(const char16_t* path) { return path && plat::IsUsbPath(path); }

// Close is virtual, but during destruction the call reaches this class's own version. It also
// works on a file that was never opened.
CVoFile::~CVoFile() { Close(); }

Result CVoFile::Open(const char16_t* path, uint32_t mode) {
    Result nRet = RC_OK;
    // Tells a refused second Open from an open that failed: the cleanup below must not close the
    // handle of the file already in use.
    bool wasOpen = false;
    // Refusals before the open leave an error of their own, never a stale one.
    uint32_t lastError = plat::ERROR_INVALID_PARAMETER;
    do {
        if (!path) VO_FAIL(nRet, RC_OPEN_FAILED);
        if (IsOpen()) {
            wasOpen = true;  // the first handle stays as it is
            VO_FAIL(nRet, RC_OPEN_FAILED);
        }
        const size_t chars = plat::U16Length(path);
        if (chars == 0) VO_FAIL(nRet, RC_OPEN_FAILED);
        // A path of 259 characters passes; one of 260 is refused with RC_BAD_PATH before the
        // platform is asked.
        if (chars > kMaxOpenPathChars) {
            lastError = plat::ERROR_FILENAME_EXCED_RANGE;
            VO_FAIL(nRet, RC_BAD_PATH);
        }
        VoOpenFlags flags{};
        if (!OpenFlagsOfMode(mode, &flags)) VO_FAIL(nRet, RC_OPEN_FAILED);

        // Size in bytes with the terminator: "abc" gives 4 units and 8 bytes. The limit above
        // keeps this at 520 or less, so the cast loses nothing.
        const uint32_t bytes = static_cast<uint32_t>((chars + 1) * sizeof(char16_t));
        m_fileName.reset(new (std::nothrow) char16_t[chars + 1]);
        if (!m_fileName) VO_FAIL(nRet, RC_NO_MEMORY);
        std::memcpy(m_fileName.get(), path, bytes);
        m_fileNameBytes = bytes;

        // Network shares and USB disks stay buffered: direct I/O there is
        // slow or refused.
        const bool unbuffered = flags.unbuffered && !plat::IsNetworkPath(path) && !IsUsbDrive(path);
        m_file = plat::CreateFile(path, flags.access, flags.creation, unbuffered, flags.folderSync);
        if (m_file == plat::kInvalidHandle) {
            // Read before the trace, which could replace it, and kept for the end of the method,
            // where it is set again after the cleanup.
            lastError = plat::GetLastError();
            TraceFormat(MODULE_MERGE, u"[RVK:PnArbor] OpenFile Failed GetLastError = %d", lastError);
            VO_FAIL(nRet, OpenErrorCode(lastError));
        }
    } while (false);

    if (Failed(nRet)) {
        if (path) TraceFormat(MODULE_MERGE, u"[RVK:PnArbor] OpenFile Failed pFileName= %s", path);
        // There is no handle to close here; the call drops the path copy that was stored before
        // the open was tried.
        if (!wasOpen) Close();
        // Callers look at the open's error (access denied -> clear read-only).
        plat::SetLastError(lastError);
    }
    return nRet;
}

Result CVoFile::Close() {
    // The invalid handle marks a closed file, so a second Close does not hand the same handle to
    // the platform twice.
    if (IsOpen()) {
        plat::CloseHandle(m_file);
        m_file = plat::kInvalidHandle;
    }
    m_fileName.reset();
    m_fileNameBytes = 0;
    return RC_OK;
}

// Moves the shared file position: a later Read goes on behind the bytes read here. *read is
// written on success alone, so after a failure it holds what the caller put there.
Result CVoFile::ReadAt(uint32_t offsetLow, int32_t offsetHigh, void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_READ_FAILED);
        // A negative high part would make an offset of 2^63 or more, which the signed 64-bit seek
        // cannot express.
        if (offsetHigh < 0) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!buffer) VO_FAIL(nRet, RC_INVALID_ARG);
        if (length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        // High part 1 and low part 0x10 make the offset 0x100000010.
        const int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow);
        if (!plat::SetFilePointerEx(m_file, offset, VO_SEEK_BEGIN, nullptr)) VO_FAIL(nRet, RC_READ_FAILED);
        uint32_t got = 0;
        if (!plat::ReadFile(m_file, buffer, length, &got)) VO_FAIL(nRet, RC_READ_FAILED);
        if (read) *read = got;
    } while (false);
    if (Failed(nRet)) TraceReadFailed(nRet);
    return nRet;
}

Result CVoFile::ReadPositioned(uint64_t offset, void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_READ_FAILED);
        // The same range of offsets as in ReadAt, where a negative high part stands for the values
        // above INT64_MAX.
        if (offset > static_cast<uint64_t>(INT64_MAX) || !buffer || length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t got = 0;
        if (!plat::ReadFileAt(m_file, offset, buffer, length, &got)) VO_FAIL(nRet, RC_READ_FAILED);
        if (read) *read = got;
    } while (false);
    if (Failed(nRet)) TraceReadFailed(nRet);
    return nRet;
}

Result CVoFile::Read(void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        // A null buffer gives RC_READ_FAILED here, not RC_INVALID_ARG as in ReadAt, and a length
        // of 0 is passed on to the platform.
        if (!IsOpen() || !buffer) VO_FAIL(nRet, RC_READ_FAILED);
        uint32_t got = 0;
        if (!plat::ReadFile(m_file, buffer, length, &got)) VO_FAIL(nRet, RC_READ_FAILED);
        if (read) *read = got;
    } while (false);
    if (Failed(nRet)) TraceReadFailed(nRet);
    return nRet;
}

Result CVoFile::WriteAt(uint32_t, int32_t, const void*, uint32_t, uint32_t* written) {
    // There is no check for an open file, so the result is RC_OK even when closed; *written is the
    // sole sign that nothing was moved.
    if (written) *written = 0;
    return RC_OK;
}

Result CVoFile::Write(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    uint32_t lastError = plat::ERROR_SUCCESS;
    uint32_t moved = 0;
    do {
        if (!IsOpen() || !buffer) VO_FAIL(nRet, RC_WRITE_FAILED);
        const bool ok = plat::WriteFile(m_file, buffer, length, &moved);
        if (!ok || moved != length) {
            // A short write without an error is a failure too: the rest of
            // the buffer never reached the file.
            lastError = ok ? plat::ERROR_SUCCESS : plat::GetLastError();
            // A short write arrives here with ERROR_SUCCESS, which has no case in WriteErrorCode
            // and so becomes RC_WRITE_FAILED.
            VO_FAIL(nRet, WriteErrorCode(lastError));
        }
    } while (false);
    // Set on failure too, so the caller learns how much was moved; it is 0 when the call was
    // refused before the write.
    if (written) *written = moved;
    if (Failed(nRet)) TraceWriteFailed(nRet, lastError);
    return nRet;
}

Result CVoFile::Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method, uint64_t* newPosition) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        // A negative distance is refused from the beginning only; from the current position or the
        // end it moves backwards.
        if (method == VO_SEEK_BEGIN && distanceHigh < 0) VO_FAIL(nRet, RC_FAILED);
        // High part -1 and low part 0xFFFFFFF0 make -16, a step of 16 bytes back.
        const int64_t distance =
            static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(distanceHigh)) << 32) | distanceLow);
        uint64_t position = 0;
        if (!plat::SetFilePointerEx(m_file, distance, method, &position)) VO_FAIL(nRet, RC_FAILED);
        if (newPosition) *newPosition = position;
    } while (false);
    return nRet;
}

Result CVoFile::GetSize(uint64_t* size) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen() || !size) VO_FAIL(nRet, RC_FAILED);
        if (!plat::GetFileSizeEx(m_file, size)) VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

Result CVoFile::Flush() {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        if (!plat::FlushFileBuffers(m_file)) VO_FAIL(nRet, FlushErrorCode(plat::GetLastError()));
    } while (false);
    return nRet;
}

Result CVoFile::GetFileName(char16_t* buffer, uint32_t* size) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_FAILED);
        if (!buffer || !size) VO_FAIL(nRet, RC_INVALID_ARG);
        // A buffer that is too small is no error: nothing is copied and the result is still RC_OK,
        // so the caller must compare sizes. For the path "abc", a *size of 6 copies nothing and
        // comes back as 8. The buffer must not be null, even to ask for the size.
        if (*size >= m_fileNameBytes) std::memcpy(buffer, m_fileName.get(), m_fileNameBytes);
        *size = m_fileNameBytes;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
