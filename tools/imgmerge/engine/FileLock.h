// An flock(2) on a lock file of a set's folder: an empty file, made with mode
// 0600 when it is missing and kept afterwards.  Only the command that made it
// removes it again, and only while it holds it exclusively (a backup that
// failed in a folder it made); a lock is therefore taken only once the name
// still names the file locked, so that two commands never lock two files of
// one name.  A symbolic link in its place is refused.  The lock ends with the
// object (or the process).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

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
    // Whether this lock made its file.
    bool Made() const { return m_made; }
    // Removes the file this lock made, holding it exclusively while the name
    // goes, and unlocks; false (and nothing removed) when another command
    // has it open under lock.
    bool RemoveMadeFile();

private:
    Result LockOnce(const std::string& path, Mode mode, bool wait, std::string* problem);

    int m_fd = -1;
    bool m_made = false;
    std::pair<dev_t, ino_t> m_madeId{};
    std::string m_path;
};

}  // namespace imgmerge::host
