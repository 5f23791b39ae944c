#include "tools/imgmerge/engine/BlockHashFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imagelib/format/VoCrc32.h"

namespace imgmerge::host {

namespace {

constexpr char kMagic[8] = {'I', 'M', 'G', 'H', 'A', 'S', 'H', '1'};
constexpr size_t kHeaderSize = 8 + 4 + 4 + 16 + sizeof(VoVersionRecord);
constexpr size_t kEntrySize = 4 + 4 + 16;
constexpr size_t kTrailerSize = 8 + 4 + 4;
constexpr size_t kBufferSize = 1u << 20;

void MakeHeader(const BlockHashKey& key, uint32_t volumes, uint8_t* header) {
    std::memcpy(header, kMagic, 8);
    std::memcpy(header + 8, &volumes, 4);
    std::memset(header + 12, 0, 4);
    std::memcpy(header + 16, key.setId, 16);
    std::memcpy(header + 32, &key.version, sizeof(VoVersionRecord));
}

}  // namespace

BlockHash HashOfBlock(const uint8_t* plain, size_t length) {
    const XXH128_hash_t h = XXH3_128bits(plain, length);
    BlockHash hash;
    std::memcpy(hash.bytes, &h.low64, 8);
    std::memcpy(hash.bytes + 8, &h.high64, 8);
    return hash;
}

std::string BlockHashPath(const std::string& folder, const std::string& name) {
    return (folder.empty() ? std::string(".") : folder) + (folder == "/" ? "" : "/") + "." + name + ".hashes";
}

std::string FullBlockHashPath(const std::string& folder, const std::string& name) {
    return BlockHashPath(folder, name + ".full");
}

bool CopyBlockHashes(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return false;
    struct stat st {};
    const std::string temporary = to + ".part";
    int out = -1;
    bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        unlink(temporary.c_str());  // a copy a crash left
        out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        ok = out >= 0;
    }
    for (off_t left = ok ? st.st_size : 0; ok && left > 0;) {
        const ssize_t copied = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        ok = copied > 0;
        left -= ok ? copied : 0;
    }
    ok = ok && fsync(out) == 0;
    if (out >= 0) ok = close(out) == 0 && ok;
    close(in);
    ok = ok && rename(temporary.c_str(), to.c_str()) == 0;
    if (!ok && out >= 0) unlink(temporary.c_str());
    return ok;
}

// --- reading -----------------------------------------------------------------

bool ReadBlockHashKey(const std::string& path, BlockHashKey* key) {
    // Never through a link, and never waiting on something that is no file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    uint8_t header[kHeaderSize];
    const bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       read(fd, header, kHeaderSize) == static_cast<ssize_t>(kHeaderSize);
    close(fd);
    if (!whole || std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
    std::memcpy(key->setId, header + 16, sizeof key->setId);
    std::memcpy(&key->version, header + 32, sizeof key->version);
    return true;
}

bool RenumberBlockHashes(const std::string& path, const VoVersionRecord& from, const VoVersionRecord& to) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    uint8_t header[kHeaderSize];
    bool done = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                pread(fd, header, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize) &&
                std::memcmp(header, kMagic, sizeof kMagic) == 0 && std::memcmp(header + 32, &from, sizeof from) == 0;
    // The record is one aligned piece of the first sector: a crash leaves the
    // old record or the new one, and a torn one names no version at all.
    done = done && pwrite(fd, &to, sizeof to, 32) == static_cast<ssize_t>(sizeof to) && fsync(fd) == 0;
    close(fd);
    return done;
}

CBlockHashReader::~CBlockHashReader() { Close(); }

void CBlockHashReader::Close() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_left = 0;
    m_have = false;
}

// The whole file once: its length must be that of its entries, and the CRC
// of the entries must match, before a single entry is believed (the header is
// compared with the key byte for byte).
bool CBlockHashReader::CheckWhole(uint64_t maxEntries, uint64_t* entries) {
    struct stat st {};
    if (fstat(fileno(m_file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < kHeaderSize + kTrailerSize || (size - kHeaderSize - kTrailerSize) % kEntrySize != 0) return false;
    // More entries than the version has blocks: not its file, however whole.
    // Known before a byte of a (perhaps huge, sparse) file is read for its CRC.
    if ((size - kHeaderSize - kTrailerSize) / kEntrySize > maxEntries) return false;
    std::vector<uint8_t> buffer(kBufferSize);
    uint32_t crc = 0;
    if (std::fseek(m_file, static_cast<long>(kHeaderSize), SEEK_SET) != 0) return false;
    uint64_t left = size - kHeaderSize - kTrailerSize;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        if (std::fread(buffer.data(), 1, want, m_file) != want) return false;
        crc = VoCrc32(buffer.data(), want, crc);
        left -= want;
    }
    uint8_t trailer[kTrailerSize];
    if (std::fread(trailer, 1, kTrailerSize, m_file) != kTrailerSize) return false;
    uint64_t count = 0;
    uint32_t stored = 0;
    std::memcpy(&count, trailer, 8);
    std::memcpy(&stored, trailer + 8, 4);
    if (stored != crc || count != (size - kHeaderSize - kTrailerSize) / kEntrySize) return false;
    *entries = count;
    return std::fseek(m_file, static_cast<long>(kHeaderSize), SEEK_SET) == 0;
}

bool CBlockHashReader::Open(const std::string& path, const BlockHashKey& key, uint64_t maxEntries) {
    Close();
    // Never through a link: the folder is the set's, the file ours.  Nor
    // waiting on something that is no file (a FIFO's open waits for a writer):
    // such a thing is no hash file, as if there were none.  (O_NONBLOCK does
    // nothing to the reads of a plain file.)
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(m_file = fdopen(fd, "rb"))) {
        close(fd);
        return false;
    }
    uint8_t header[kHeaderSize];
    uint8_t wanted[kHeaderSize];
    uint64_t entries = 0;
    bool ok = std::fread(header, 1, kHeaderSize, m_file) == kHeaderSize;
    if (ok) {
        uint32_t volumes = 0;
        std::memcpy(&volumes, header + 8, 4);
        MakeHeader(key, volumes, wanted);
        ok = std::memcmp(header, wanted, kHeaderSize) == 0 && CheckWhole(maxEntries, &entries);
    }
    if (!ok) {
        Close();
        return false;
    }
    m_left = entries;
    return true;
}

