#include "components/Scribe/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace imgmerge {

namespace {

// Creates every missing folder of `path` above its last component.
void CreateParentFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

CLogFile::CLogFile(std::string path, uint64_t rotateSize) : m_path(std::move(path)), m_rotateSize(rotateSize) {}

CLogFile::~CLogFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseLocked();
}

std::string CLogFile::PathFromEnvironment() {
    if (const char* log = std::getenv("IMGMERGE_LOG")) return log;
    std::string state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        state = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    return state + "/imgmerge/trace.log";
}

bool CLogFile::OpenLocked() {
    if (m_fd >= 0) return true;
    CreateParentFolders(m_path);
    // Traces name paths and sets: the owner's only, and never written through a
    // link someone left at the name.
    m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    return m_fd >= 0;
}

void CLogFile::CloseLocked() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void CLogFile::RotateLocked() {
    // Another process may be rotating the same file: the lock on the file and
    // the second look at the name make sure only one of us renames it.
    if (flock(m_fd, LOCK_EX) != 0) return;
    struct stat mine {
    }, named{};
    if (fstat(m_fd, &mine) == 0 && stat(m_path.c_str(), &named) == 0 && SameFile(mine, named) &&
        static_cast<uint64_t>(mine.st_size) > 0) {
        const std::string old = m_path + ".1";
        std::rename(m_path.c_str(), old.c_str());
    }
    flock(m_fd, LOCK_UN);
    CloseLocked();
    OpenLocked();
}

void CLogFile::PrepareLocked(size_t lineSize) {
    struct stat mine {
    }, named{};
    if (fstat(m_fd, &mine) != 0) return;
    if (stat(m_path.c_str(), &named) != 0 || !SameFile(mine, named)) {
        // Rotated (or removed) by someone else: follow the name.
        CloseLocked();
        if (!OpenLocked() || fstat(m_fd, &mine) != 0) return;
    }
    if (mine.st_size > 0 && static_cast<uint64_t>(mine.st_size) + lineSize > m_rotateSize) RotateLocked();
}

void CLogFile::Append(std::string_view line) {
    if (!Enabled() || line.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    int fd = STDERR_FILENO;
    if (!IsStandardError()) {
        if (!OpenLocked()) return;
        PrepareLocked(line.size());
        if (m_fd < 0) return;
        fd = m_fd;
    }
    // One write per line; a short write (disk full) is not continued, so a
    // later line never lands in the middle of this one.
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {}
}

void CLogFile::Flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) fdatasync(m_fd);
}

}  // namespace imgmerge
