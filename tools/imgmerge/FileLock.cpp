/*
 * Takes an flock on a lock file and holds it through the open descriptor in m_fd. Opening falls
 * back from read-write to read-only, and then, for a shared lock only, to success without a file.
 * A descriptor is stored only once its lock is granted.
 */
#include "tools/imgmerge/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tools/imgmerge/InterruptFlag.h"
#include "tools/imgmerge/SetFolder.h"

namespace imgmerge::host {

Result CFileLock::Lock(const std::string& path, Mode mode, bool wait, std::string* problem) {
    // A lock already held is given up first, so a failed call leaves the object holding nothing.
    Unlock();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    const bool unwritable = fd < 0 && (err == EACCES || err == EROFS);
    if (unwritable) {
        // flock does not need write access, so an existing file that can only be read still
        // serves, even for an exclusive lock.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // A lock file that is not there yet tells more by why it could not be made.
        if (fd < 0 && errno != ENOENT) err = errno;
    }
    if (fd < 0) {
        // Nobody can change a set in a folder where no lock file can be made.
        if (mode == Mode::Shared && (err == EACCES || err == EROFS)) return RC_OK;
        if (err == EACCES || err == EROFS) {
            const std::string folder = std::filesystem::path(path).parent_path().string();
            *problem = CSetFolder::Refusal(folder, err);
            return CSetFolder::RefusalCode(err, __LINE__);
        }
        *problem = "cannot open the lock file " + path + ": " +
                   (err == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(err)));
        return MakeResult(__LINE__, MODULE_MERGE, RC_OPEN_FAILED);
    }
    const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    while (flock(fd, operation) != 0) {
        const int err = errno;
        // A signal that did not request a stop just restarts the wait.
        if (err == EINTR && !CInterruptFlag::Requested()) continue;
        close(fd);
        if (err == EWOULDBLOCK) return MakeResult(__LINE__, MODULE_MERGE, RC_BUSY);
        if (err == EINTR) return MakeResult(__LINE__, MODULE_MERGE, RC_STOPPED);
        *problem = "cannot lock " + path + ": " + std::strerror(err);
        return MakeResult(__LINE__, MODULE_MERGE, RC_OPEN_FAILED);
    }
    m_fd = fd;
    return RC_OK;
}

void CFileLock::Unlock() {
    if (m_fd < 0) return;
    close(m_fd);  // ends the lock
    m_fd = -1;
}

}  // namespace imgmerge::host