bool CBlockHashReader::Next() {
    m_have = false;
    if (!m_file || m_left == 0) return false;
    uint8_t bytes[kEntrySize];
    if (std::fread(bytes, 1, kEntrySize, m_file) != kEntrySize) {
        Close();
        return false;
    }
    --m_left;
    std::memcpy(&m_entry.volume, bytes, 4);
    std::memcpy(&m_entry.block, bytes + 4, 4);
    std::memcpy(m_entry.hash.bytes, bytes + 8, 16);
    m_have = true;
    return true;
}

bool CBlockHashReader::Find(uint32_t volume, uint32_t block, BlockHash* hash) {
    const auto before = [&] { return m_entry.volume < volume || (m_entry.volume == volume && m_entry.block < block); };
    if (!m_have && !Next()) return false;
    while (before())
        if (!Next()) return false;
    if (m_entry.volume != volume || m_entry.block != block) return false;
    *hash = m_entry.hash;
    return true;
}

// --- writing -----------------------------------------------------------------

CBlockHashWriter::~CBlockHashWriter() { Abandon(); }

bool CBlockHashWriter::Create(const std::string& path) {
    Abandon();
    m_path = path;
    uint32_t tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != sizeof tag) tag = static_cast<uint32_t>(getpid());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", tag);
    m_temporary = path + suffix;
    // A file without a name until it is complete: a backup that is killed
    // leaves nothing in the set's folder.  Where the file system has no such
    // files, a new file under the temporary name.
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    m_fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    m_unnamed = m_fd >= 0;
    if (m_fd < 0) m_fd = open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    m_failed = m_fd < 0;
    m_crc = 0;
    m_entries = 0;
    m_buffer.clear();
    if (m_failed) return false;
    m_buffer.reserve(kBufferSize);
    // Room for the header, written when the version is known.
    m_buffer.resize(kHeaderSize);
    return true;
}

void CBlockHashWriter::Put(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    m_buffer.insert(m_buffer.end(), p, p + length);
}

bool CBlockHashWriter::Flush() {
    size_t done = 0;
    while (!m_failed && done < m_buffer.size()) {
        const ssize_t n = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) m_failed = true;
        else done += static_cast<size_t>(n);
    }
    m_buffer.clear();
    return !m_failed;
}

void CBlockHashWriter::Add(uint32_t volume, uint32_t block, const BlockHash& hash) {
    if (m_fd < 0 || m_failed) return;
    uint8_t bytes[kEntrySize];
    std::memcpy(bytes, &volume, 4);
    std::memcpy(bytes + 4, &block, 4);
    std::memcpy(bytes + 8, hash.bytes, 16);
    Put(bytes, kEntrySize);
    m_crc = VoCrc32(bytes, kEntrySize, m_crc);
    ++m_entries;
    if (m_buffer.size() >= kBufferSize) Flush();
}

bool CBlockHashWriter::Commit(const BlockHashKey& key, uint32_t volumes) {
    if (m_fd < 0) return false;
    uint8_t trailer[kTrailerSize] = {};
    std::memcpy(trailer, &m_entries, 8);
    std::memcpy(trailer + 8, &m_crc, 4);
    Put(trailer, kTrailerSize);
    uint8_t header[kHeaderSize];
    MakeHeader(key, volumes, header);
    bool ok = Flush() && pwrite(m_fd, header, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize) && fsync(m_fd) == 0;
    if (ok && m_unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        ok = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
        m_unnamed = !ok;  // once linked the temporary name is there to remove
    }
    ok = close(m_fd) == 0 && ok;
    m_fd = -1;
    // Replaces the file of the version before, which no longer describes the newest.
    ok = ok && rename(m_temporary.c_str(), m_path.c_str()) == 0;
    if (!ok && !m_unnamed) unlink(m_temporary.c_str());
    m_unnamed = false;
    m_temporary.clear();
    return ok;
}

void CBlockHashWriter::Abandon() {
    if (m_fd >= 0) {
        close(m_fd);
        if (!m_unnamed) unlink(m_temporary.c_str());
    }
    m_unnamed = false;
    m_fd = -1;
    m_temporary.clear();
    m_buffer.clear();
}
}  // namespace imgmerge::host
