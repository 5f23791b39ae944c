#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/IoCounters.h"

namespace imgmerge::plat {

std::string OsPath(const char16_t* path) { return path ? Utf16ToUtf8(path) : std::string(); }

std::string ParentFolder(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

void SetLastErrorForPath(int err, ErrnoContext context, const std::string& path) {
    if (err == ENOENT) {
        struct stat st{};
        const std::string parent = ParentFolder(path);
        if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return;
        }
    }
    SetLastErrorFromErrno(err, context);
}

bool SyncFolderEntries(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // A failed fsync is final, never retried: the kernel may have dropped what it could not write.
    io::CountFolderSync();
    const int rc = fsync(fd);
    const int err = rc == 0 ? 0 : errno;
    close(fd);
    if (rc != 0) {
        errno = err;
        return false;
    }
    if (fault::IsRecording()) journal::AppendNamedOp(journal::RecordOp::FolderSync, folder);
    return true;
}

}  // namespace imgmerge::plat
