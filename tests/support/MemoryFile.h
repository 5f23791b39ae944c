// An IVoFile over a byte vector in memory, for tests and fuzzers.
//
// It behaves like a disk file that is open from construction: reads at or past
// the end return fewer bytes (a success), writes extend the bytes, Seek may go
// past the end (a write there fills the gap with zeros).  Close keeps the
// bytes; Open reopens over them.  Checks follow the disk file's order and codes,
// except that WriteAt really writes (at the given offset), which the disk file
// does not offer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/IVoFile.h"

namespace imgmerge::test {

class CMemoryFile : public CPlainCountImpl<IVoFile> {
public:
    explicit CMemoryFile(std::vector<uint8_t> bytes = {}, std::u16string name = u"memory.kzi");

    Result Open(const char16_t* path, uint32_t mode) override;
    Result Close() override;
    Result ReadAt(uint32_t offsetLow, int32_t offsetHigh, void* buffer, uint32_t length, uint32_t* read) override;
    Result Read(void* buffer, uint32_t length, uint32_t* read) override;
    Result WriteAt(uint32_t offsetLow, int32_t offsetHigh, const void* buffer, uint32_t length,
                   uint32_t* written) override;
    Result Write(const void* buffer, uint32_t length, uint32_t* written) override;
    Result Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method, uint64_t* newPosition) override;
    Result GetSize(uint64_t* size) override;
    Result Flush() override;
    Result GetFileName(char16_t* buffer, uint32_t* size) override;

    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<uint8_t>& Bytes() { return m_bytes; }
    bool IsOpen() const { return m_open; }
    uint64_t Position() const { return m_position; }

    // Fault injection: every read (Read/ReadAt) fails with this code while it
    // is a failure; 0 turns it off.
    void FailReads(Result code) { m_readFailure = code; }

private:
    uint32_t CopyOut(uint64_t offset, void* buffer, uint32_t length) const;
    Result CopyIn(uint64_t offset, const void* buffer, uint32_t length);

    std::vector<uint8_t> m_bytes;
    std::u16string m_name;
    uint64_t m_position = 0;
    bool m_open = true;
    Result m_readFailure = RC_OK;
};

}  // namespace imgmerge::test
