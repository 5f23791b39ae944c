// An flock(2) on a lock file of a set's folder: an empty file, made with mode
// 0600 when it is missing and kept afterwards (removing it would let two
// commands lock two different files of one name).  A symbolic link in its
// place is refused.  The lock ends with the object (or the process).
#pragma once

#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CFileLock {
public:
    enum class Mode { Shared, Exclusive };

    CFileLock() = default;
    ~CFileLock() { Unlock(); }
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // RC_BUSY when another process holds the lock and `wait` is false;
    // RC_STOPPED when a wait is interrupted (Ctrl-C); RC_OPEN_FAILED when the
    // file cannot be opened or made (*problem says why).  A folder in which
    // the file can be neither made nor opened (read-only) is locked by nobody:
    // a shared lock then succeeds without a file.
    Result Lock(const std::string& path, Mode mode, bool wait, std::string* problem);
    void Unlock();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace imgmerge::host
