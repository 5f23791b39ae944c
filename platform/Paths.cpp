#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/IoCounters.h"

namespace imgmerge::plat {

namespace {

// Folders whose entries changed without a sync, by the path they were changed through.
std::mutex g_deferredLock;
std::set<std::string> g_deferredFolders;

}  // namespace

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
        struct stat st {};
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

namespace imgmerge::plat {

bool SyncOrNoteParent(const std::string& path, FolderSync sync) {
    const std::string folder = ParentFolder(path);
    if (sync == FolderSync::Now) {
        if (SyncFolderEntries(folder)) return true;
        SetLastErrorFromErrno(errno, ErrnoContext::Folder);
        return false;
    }
    try {
        std::lock_guard<std::mutex> lock(g_deferredLock);
        g_deferredFolders.insert(folder);
        return true;
    } catch (...) {
        // No room to note it: the folder is synced at once instead.
    }
    if (SyncFolderEntries(folder)) return true;
    SetLastErrorFromErrno(errno, ErrnoContext::Folder);
    return false;
}

bool SyncDeferredFolders() {
    std::set<std::string> folders;
    {
        std::lock_guard<std::mutex> lock(g_deferredLock);
        folders.swap(g_deferredFolders);
    }
    bool ok = true;
    uint32_t firstError = ERROR_SUCCESS;
    for (const std::string& folder : folders) {
        // A folder removed since (the recovery folder at the end of a run)
        // has no entries left to make durable.
        if (SyncFolderEntries(folder) || errno == ENOENT) continue;
        if (ok) firstError = MapErrno(errno, ErrnoContext::Folder);
        ok = false;
    }
    if (!ok) SetLastError(firstError);
    return ok;
}

bool HasDeferredFolders() {
    std::lock_guard<std::mutex> lock(g_deferredLock);
    return !g_deferredFolders.empty();
}

}  // namespace imgmerge::plat
