/*
 * Maps a result code to the process's exit status, testing for success, then a requested stop,
 * then the I/O codes; whatever remains is a general failure.
 */
#include "tools/imgmerge/engine/ExitStatus.h"

namespace imgmerge::host {

bool CExitStatus::IsIoError(Result r) {
    switch (ResultCode(r)) {
    case RC_DISK_FULL:
    case RC_READ_FAILED:
    case RC_WRITE_FAILED:
    case RC_SYSTEM_CALL_FAILED:
    case RC_TARGET_LOST:
    case RC_NET_NAME_DELETED: return true;
    default: return false;
    }
}

int CExitStatus::ForResult(Result r) {
    if (Succeeded(r)) return kExitSuccess;
    if (ResultCode(r) == RC_STOPPED) return kExitInterrupted;
    return IsIoError(r) ? kExitIoError : kExitFailure;
}

}  // namespace imgmerge::host
