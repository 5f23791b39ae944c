/*
 * Reads a block device or a regular file as one run of bytes whose size is fixed when it is
 * opened. Open tells the two kinds apart and takes the size; Read and ReadInto then read at given
 * offsets and fill what lies beyond that size with zeros. DataExtent tells data from holes in a
 * sparse file, and an ExtentWalk remembers its last answer. A volume that ends earlier than it did
 * at Open fails the read, and CheckSize compares the sizes once more.
 */
#include "tools/imgmerge/engine/RawVolume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/Trace.h"

namespace imgmerge::host {

CRawVolume::~CRawVolume() { Close(); }

// Atomics cannot be moved, so their values are loaded. The source gives up its descriptor, or both
// destructors would close it.
CRawVolume::CRawVolume(CRawVolume&& other) noexcept
    : m_fd(other.m_fd),
      m_size(other.m_size),
      m_device(other.m_device),
      m_probeHoles(other.m_probeHoles.load()),
      m_changed(other.m_changed.load()),
      m_walk(std::move(other.m_walk)),
      m_path(std::move(other.m_path)),
      m_problem(std::move(other.m_problem)) {
    other.m_fd = -1;
}

// May be called on a closed volume too. m_problem is left alone, so that Open can close after a
// failure and still say why.
void CRawVolume::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_size = 0;
    m_probeHoles = false;
    m_changed = false;
    m_walk.Reset();
}

Result CRawVolume::Open(const std::string& path) {
    Result nRet = RC_OK;
    do {
        Close();
        m_path = path;
        // Without waiting: a FIFO's open would block until a writer came.
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) {
            m_problem = "cannot open the volume " + path + ": " + std::strerror(errno);
            VO_FAIL(nRet, errno == ENOENT ? RC_FILE_NOT_FOUND : RC_OPEN_FAILED);
        }
        struct stat st {};
        // Asks the open descriptor and not the path, which may name something else by now.
        if (fstat(m_fd, &st) != 0) {
            m_problem = "cannot ask about the volume " + path + ": " + std::strerror(errno);
            VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        }
        // For a block device st_size does not hold the size; the kernel has to be asked for it.
        if (S_ISBLK(st.st_mode)) {
            uint64_t bytes = 0;
            if (ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) {
                m_problem = "cannot learn the size of the device " + path + ": " + std::strerror(errno);
                VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
            }
            m_size = bytes;
            m_device = true;
        } else if (S_ISREG(st.st_mode)) {
            // st_blocks counts units of 512 bytes: a file of 1048576 bytes with 1024 of them takes
            // up 524288, so it has holes. For a device m_probeHoles stays false, as Close set it.
            m_size = static_cast<uint64_t>(st.st_size);
            m_device = false;
            // Fewer allocated blocks than the size needs: there are holes to skip.
            m_probeHoles = static_cast<uint64_t>(st.st_blocks) * 512 < m_size;
        } else {
            m_problem = "the volume " + path + " is neither a file nor a block device";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // The flag was for the open alone, so it is taken off again before the reads.
        const int flags = fcntl(m_fd, F_GETFL);
        if (flags < 0 || fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            m_problem = "cannot set up the reading of the volume " + path + ": " + std::strerror(errno);
            VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        }
        // The volume is read once from start to end: a larger read-ahead.
        (void)posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    } while (false);
    if (Failed(nRet)) Close();
    return nRet;
}

CRawVolume::ExtentWalk::~ExtentWalk() { Reset(); }

// The extent found so far goes along; the source loses its descriptor, so that it is closed once.
CRawVolume::ExtentWalk::ExtentWalk(ExtentWalk&& other) noexcept
    : probedFrom(other.probedFrom), dataFrom(other.dataFrom), dataTo(other.dataTo), fd(other.fd) {
    other.fd = -1;
}

