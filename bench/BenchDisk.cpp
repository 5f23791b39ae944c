/*
 * Gives the benchmarks plain file transfers to compare against, and control over what the page
 * cache holds before a timed run. The transfers move data in pieces of one fixed size and retry
 * calls that a signal interrupted. The cache helpers measure, empty or fill the cache for a list
 * of files, and a separate flush writes out pending data of the whole file system. The rest picks
 * the size and folder of a run and describes the disk beneath it.
 */
#include "bench/BenchDisk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace imgmerge::bench {

namespace {

// Closes a descriptor on every way out.
class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() {
        if (m_fd >= 0) close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    // Unlike the destructor, this reports whether close succeeded. m_fd is cleared first, so the
    // destructor does not close the same number again.
    bool Close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int m_fd;
};

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// write may accept only part of the data, so the loop goes on from where it stopped; a return of 0
// counts as failure, which prevents endless looping.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t done = write(fd, data, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

// Fills the buffer unless the file ends first; the count read, -1 on an error.
ssize_t ReadFull(int fd, uint8_t* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t done = read(fd, buffer + got, length - got);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return -1;
        if (done == 0) break;
        got += static_cast<size_t>(done);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

// A non-null through must hold kPlainPieceSize bytes; each piece is then copied into it and
// written from there. With direct I/O the memory written from, and the piece lengths, generally
// have to meet the file system's alignment rules.
bool PlainWrite(const std::string& path, const uint8_t* data, uint64_t size, uint8_t* through, bool* direct) {
    CFd fd(OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Get() < 0) return false;
    // The same switch the platform layer makes for an unbuffered open: where
    // the file system refuses direct I/O the file stays buffered.
    const int flags = fcntl(fd.Get(), F_GETFL);
    *direct = flags >= 0 && fcntl(fd.Get(), F_SETFL, flags | O_DIRECT) == 0;
    for (uint64_t at = 0; at < size; at += kPlainPieceSize) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPlainPieceSize, size - at));
        const uint8_t* from = data + at;
        if (through) {
            std::memcpy(through, from, piece);
            from = through;
        }
        if (!WriteAll(fd.Get(), from, piece)) return false;
    }
    // Durable at the end, as the image writer makes every finished file.
    return fsync(fd.Get()) == 0 && fd.Close();
}

// Each piece lands at the start of buffer, so kPlainPieceSize bytes are enough for a file of any
// length. A file shorter than size fails; bytes beyond size are not looked at. A null expected
// skips the comparison.
bool PlainRead(const std::string& path, uint8_t* buffer, uint64_t size, const uint8_t* expected) {
    CFd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return false;
    uint64_t at = 0;
    while (at < size) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPlainPieceSize, size - at));
        if (ReadFull(fd.Get(), buffer, piece) != static_cast<ssize_t>(piece)) return false;
        if (expected && std::memcmp(buffer, expected + at, piece) != 0) return false;
        at += piece;
    }
    return fd.Close();
}

double ResidentShare(const std::vector<std::string>& paths) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t pages = 0;
    uint64_t resident = 0;
    std::vector<unsigned char> map;
    for (const std::string& path : paths) {
        CFd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        // Empty files are skipped because mmap refuses a length of 0; files that cannot be opened
        // are left out of the share as well.
        if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || st.st_size == 0) continue;
        const size_t length = static_cast<size_t>(st.st_size);
        // Mapping alone does not read the file in, so the measurement does not change what it
        // measures.
        void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.Get(), 0);
        if (view == MAP_FAILED) continue;
        // Rounds up to whole pages: 10000 bytes with 4096-byte pages take 3.
        const size_t count = static_cast<size_t>((length + page - 1) / page);
        map.assign(count, 0);
        if (mincore(view, length, map.data()) == 0) {
            pages += count;
            resident +=
                static_cast<uint64_t>(std::count_if(map.begin(), map.end(), [](unsigned char m) { return m & 1; }));
        }
        munmap(view, length);
    }
    return pages ? static_cast<double>(resident) / static_cast<double>(pages) : 0.0;
}

bool DropFromPageCache(const std::vector<std::string>& paths) {
    bool ok = true;
    for (const std::string& path : paths) {
        CFd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Only clean pages are dropped: write the file back first.
        ok = fd.Get() >= 0 && fdatasync(fd.Get()) == 0 && posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED) == 0 && ok;
    }
    return ok;
}

// The bytes read are discarded; reading them through the cache is what leaves them resident.
bool LoadIntoPageCache(const std::vector<std::string>& paths) {
    CAlignedBuffer buffer(kPlainPieceSize);
    if (!buffer.Data()) return false;
    for (const std::string& path : paths) {
        CFd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.Get() < 0) return false;
        ssize_t got;
        while ((got = ReadFull(fd.Get(), buffer.Data(), kPlainPieceSize)) > 0) {}
        if (got < 0) return false;
    }
    return true;
}

// Any descriptor on the file system will do for syncfs, so opening the folder is enough. Data left
// over from earlier work is then not written back in the middle of a timed run.
bool SettleFileSystem(const std::string& folder) {
    CFd fd(OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Get() >= 0 && syncfs(fd.Get()) == 0;
}

uint64_t TotalFileBytes(const std::vector<std::string>& paths) {
    uint64_t total = 0;
    for (const std::string& path : paths) {
        struct stat st {};
        // st_size is the logical length, so holes in a sparse file count in full; a file that
        // cannot be examined adds nothing.
        if (stat(path.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

void RemoveFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) unlink(path.c_str());
}

bool BenchSizeMib(uint64_t defaultMib, uint64_t* sizeMib) {
    const char* sizeText = std::getenv("BENCH_SIZE_MIB");
    *sizeMib = sizeText && *sizeText ? std::strtoull(sizeText, nullptr, 10) : defaultMib;
    // strtoull gives 0 for text without a leading number, so the zero check rejects that too.
    if (*sizeMib != 0 && *sizeMib <= 64 * 1024) return true;
    std::fprintf(stderr, "bench: BENCH_SIZE_MIB must be 1 to 65536 (got %s)\n", sizeText);
    return false;
}

std::string BenchWorkFolder(const char* argv0) {
    const char* env = std::getenv("IMGMERGE_BENCH_DIR");
    if (env && *env) return env;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0, ec);
    // Two levels above the program: /x/build/bin/bench gives /x/build/work.
    return (exe.parent_path().parent_path() / "work").string();
}

uint64_t FreeBytes(const std::string& folder) {
    struct statvfs st {};
    if (statvfs(folder.c_str(), &st) != 0) return 0;
    // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize. A
    // failed query also gives 0.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string FileSystemName(const std::string& folder) {
    struct statfs st {};
    if (statfs(folder.c_str(), &st) != 0) return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    // ext2 and ext3 use the same number, so they are reported as ext4 too.
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
    case 0x6969: return "nfs";
    case 0x2FC12FC1: return "zfs";
    case 0xF2F52010: return "f2fs";
    default: return "other";
    }
}

// aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up: 5000
// becomes 8192. On failure Data() is null, which callers have to check.
CAlignedBuffer::CAlignedBuffer(uint64_t size)
    : m_data(static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))) {}

CAlignedBuffer::~CAlignedBuffer() { std::free(m_data); }

}  // namespace imgmerge::bench
