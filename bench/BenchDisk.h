// Plain sequential file I/O for the baselines, and the page cache questions
// the read benchmarks answer honestly: how much of a file is resident before
// a read, dropping it (posix_fadvise DONTNEED) or reading it in beforehand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imgmerge::bench {

// The piece size of plain reads and writes: the image writer's cache size.
constexpr uint32_t kPlainPieceSize = 4u << 20;

// Writes `size` bytes (a multiple of 4096, from page-aligned memory) to a new
// file in 4 MiB pieces, unbuffered (O_DIRECT) where the file system takes it,
// as the image writer opens its files.  With `through` (kPlainPieceSize
// page-aligned bytes) every piece is first copied there and written from
// there, as a writer with a cache of its own does.  The file is synced
// before it is closed.  *direct tells whether the writes were unbuffered.
bool PlainWrite(const std::string& path, const uint8_t* data, uint64_t size, uint8_t* through, bool* direct);

// Reads the file through in 4 MiB pieces into `buffer` (kPlainPieceSize
// bytes), buffered as image files are read.  With `expected`, every piece is
// compared with it.  False on an error, a short file or a difference.
bool PlainRead(const std::string& path, uint8_t* buffer, uint64_t size, const uint8_t* expected);

// Share of the files' pages in this machine's page cache (0..1), by mincore.
double ResidentShare(const std::vector<std::string>& paths);
// Writes back and drops the files' pages from the page cache.
bool DropFromPageCache(const std::vector<std::string>& paths);
// Reads the files through once, so that they are in the page cache.
bool LoadIntoPageCache(const std::vector<std::string>& paths);

// Commits what the file system of the folder holds back (deleted files'
// blocks included), so that a timed write does not pay for earlier ones.
bool SettleFileSystem(const std::string& folder);

// The volume size of a run: BENCH_SIZE_MIB (1 to 65536), or `defaultMib`.
// False, with a message, for a size out of range.
bool BenchSizeMib(uint64_t defaultMib, uint64_t* sizeMib);
// The work folder: IMGMERGE_BENCH_DIR, or work/ beside the program's folder.
std::string BenchWorkFolder(const char* argv0);

uint64_t TotalFileBytes(const std::vector<std::string>& paths);
void RemoveFiles(const std::vector<std::string>& paths);
// Free bytes on the file system of the folder.
uint64_t FreeBytes(const std::string& folder);
// The kind of file system that holds the folder ("ext4", "tmpfs", ...).
std::string FileSystemName(const std::string& folder);

// A page-aligned buffer that frees itself.
class CAlignedBuffer {
public:
    explicit CAlignedBuffer(uint64_t size);
    ~CAlignedBuffer();
    CAlignedBuffer(const CAlignedBuffer&) = delete;
    CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;
    uint8_t* Data() const { return m_data; }

private:
    uint8_t* m_data = nullptr;
};

}  // namespace imgmerge::bench
