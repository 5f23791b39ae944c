/*
 * Appends file operations to a journal and reads them back. A record is a fixed head followed by a
 * path, a second path and data, with the lengths in the head. AppendHandleOp describes an
 * operation on an open descriptor, AppendNamedOp one on names; both end in WriteRecord, which does
 * nothing without a journal descriptor, and both leave errno as they found it. ReadJournal returns
 * the records up to the first one that is not whole.
 */
#include "platform/DurabilityJournal.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/FaultInjectionInternal.h"

namespace imgmerge::plat::journal {

namespace {

// Writes the whole record or gives up quietly: the journal is a test aid and
// must never change what the operation itself returns.
void WriteRecord(RecordHead head, const std::string& path, const std::string& path2, const void* data,
                 uint64_t dataBytes) {
    // Held for the whole record: one record may take several writev calls, and another thread's
    // bytes must not land between them.
    std::lock_guard<std::mutex> lock(fault::JournalMutex());
    const int fd = fault::JournalFd();
    if (fd < 0) return;
    head.magic = kRecordMagic;
    head.pathBytes = static_cast<uint32_t>(path.size());
    head.path2Bytes = static_cast<uint32_t>(path2.size());
    head.dataBytes = dataBytes;
    // ReadJournal recomputes this sum from the three lengths and stops where it differs.
    head.totalBytes = sizeof head + path.size() + path2.size() + dataBytes;
    iovec iov[4] = {{&head, sizeof head},
                    {const_cast<char*>(path.data()), path.size()},
                    {const_cast<char*>(path2.data()), path2.size()},
                    {const_cast<void*>(data), static_cast<size_t>(dataBytes)}};
    int first = 0;
    while (first < 4) {
        const ssize_t n = writev(fd, iov + first, 4 - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            // May leave a partial record at the end, which ReadJournal does not return.
            return;
        }
        size_t left = static_cast<size_t>(n);
        // Steps over finished pieces; >= also passes empty ones, such as a missing second path. If
        // the head and 4 bytes of a 10-byte path were written, the next call starts at the path's
        // byte 4 with 6 left.
        while (first < 4 && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < 4) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
}

std::string PathOfDescriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target);
    // readlink adds no terminating NUL, so the length comes from n; a failure gives an empty path.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Resolves the folder but not the last name, so the name itself need not exist, and a symbolic
// link there is kept rather than followed. If realpath fails, the path comes back as it was
// passed.
std::string AbsolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t last = trimmed.find_last_of('/');
    const std::string lastName = last == std::string::npos ? trimmed : trimmed.substr(last + 1);
    // These have no last name to put after a folder, so the whole path is resolved and must exist.
    if (lastName.empty() || lastName == "." || lastName == ".." || trimmed == "/") {
        return realpath(trimmed.c_str(), resolved) ? std::string(resolved) : path;
    }
    const size_t slash = last;
    // "f" gives ".", "/f" gives "/", and "a/f" gives "a".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    const std::string& name = lastName;
    if (!realpath(folder.c_str(), resolved)) return path;
    std::string out = resolved;
    // The root already ends in a slash; another would give "//f".
    if (out != "/") out += '/';
    return out + name;
}

void AppendHandleOp(RecordOp op, int fd, uint64_t offset, const void* data, uint64_t dataBytes) {
    // The calls below can change errno, which the caller may still need from the operation being
    // recorded.
    const int savedErrno = errno;
    RecordHead head{};
    head.op = static_cast<uint32_t>(op);
    head.offset = offset;
    struct stat st {};
    // If fstat fails, these fields stay zero and the record is still written.
    if (fstat(fd, &st) == 0) {
        head.dev = st.st_dev;
        head.ino = st.st_ino;
        head.size = static_cast<uint64_t>(st.st_size);
        head.mtimeSec = st.st_mtim.tv_sec;
        head.mtimeNsec = st.st_mtim.tv_nsec;
        head.mode = st.st_mode;
    }
    WriteRecord(head, PathOfDescriptor(fd), {}, data, dataBytes);
    errno = savedErrno;
}

void AppendNamedOp(RecordOp op, const std::string& path, const std::string& path2, uint64_t dev, uint64_t ino,
                   uint32_t mode) {
    const int savedErrno = errno;
    // Offset, size and times stay zero here; identity and mode are the caller's.
    RecordHead head{};
    head.op = static_cast<uint32_t>(op);
    head.dev = dev;
    head.ino = ino;
    head.mode = mode;
    WriteRecord(head, AbsolutePath(path), path2.empty() ? std::string() : AbsolutePath(path2), nullptr, 0);
    errno = savedErrno;
}

// False means that the file could not be opened or read. A damaged or cut-off tail still gives
// true, with the records before it.
bool ReadJournal(const std::string& path, std::vector<Record>* records) {
    records->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close can overwrite the errno of the failed read.
            const int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);

    size_t at = 0;
    // The subtraction cannot wrap, since a record is accepted only if its totalBytes fits in what
    // is left.
    while (bytes.size() - at >= sizeof(RecordHead)) {
        RecordHead head;
        // Copied out because paths and data of any length can leave the next head unaligned.
        std::memcpy(&head, bytes.data() + at, sizeof head);
        // After a bad head the start of the next record is unknown, so reading ends here.
        if (head.magic != kRecordMagic || head.totalBytes > bytes.size() - at ||
            head.totalBytes != sizeof head + head.pathBytes + head.path2Bytes + head.dataBytes)
            break;
        // The parts lie in the order WriteRecord sent them, without terminators, so only the
        // head's lengths separate them.
        const uint8_t* p = bytes.data() + at + sizeof head;
        Record r;
        r.op = static_cast<RecordOp>(head.op);
        r.path.assign(reinterpret_cast<const char*>(p), head.pathBytes);
        p += head.pathBytes;
        r.path2.assign(reinterpret_cast<const char*>(p), head.path2Bytes);
        p += head.path2Bytes;
        r.data.assign(p, p + head.dataBytes);
        r.dev = head.dev;
        r.ino = head.ino;
        r.offset = head.offset;
        r.size = head.size;
        r.mtimeSec = head.mtimeSec;
        r.mtimeNsec = head.mtimeNsec;
        r.mode = head.mode;
        records->push_back(std::move(r));
        at += head.totalBytes;
    }
    return true;
}

}  // namespace imgmerge::plat::journal
