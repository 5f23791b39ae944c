// Open files: CreateFile and the calls on its handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/IoCounters.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

namespace imgmerge::plat {

namespace {

using fault::Gate;
using fault::Verdict;
using journal::RecordOp;

bool HasDirectIo(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

// Direct I/O needs aligned buffers, lengths and offsets; the code above does
// the odd unaligned transfer on an unbuffered handle, which then goes buffered.
bool DropDirectIo(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

// Turns on O_DIRECT where the file system takes it; fcntl refuses it (EINVAL)
// where open would, and the handle simply stays buffered.
void TryDirectIo(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_DIRECT);
}

bool FailByGate(const Gate& gate) {
    SetLastErrorFromErrno(gate.err, ErrnoContext::File);
    return false;
}

bool FailWithErrno(int err) {
    SetLastErrorFromErrno(err, ErrnoContext::File);
    return false;
}

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The files this process made, by device, inode and birth time (an inode
// number is reused once its file is gone; the birth time tells the new file
// apart where the file system keeps one): a clean-up removes only what it made
// itself, never a file another creator won the name for.
using FileIdentity = std::tuple<uint64_t, uint64_t, int64_t, uint32_t>;
std::mutex g_createdLock;
std::set<FileIdentity> g_created;

bool IdentityOf(int dirFd, const char* path, int flags, FileIdentity* id) {
    struct statx sx {};
    if (statx(dirFd, path, flags, STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0 || !S_ISREG(sx.stx_mode))
        return false;
    const bool born = (sx.stx_mask & STATX_BTIME) != 0;
    *id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, born ? sx.stx_btime.tv_sec : 0,
           born ? sx.stx_btime.tv_nsec : 0};
    return true;
}

void RememberCreated(int fd) {
    FileIdentity id{};
    if (!IdentityOf(fd, "", AT_EMPTY_PATH, &id)) return;
    try {
        std::lock_guard<std::mutex> lock(g_createdLock);
        g_created.insert(id);
    } catch (...) {
        // Out of memory: the file is then never taken for ours, which is the safe side.
    }
}

// Makes a new file for a create; kInvalidHandle with errno when it cannot.
int CreateExclusive(const std::string& path, int flags, const Gate& gate, FolderSync sync) {
    // Made as new at the open itself (never checked first and opened after),
    // and readable by its owner only: image files hold whole disks.
    const int fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return fd;
    RememberCreated(fd);
    // The record carries the new file's resolved name with its inode and time.
    if (gate.record) journal::AppendHandleOp(RecordOp::Create, fd);
    // The new entry is durable before the caller relies on the file (or
    // when the caller syncs the deferred folders).
    if (!SyncOrNoteParent(path, sync)) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

FileHandle CreateFile(const char16_t* path, Access access, Creation creation, bool unbuffered, FolderSync sync) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    if (!*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return kInvalidHandle;
    }
    const std::string p = OsPath(path);
    // A symbolic link is never followed: where the library expects its own
    // file, a link is refused (ELOOP).
    const int flags = O_CLOEXEC | O_NOFOLLOW | (access == Access::ReadWrite ? O_RDWR : O_RDONLY);
    bool created = false;
    int fd = -1;
    int err = 0;

    if (creation == Creation::CreateNew) {
        // A name plainly taken is refused before the hooks (no mutating call);
        // what guards the file is O_EXCL below, at the open itself.
        struct stat st {};
        if (lstat(p.c_str(), &st) == 0) {
            SetLastError(ERROR_FILE_EXISTS);
            return kInvalidHandle;
        }
        const Gate gate = fault::Enter(fault::Op::Create);
        if (gate.verdict != Verdict::Proceed) {
            FailByGate(gate);
            return kInvalidHandle;
        }
        fd = CreateExclusive(p, flags, gate, sync);
        err = errno;
        created = fd >= 0;
    } else {
        fd = OpenRetrying(p, flags);
        err = errno;
        if (fd < 0 && err == ENOENT && creation == Creation::OpenAlways) {
            const Gate gate = fault::Enter(fault::Op::Create);
            if (gate.verdict != Verdict::Proceed) {
                FailByGate(gate);
                return kInvalidHandle;
            }
            fd = CreateExclusive(p, flags, gate, sync);
            err = errno;
            created = fd >= 0;
            if (fd < 0 && err == EEXIST) {
                // Someone made it between the two opens: open theirs.
                fd = OpenRetrying(p, flags);
                err = errno;
            }
        }
    }
    if (fd < 0) {
        // A folder opened for writing: Windows denies access rather than failing generally.
        if (err == EISDIR) SetLastError(ERROR_ACCESS_DENIED);
        else SetLastErrorForPath(err, ErrnoContext::File, p);
        return kInvalidHandle;
    }

    if (!created) {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            err = errno;
            close(fd);
            SetLastErrorFromErrno(err, ErrnoContext::File);
            return kInvalidHandle;
        }
        // Windows refuses a folder as a file, and a read-only file for
        // writing whoever asks (root included).
        if (S_ISDIR(st.st_mode) || (access == Access::ReadWrite && (st.st_mode & S_IWUSR) == 0)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return kInvalidHandle;
        }
    }
    if (unbuffered) TryDirectIo(fd);
    // As on Windows, an "open always" tells afterwards whether the file was there.
    if (creation == Creation::OpenAlways) SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return fd;
}

bool CloseHandle(FileHandle h) {
    if (h < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Never retried: Linux releases the descriptor even when close reports EINTR.
    if (close(h) != 0 && errno != EINTR) return FailWithErrno(errno);
    return true;
}

namespace {

// Reads until `length` bytes or the end of the file; `at` < 0 reads at the
// handle's position, otherwise at that offset without moving the position.
bool ReadLoop(FileHandle h, int64_t at, void* buffer, uint32_t length, uint32_t* read) {
    if (read) *read = 0;
    if (!buffer && length > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    uint32_t done = 0;
    while (done < length) {
        char* into = static_cast<char*>(buffer) + done;
        const ssize_t n = at < 0 ? ::read(h, into, length - done) : ::pread(h, into, length - done, at + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && HasDirectIo(h) && DropDirectIo(h)) continue;
            if (read) *read = done;
            return FailWithErrno(errno);
        }
        if (n == 0) break;  // the end of the file
        done += static_cast<uint32_t>(n);
    }
    io::CountRead(done);
    if (read) *read = done;
    return true;
}

}  // namespace

bool ReadFile(FileHandle h, void* buffer, uint32_t length, uint32_t* read) {
    return ReadLoop(h, -1, buffer, length, read);
}

bool ReadFileAt(FileHandle h, uint64_t offset, void* buffer, uint32_t length, uint32_t* read) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        if (read) *read = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return ReadLoop(h, static_cast<int64_t>(offset), buffer, length, read);
}

bool WriteFile(FileHandle h, const void* buffer, uint32_t length, uint32_t* written) {
    if (written) *written = 0;
    if (!buffer && length > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const Gate gate = fault::Enter(fault::Op::Write);
    if (gate.verdict == Verdict::Fail) return FailByGate(gate);

    uint32_t limit = length;
    if (gate.verdict == Verdict::ShortWrite) {
        // About half, cut at a sector boundary where the write is long enough.
        limit = length / 2;
        if (limit >= 512) limit -= limit % 512;
    }
    const off_t offset = gate.record ? lseek(h, 0, SEEK_CUR) : 0;
    uint32_t done = 0;
    int err = 0;
    while (done < limit) {
        const ssize_t n = ::write(h, static_cast<const char*>(buffer) + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && HasDirectIo(h) && DropDirectIo(h)) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = ENOSPC;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    io::CountWrite(done);
    if (gate.record && (done > 0 || err == 0))
        journal::AppendHandleOp(RecordOp::Write, h, static_cast<uint64_t>(offset < 0 ? 0 : offset), buffer, done);
    if (written) *written = done;
    if (err == 0 && gate.verdict == Verdict::ShortWrite) err = gate.err;
    if (err != 0) return FailWithErrno(err);
    return true;
}

bool SetFilePointerEx(FileHandle h, int64_t distance, uint32_t method, uint64_t* newPosition) {
    int whence;
    switch (method) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
    }
    const off_t pos = lseek(h, static_cast<off_t>(distance), whence);
    if (pos < 0) return FailWithErrno(errno);
    if (newPosition) *newPosition = static_cast<uint64_t>(pos);
    return true;
}

bool GetFileSizeEx(FileHandle h, uint64_t* size) {
    struct stat st {};
    if (fstat(h, &st) != 0) return FailWithErrno(errno);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool SetEndOfFile(FileHandle h) {
    const Gate gate = fault::Enter(fault::Op::SetSize);
    if (gate.verdict != Verdict::Proceed) return FailByGate(gate);

    const off_t end = lseek(h, 0, SEEK_CUR);
    struct stat st {};
    if (end < 0 || fstat(h, &st) != 0) return FailWithErrno(errno);
    int rc = 0;
    if (end > st.st_size) {
        // Growth is allocated so that a full disk shows here, not at a later write.
        rc = fallocate(h, 0, st.st_size, end - st.st_size);
        if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
            rc = ftruncate(h, end);
        } else if (rc != 0) {
            const int err = errno;
            struct stat now {};
            // Leave the file as it was when the allocation failed part-way.
            if (fstat(h, &now) == 0 && now.st_size != st.st_size) (void)ftruncate(h, st.st_size);
            errno = err;
        }
    } else if (end < st.st_size) {
        rc = ftruncate(h, end);
    }
    const int err = rc == 0 ? 0 : errno;
    if (gate.record) journal::AppendHandleOp(RecordOp::SetSize, h);
    if (rc != 0) return FailWithErrno(err);
    return true;
}

bool FlushFileBuffers(FileHandle h) {
    const Gate gate = fault::Enter(fault::Op::Flush);
    if (gate.verdict != Verdict::Proceed) return FailByGate(gate);
    // A failed fsync is final: the kernel may already have dropped the pages it
    // could not write, so a second fsync could report success for lost data.
    io::CountFileSync();
    if (fsync(h) != 0) return FailWithErrno(errno);
    if (gate.record) journal::AppendHandleOp(RecordOp::FileSync, h);
    return true;
}

bool GetFileTime(FileHandle h, uint64_t* lastWrite) {
    struct stat st {};
    if (fstat(h, &st) != 0) return FailWithErrno(errno);
    if (lastWrite) *lastWrite = FileTimeFromTimespec(st.st_mtim);
    return true;
}

bool SetFileTime(FileHandle h, uint64_t lastWrite) {
    const Gate gate = fault::Enter(fault::Op::SetTime);
    if (gate.verdict != Verdict::Proceed) return FailByGate(gate);
    const timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(lastWrite)};
    if (futimens(h, times) != 0) return FailWithErrno(errno);
    if (gate.record) journal::AppendHandleOp(RecordOp::SetTime, h);
    // The time is metadata: fsync (not fdatasync) makes it durable with the data.
    io::CountFileSync();
    if (fsync(h) != 0) return FailWithErrno(errno);
    if (gate.record) journal::AppendHandleOp(RecordOp::FileSync, h);
    return true;
}

bool IsUnbuffered(FileHandle h) { return HasDirectIo(h); }

bool WasCreatedHere(const char16_t* path) {
    if (!path) return false;
    FileIdentity id{};
    if (!IdentityOf(AT_FDCWD, OsPath(path).c_str(), AT_SYMLINK_NOFOLLOW, &id)) return false;
    std::lock_guard<std::mutex> lock(g_createdLock);
    return g_created.count(id) != 0;
}

void ForgetCreated(const std::string& path) {
    FileIdentity id{};
    if (!IdentityOf(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, &id)) return;
    std::lock_guard<std::mutex> lock(g_createdLock);
    g_created.erase(id);
}

}  // namespace imgmerge::plat
