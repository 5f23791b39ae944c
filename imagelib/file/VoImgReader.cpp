/*
 * Opens one image file by parsing its head and then its tail, and answers from what it kept. Items
 * are copied from the two parsed sets in memory, while data is read from the file on each call, at
 * offsets counted from the start of the zone the tail describes. Init must succeed before data or
 * the file name can be had; Uninit releases the file and both sets, after which Init can run
 * again.
 */
#include "imagelib/file/VoImgReader.h"

#include <algorithm>
#include <cstring>

#include "frame/Trace.h"
#include "imagelib/file/VoFile.h"

namespace imgmerge {

CVoImgReader::~CVoImgReader() {
    if (m_initialised) CVoImgReader::Uninit();
}

void CVoImgReader::CloseBeforeDelete() {
    // A virtual call, so a derived class's Uninit runs too; from the destructor it could no longer
    // be reached.
    if (m_initialised) Uninit();
}

Result CVoImgReader::Init(IVoFile* file) {
    Result nRet = RC_OK;
    do {
        if (m_initialised || !file) VO_FAIL(nRet, RC_FAILED);
        uint64_t size = 0;
        VO_CHECK(nRet, file->GetSize(&size));
        if (size == 0) VO_FAIL(nRet, RC_BAD_DATA);
        file->AddRef();
        m_file.Reset(file);
        // Null for another kind of file, which sends ReadData through ReadAt.
        m_diskFile = dynamic_cast<CVoFile*>(file);
        VO_CHECK(nRet, m_head.Read(file, size));
        VO_CHECK(nRet, m_tail.Locate(file, size));
        m_dataZone = m_tail.DataZone();
        m_fileSize = size;
        m_initialised = true;
    } while (false);
    // A second Init on an open reader fails as well, but must not tear down the file already in
    // use.
    if (Failed(nRet) && !m_initialised) {
        m_tail.Reset();
        m_head.Reset();
        m_file.Reset();
        m_diskFile = nullptr;
        m_dataZone = VoDataZone{};
    }
    return nRet;
}

uint64_t CVoImgReader::DataBytesPresent() const {
    // Keeps the subtraction below from wrapping. With a zone at 4096 of length 10000 in a file of
    // 8192 bytes, the result is 4096.
    if (m_dataZone.dataOffset >= m_fileSize) return 0;
    return std::min(m_dataZone.dataLength, m_fileSize - m_dataZone.dataOffset);
}

Result CVoImgReader::Uninit() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        m_dataZone = VoDataZone{};
        m_tail.Reset();
        m_head.Reset();
        m_file.Reset();
        m_diskFile = nullptr;
        m_initialised = false;
    } while (false);
    return nRet;
}

Result CVoImgReader::GetHeadVersion(uint32_t* version) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !version) VO_FAIL(nRet, RC_FAILED);
        *version = m_head.Version();
    } while (false);
    return nRet;
}

Result CVoImgReader::GetItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length, uint32_t fromHead) {
    Result nRet = RC_OK;
    do {
        const CVoItemSet& items = fromHead ? m_head.Items() : m_tail.Items();
        uint32_t itemLength = 0;
        const uint8_t* payload = nullptr;
        const bool found = items.Find(identifier, &itemLength, &payload);
        if (length) *length = found ? itemLength : 0;
        // A size query (null buffer) fails too; the caller only wants the length.
        if (!found || size != itemLength || !buffer) {
            nRet = VO_MAKE(RC_FAILED);  // an expected answer, not traced
            break;
        }
        std::memcpy(buffer, payload, itemLength);
    } while (false);
    return nRet;
}

Result CVoImgReader::ReadData(uint64_t offset, void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0 || !read) VO_FAIL(nRet, RC_INVALID_ARG);
        // Testing offset first keeps the subtraction from wrapping, and no sum is formed that
        // could overflow. With 1000 data bytes and offset 900, length 100 passes and 101 is
        // refused.
        if (offset > m_dataZone.dataLength || length > m_dataZone.dataLength - offset) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint64_t fileOffset = m_dataZone.dataOffset + offset;
        uint32_t got = 0;
        if (m_diskFile) {
            VO_CHECK(nRet, m_diskFile->ReadPositioned(fileOffset, buffer, length, &got));
        } else {
            VO_CHECK(nRet, m_file->ReadAt(LowPart(fileOffset), HighPart(fileOffset), buffer, length, &got));
        }
        // On a short read the buffer may already be partly overwritten, but the caller's count
        // stays untouched.
        if (got != length) VO_FAIL(nRet, RC_BAD_DATA);
        *read = got;
    } while (false);
    return nRet;
}

Result CVoImgReader::GetFileName(char16_t* buffer, uint32_t* size) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_file->GetFileName(buffer, size));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