// Reset closes the descriptor held so far. Without the check for self it would close the very one
// to be taken over.
CRawVolume::ExtentWalk& CRawVolume::ExtentWalk::operator=(ExtentWalk&& other) noexcept {
    if (this != &other) {
        Reset();
        probedFrom = other.probedFrom;
        dataFrom = other.dataFrom;
        dataTo = other.dataTo;
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// With dataTo at 0 the next offset asked for lies outside the extent, so DataExtent probes anew.
void CRawVolume::ExtentWalk::Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
    probedFrom = dataFrom = dataTo = 0;
}

// Gives the walk an open file description of its own, so that its seeks do not move a file
// position shared with others. When holes are not probed the walk stays without one, as DataExtent
// then does not seek.
void CRawVolume::OwnDescription(ExtentWalk* walk) const {
    walk->Reset();
    if (m_fd < 0 || !m_probeHoles.load(std::memory_order_relaxed)) return;
    // The same open file anew, whatever became of its path since.
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    walk->fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);  // none: the shared one serves
}

// Gives the extent of data that holds `offset` or, if that lies in a hole, the next one after it.
// With data from 65536 to 131072, asking at 0 probes and gives that extent, 70000 is answered from
// the walk without a seek, and 131072 probes again. At or past the end both bounds are the size;
// without probing the whole volume counts as data.
void CRawVolume::DataExtent(uint64_t offset, ExtentWalk* walk, uint64_t* from, uint64_t* to) const {
    if (offset >= m_size) {
        *from = *to = m_size;
        return;
    }
    if (!m_probeHoles.load(std::memory_order_relaxed)) {
        *from = 0;
        *to = m_size;
        return;
    }
    if (offset < walk->probedFrom || offset >= walk->dataTo) {
        const int fd = walk->fd >= 0 ? walk->fd : m_fd;
        // This moves the descriptor's file position, which the reads do not depend on: pread and
        // preadv are given their offset.
        const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
        if (data < 0 && errno != ENXIO) {
            m_probeHoles = false;  // the file system cannot tell: read everything
            *from = 0;
            *to = m_size;
            return;
        }
        walk->probedFrom = offset;
        walk->dataFrom = data < 0 ? m_size : static_cast<uint64_t>(data);  // ENXIO: a hole up to the end
        walk->dataTo = m_size;
        if (walk->dataFrom < m_size) {
            // If the search for a hole fails, the extent keeps running to the end, so a hole may
            // be read as data but no data is skipped.
            const off_t hole = lseek(fd, data, SEEK_HOLE);
            if (hole > data) walk->dataTo = static_cast<uint64_t>(hole);
        }
    }
    *from = walk->dataFrom;
    *to = walk->dataTo;
}

// With data from 65536 on, the 65536 bytes at 0 lie in the hole, but one byte more does not. A
// range that starts at or past the end counts as a hole, which matches the zeros Read gives there.
// Without probing, data starts at 0, so a range with bytes inside the volume is no hole.
bool CRawVolume::InHole(uint64_t offset, uint64_t length) {
    uint64_t from = 0, to = 0;
    DataExtent(offset, &from, &to);
    return offset >= m_size || offset + length <= from;
}

// Repeats short reads until the buffer or the volume ends, then fills up with zeros: of 512 bytes
// at offset 900 in a volume of 1000, 100 are read and 412 are zeros.
Result CRawVolume::Read(uint64_t offset, void* buffer, uint32_t length) {
    Result nRet = RC_OK;
    do {
        auto* bytes = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < length && offset + done < m_size) {
            const uint64_t left = m_size - (offset + done);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, left));
            const ssize_t n = pread(m_fd, bytes + done, want, static_cast<off_t>(offset + done));
            // A signal that came before the first byte is no failure; the same read is made again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                m_problem = "cannot read the volume " + m_path + ": " + std::strerror(errno);
                VO_FAIL(nRet, RC_READ_FAILED);
            }
            // No bytes before the known end means that the volume has become shorter.
            if (n == 0) {
                m_problem = Shrunk(offset + done);
                VO_FAIL(nRet, RC_BAD_DATA);
            }
            done += static_cast<uint32_t>(n);
        }
        // A failed read must not go on to the zero fill below.
        if (Failed(nRet)) break;
        if (done < length) std::memset(bytes + done, 0, length - done);
    } while (false);
    return nRet;
}

