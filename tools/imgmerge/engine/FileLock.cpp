#include "tools/imgmerge/engine/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/SetFolder.h"

namespace imgmerge::host {

namespace {

// The name still names the open file: nobody removed it while we waited.
bool StillNamed(int fd, const std::string& path) {
    struct stat open {
    }, named{};
    return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace

Result CFileLock::Lock(const std::string& path, Mode mode, bool wait, std::string* problem) {
    Unlock();
    for (;;) {
        const Result r = LockOnce(path, mode, wait, problem);
        if (Failed(r) || m_fd < 0 || StillNamed(m_fd, path)) return r;
        Unlock();  // its maker removed it meanwhile: lock the file the name has now
    }
}

Result CFileLock::LockOnce(const std::string& path, Mode mode, bool wait, std::string* problem) {
    m_made = false;
    int fd = -1;
    // Made here, or opened as it is (a file removed in between is made anew).
    for (int tries = 0; tries < 8; ++tries) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        m_made = fd >= 0;
        struct stat st {};
        if (m_made && fstat(fd, &st) == 0) m_madeId = {st.st_dev, st.st_ino};
        if (fd >= 0 || errno != EEXIST) break;
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) break;
    }
    int err = errno;
    const bool unwritable = fd < 0 && (err == EACCES || err == EROFS);
    if (unwritable) {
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
        if (err == EINTR && !CInterruptFlag::Requested()) continue;
        close(fd);
        if (err == EWOULDBLOCK) return MakeResult(__LINE__, MODULE_MERGE, RC_BUSY);
        if (err == EINTR) return MakeResult(__LINE__, MODULE_MERGE, RC_STOPPED);
        *problem = "cannot lock " + path + ": " + std::strerror(err);
        return MakeResult(__LINE__, MODULE_MERGE, RC_OPEN_FAILED);
    }
    m_fd = fd;
    m_path = path;
    return RC_OK;
}

void CFileLock::Unlock() {
    if (m_fd < 0) return;
    close(m_fd);  // ends the lock
    m_fd = -1;
}

bool CFileLock::RemoveMadeFile() {
    if (!m_made) return false;
    // Unlocked already: the file is opened again, if it is still the one made.
    if (m_fd < 0) m_fd = open(m_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    bool removed = m_fd >= 0 && fstat(m_fd, &st) == 0 && st.st_dev == m_madeId.first && st.st_ino == m_madeId.second &&
                   flock(m_fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(m_fd, m_path);
    removed = removed && unlink(m_path.c_str()) == 0;
    Unlock();
    m_made = false;
    return removed;
}

}  // namespace imgmerge::host
