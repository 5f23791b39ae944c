/*
 * Gives read-only access by offset to a volume that is either a block device or a regular file.
 * Open settles the descriptor and the size, and Read relies on both: bytes beyond that size, or
 * beyond the end of a file that has since shrunk, are delivered as zeros. Failures leave their
 * explanation in m_problem beside the returned code.
 */
#include "tools/imgmerge/RawVolume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/Trace.h"

namespace imgmerge::host {

CRawVolume::~CRawVolume() { Close(); }

CRawVolume::CRawVolume(CRawVolume&& other) noexcept
    : m_fd(other.m_fd), m_size(other.m_size), m_device(other.m_device), m_path(std::move(other.m_path)),
      m_problem(std::move(other.m_problem)) {
    // The descriptor now has one owner; otherwise both destructors would close it.
    other.m_fd = -1;
}

void CRawVolume::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    // With a size of 0, Read never reaches the descriptor.
    m_size = 0;
}

Result CRawVolume::Open(const std::string& path) {
    Result nRet = RC_OK;
    do {
        Close();
        m_path = path;
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            m_problem = "cannot open the volume " + path + ": " + std::strerror(errno);
            VO_FAIL(nRet, errno == ENOENT ? RC_FILE_NOT_FOUND : RC_OPEN_FAILED);
        }
        struct stat st {};
        if (fstat(m_fd, &st) != 0) {
            m_problem = "cannot ask about the volume " + path + ": " + std::strerror(errno);
            VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        }
        // fstat gives no usable length for a block device, so the kernel is asked for its size in
        // bytes.
        if (S_ISBLK(st.st_mode)) {
            uint64_t bytes = 0;
            if (ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) {
                m_problem = "cannot learn the size of the device " + path + ": " + std::strerror(errno);
                VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
            }
            m_size = bytes;
            m_device = true;
        } else if (S_ISREG(st.st_mode)) {
            m_size = static_cast<uint64_t>(st.st_size);
            m_device = false;
        } else {
            m_problem = "the volume " + path + " is neither a file nor a block device";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
    } while (false);
    // A failure after open() must not leave a descriptor behind.
    if (Failed(nRet)) Close();
    return nRet;
}

Result CRawVolume::Read(uint64_t offset, void* buffer, uint32_t length) {
    Result nRet = RC_OK;
    do {
        auto* bytes = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        // With a size of 1000, an offset of 900 and a length of 512, 100 bytes are read and the
        // other 412 are zeroed below. A short pread just goes round again from where it ended.
        while (done < length && offset + done < m_size) {
            const uint64_t left = m_size - (offset + done);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, left));
            const ssize_t n = pread(m_fd, bytes + done, want, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                m_problem = "cannot read the volume " + m_path + ": " + std::strerror(errno);
                VO_FAIL(nRet, RC_READ_FAILED);
            }
            if (n == 0) break;  // the file became shorter: the rest reads as zeros
            done += static_cast<uint32_t>(n);
        }
        // Leaves before the zero fill, so bytes that failed to read are not passed off as zeros.
        if (Failed(nRet)) break;
        if (done < length) std::memset(bytes + done, 0, length - done);
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
