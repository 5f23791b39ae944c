/*
 * Builds and reads the item set blob that begins an image file. Reading takes two passes from
 * offset 0: the first 16 bytes settle magic, size and version, and only then is a buffer of the
 * stated size filled and parsed into items. The items point into that buffer, so the two are kept
 * and dropped together, and a failure in either pass empties the object.
 */
#include "imagelib/file/VoImgHead.h"

#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoImgFormat.h"

namespace imgmerge {

namespace {
constexpr uint32_t kPrefixSize = 16;  // magic, size, version, CRC
}

Result CVoImgHead::Build(const CVoItemSet& items, std::vector<uint8_t>& blob) {
    return VO_TRACED(CVoItemSet::BuildBlob(kMagicImageHead, kImageFormatVersion, items, blob));
}

Result CVoImgHead::Read(IVoFile* file, uint64_t fileSize) {
    Reset();
    Result nRet = RC_OK;
    do {
        if (!file) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, ReadPrefix(file, fileSize));
        VO_CHECK(nRet, ReadBlob(file));
    } while (false);
    if (Failed(nRet)) Reset();
    return nRet;
}

// The first 16 bytes decide whether the file is of this format at all.
Result CVoImgHead::ReadPrefix(IVoFile* file, uint64_t fileSize) {
    Result nRet = RC_OK;
    do {
        uint8_t prefix[kPrefixSize] = {};
        uint32_t read = 0;
        VO_CHECK(nRet, file->ReadAt(0, 0, prefix, kPrefixSize, &read));
        if (read != kPrefixSize) VO_FAIL(nRet, RC_FAILED);
        m_header.magic = LoadLe32(prefix);
        m_header.size = LoadLe32(prefix + 4);
        m_header.version = LoadLe32(prefix + 8);
        m_header.crc = LoadLe32(prefix + 12);
        if (m_header.magic != kMagicImageHead) VO_FAIL(nRet, RC_FAILED);
        // A size equal to the bare header is refused as well.
        if (m_header.size <= kBlobHeaderSize) VO_FAIL(nRet, RC_FAILED);
        // Later versions pass; only one below the version Build writes is refused.
        if (m_header.version < kImageFormatVersion) VO_FAIL(nRet, RC_FAILED);
        // A head larger than the file cannot be read whole; refuse it before allocating.
        if (m_header.size > fileSize) VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

Result CVoImgHead::ReadBlob(IVoFile* file) {
    Result nRet = RC_OK;
    do {
        try {
            m_blob.assign(m_header.size, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t read = 0;
        // Starts at offset 0 again, prefix included, because ParseBlob is given the blob whole.
        VO_CHECK(nRet, file->ReadAt(0, 0, m_blob.data(), m_header.size, &read));
        if (read != m_header.size) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_items.Init(false));
        VO_CHECK(nRet, CVoItemSet::ParseBlob(m_blob.data(), m_header.size, m_items, &m_header));
    } while (false);
    return nRet;
}

void CVoImgHead::Reset() {
    // The items go before the buffer they point into, so they are never left with dangling
    // pointers.
    m_items.Uninit();
    m_blob.clear();
    m_blob.shrink_to_fit();
    m_header = VoBlobHeader{};
}

}  // namespace imgmerge
