/*
 * Serves file calls from one byte vector, m_bytes, with a single m_position shared by reads,
 * writes and seeks. Read and Write start at that position, while ReadAt and WriteAt take their own
 * offset and then leave the position just after the bytes they moved. Both reads go through
 * CopyOut, which clips at the end of the data, and both writes through CopyIn, which grows it. A
 * failed call leaves the position where it was.
 */
#include "support/MemoryFile.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace imgmerge::test {

namespace {
constexpr Result Code(uint32_t code) { return MakeResult(__LINE__, MODULE_MERGE, code); }
// The high half passes through uint32_t so that its sign bits don't spread over the shifted value.
// High 1 and low 5 give 4294967301; high -1 and low 0xFFFFFFF0 give -16.
int64_t Join(uint32_t low, int32_t high) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}
}  // namespace

CMemoryFile::CMemoryFile(std::vector<uint8_t> bytes, std::u16string name)
    : m_bytes(std::move(bytes)), m_name(std::move(name)) {}

Result CMemoryFile::Open(const char16_t* path, uint32_t mode) {
    // A file that is already open is refused, and m_open starts out true, so a new object needs
    // Close before its first Open.
    if (!path || m_open || !*path) return Code(RC_OPEN_FAILED);
    m_name = path;
    // The creating modes start from an empty file only when there is none yet:
    // a memory file always exists, so its bytes stay.
    (void)mode;
    m_open = true;
    m_position = 0;
    return RC_OK;
}

Result CMemoryFile::Close() {
    m_open = false;
    m_position = 0;
    return RC_OK;
}

uint32_t CMemoryFile::CopyOut(uint64_t offset, void* buffer, uint32_t length) const {
    // This test must come before the subtraction, which would wrap for an offset past the end.
    // With 10 bytes held, offset 8 and length 4, 2 bytes are copied.
    if (offset >= m_bytes.size()) return 0;
    const uint64_t count = std::min<uint64_t>(length, m_bytes.size() - offset);
    std::memcpy(buffer, m_bytes.data() + offset, count);
    return static_cast<uint32_t>(count);
}

Result CMemoryFile::CopyIn(uint64_t offset, const void* buffer, uint32_t length) {
    const uint64_t end = offset + length;
    try {
        // The vector grows but never shrinks: with 10 bytes held, 4 bytes written at offset 12
        // make it 16 long, and bytes 10 and 11 become zero.
        if (end > m_bytes.size()) m_bytes.resize(end, 0);
    } catch (const std::exception&) {
        return Code(RC_DISK_FULL);
    }
    std::memcpy(m_bytes.data() + offset, buffer, length);
    return RC_OK;
}

Result CMemoryFile::ReadAt(uint32_t offsetLow, int32_t offsetHigh, void* buffer, uint32_t length, uint32_t* read) {
    if (!m_open) return Code(RC_READ_FAILED);
    const int64_t offset = Join(offsetLow, offsetHigh);
    if (offset < 0 || !buffer || length == 0) return Code(RC_INVALID_ARG);
    if (Failed(m_readFailure)) return m_readFailure;
    const uint32_t got = CopyOut(static_cast<uint64_t>(offset), buffer, length);
    m_position = static_cast<uint64_t>(offset) + got;
    if (read) *read = got;
    return RC_OK;
}

Result CMemoryFile::Read(void* buffer, uint32_t length, uint32_t* read) {
    if (!m_open || !buffer) return Code(RC_READ_FAILED);
    if (Failed(m_readFailure)) return m_readFailure;
    // A zero length succeeds with 0 bytes here, whereas ReadAt refuses it as an invalid argument.
    const uint32_t got = length ? CopyOut(m_position, buffer, length) : 0;
    m_position += got;
    if (read) *read = got;
    return RC_OK;
}

Result CMemoryFile::WriteAt(uint32_t offsetLow, int32_t offsetHigh, const void* buffer, uint32_t length,
                            uint32_t* written) {
    if (!m_open || !buffer) return Code(RC_WRITE_FAILED);
    const int64_t offset = Join(offsetLow, offsetHigh);
    if (offset < 0) return Code(RC_INVALID_ARG);
    const Result r = CopyIn(static_cast<uint64_t>(offset), buffer, length);
    if (Failed(r)) return r;
    m_position = static_cast<uint64_t>(offset) + length;
    if (written) *written = length;
    return RC_OK;
}

Result CMemoryFile::Write(const void* buffer, uint32_t length, uint32_t* written) {
    if (!m_open || !buffer) return Code(RC_WRITE_FAILED);
    const Result r = CopyIn(m_position, buffer, length);
    if (Failed(r)) return r;
    m_position += length;
    if (written) *written = length;
    return RC_OK;
}

Result CMemoryFile::Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method, uint64_t* newPosition) {
    if (!m_open) return Code(RC_FAILED);
    const int64_t distance = Join(distanceLow, distanceHigh);
    int64_t base = 0;
    switch (method) {
    case VO_SEEK_BEGIN: base = 0; break;
    case VO_SEEK_CURRENT: base = static_cast<int64_t>(m_position); break;
    case VO_SEEK_END: base = static_cast<int64_t>(m_bytes.size()); break;
    default: return Code(RC_FAILED);
    }
    // A position before the start of the file is refused, as the system refuses it.
    if ((distance < 0 && base + distance < 0) || (distance > 0 && base > INT64_MAX - distance)) return Code(RC_FAILED);
    m_position = static_cast<uint64_t>(base + distance);
    if (newPosition) *newPosition = m_position;
    return RC_OK;
}

Result CMemoryFile::GetSize(uint64_t* size) {
    if (!m_open || !size) return Code(RC_FAILED);
    *size = m_bytes.size();
    return RC_OK;
}

Result CMemoryFile::Flush() { return m_open ? RC_OK : Code(RC_FAILED); }

Result CMemoryFile::GetFileName(char16_t* buffer, uint32_t* size) {
    if (!m_open) return Code(RC_FAILED);
    if (!buffer || !size) return Code(RC_INVALID_ARG);
    // The size counts bytes and includes the terminator, so "memory.kzi" needs (10 + 1) * 2 = 22.
    // A smaller buffer is left untouched and the call still succeeds, so a caller has to compare
    // the returned size with its own.
    const uint32_t needed = static_cast<uint32_t>((m_name.size() + 1) * sizeof(char16_t));
    if (*size >= needed) std::memcpy(buffer, m_name.c_str(), needed);
    *size = needed;
    return RC_OK;
}

}  // namespace imgmerge::test