// Spreads one stretch of the volume over several buffers. The parts are used up on the way: their
// bases and lengths move on as bytes arrive, so the caller has to set them up anew for another
// read. The text of a failure goes to `problem`, and m_problem is left as it is.
Result CRawVolume::ReadInto(uint64_t offset, iovec* parts, int count, std::string* problem) const {
    Result nRet = RC_OK;
    do {
        int first = 0;
        while (first < count && offset < m_size) {
            // Never past the end: the file may have grown since it was opened.
            uint64_t room = m_size - offset;
            int last = first;
            size_t cut = 0;  // bytes of the last part beyond the end
            // Runs at least once, since offset is below m_size and first below count; so last - 1
            // is a valid part afterwards.
            for (; last < count && room > 0; ++last) {
                cut = parts[last].iov_len > room ? static_cast<size_t>(parts[last].iov_len - room) : 0;
                room -= parts[last].iov_len - cut;
            }
            // Shortened for this call alone. With 1000 bytes, offset 900 and two parts of 64, the
            // second has room for 36 and is cut by 28; once the 100 bytes are in, its restored
            // length leaves those 28 for the zero fill.
            parts[last - 1].iov_len -= cut;
            const ssize_t n = preadv(m_fd, parts + first, last - first, static_cast<off_t>(offset));
            parts[last - 1].iov_len += cut;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *problem = "cannot read the volume " + m_path + ": " + std::strerror(errno);
                VO_FAIL(nRet, RC_READ_FAILED);
            }
            if (n == 0) {
                *problem = Shrunk(offset);
                VO_FAIL(nRet, RC_BAD_DATA);
            }
            offset += static_cast<uint64_t>(n);
            // A short read may end inside a part: filled parts are passed over, and the one partly
            // filled goes on at its first missing byte.
            for (size_t got = static_cast<size_t>(n); got > 0;) {
                const size_t step = std::min(got, parts[first].iov_len);
                parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + step;
                parts[first].iov_len -= step;
                got -= step;
                if (parts[first].iov_len == 0) ++first;
            }
        }
        if (Failed(nRet)) break;
        for (; first < count; ++first) std::memset(parts[first].iov_base, 0, parts[first].iov_len);
    } while (false);
    return nRet;
}

// `end` is the offset at which a read gave nothing. Besides making the text, this marks the volume
// as changed.
std::string CRawVolume::Shrunk(uint64_t end) const {
    m_changed = true;
    return "the volume " + m_path + " changed while it was read: it ends at byte " + std::to_string(end) + " and had " +
           std::to_string(m_size) + " bytes when the backup began";
}

// Notices growth as well, which the reads do not, as they stop at the size taken by Open.
Result CRawVolume::CheckSize(std::string* problem) const {
    Result nRet = RC_OK;
    do {
        uint64_t now = 0;
        struct stat st {};
        // A device and a file are each asked in the way Open asked them, so that the two sizes can
        // be compared.
        if (m_device ? ioctl(m_fd, BLKGETSIZE64, &now) != 0 : fstat(m_fd, &st) != 0) {
            *problem = "cannot learn the size of the volume " + m_path + " again: " + std::strerror(errno);
            VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        }
        if (!m_device) now = static_cast<uint64_t>(st.st_size);
        if (now == m_size) break;
        m_changed = true;
        *problem = "the volume " + m_path + " changed while it was read: it has " + std::to_string(now) +
                   " bytes now and had " + std::to_string(m_size) + " when the backup began";
        VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
