/*
 * Holds a Windows-style last error and the errno behind it for each thread, and translates errno
 * values into Windows codes. The two values are written together, so a reader on the same thread
 * sees a matching pair.
 */
#include <cerrno>

#include "platform/Platform.h"

namespace imgmerge::plat {

namespace {
thread_local uint32_t t_lastError = ERROR_SUCCESS;
thread_local int t_lastErrno = 0;
}  // namespace

uint32_t GetLastError() { return t_lastError; }

int GetLastErrno() { return t_lastErrno; }

// Zeroes the errno, since a code set directly has none behind it and an older one would mislead.
void SetLastError(uint32_t error) {
    t_lastError = error;
    t_lastErrno = 0;
}

uint32_t MapErrno(int err, ErrnoContext context) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // The one case that depends on the context: an existing file and other existing objects have
    // different Windows codes.
    case EEXIST: return context == ErrnoContext::File ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ESTALE:
    case ENOTCONN:
    case ECONNRESET:
    case EHOSTDOWN:
    case ENETDOWN:
    case ENETUNREACH: return ERROR_NETNAME_DELETED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno(int err, ErrnoContext context) {
    t_lastError = MapErrno(err, context);
    t_lastErrno = err;
}

}  // namespace imgmerge::plat
