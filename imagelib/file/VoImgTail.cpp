#include "imagelib/file/VoImgTail.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoCrc32.h"

namespace imgmerge {

namespace {

// Descriptor fields, relative to the descriptor.
constexpr uint32_t kDescCount = 0, kDescTableLength = 4, kDescTableOffset = 8;
constexpr uint32_t kDescPayloadLength = 16, kDescPayloadOffset = 20;
// Trailer fields, relative to the trailer.
constexpr uint32_t kTrailMagic = 0, kTrailSize = 4, kTrailVersion = 8, kTrailCrc = 12;

// The padding scan samples every fourth byte from the end of the window.
constexpr uint32_t kScanStride = 4;
// How far before the first non-padding byte the trailer search starts, and how many starts it tries.
constexpr uint32_t kTrailerSearchSpan = 16;

}  // namespace

Result CVoImgTail::Build(const CVoItemSet& items, std::vector<uint8_t>& tail) {
    Result nRet = RC_OK;
    do {
        if (!items.IsInitialised()) VO_FAIL(nRet, RC_FAILED);
        const uint32_t count = items.Count();
        const uint32_t payloadLength = items.TotalLength();
        const uint64_t tableLength = uint64_t{count} * kItemEntrySize;
        const uint64_t size = payloadLength + tableLength + kFixedSize;
        if (size > std::numeric_limits<uint32_t>::max()) VO_FAIL(nRet, RC_FAILED);
        try {
            tail.assign(size, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint8_t* p = tail.data();
        VO_CHECK(nRet, items.Serialize(p + payloadLength, count, p, payloadLength));
        uint8_t* desc = p + payloadLength + tableLength;
        StoreLe32(desc + kDescCount, count);
        StoreLe32(desc + kDescTableLength, static_cast<uint32_t>(tableLength));
        StoreLe64(desc + kDescTableOffset, payloadLength);
        StoreLe32(desc + kDescPayloadLength, payloadLength);
        StoreLe64(desc + kDescPayloadOffset, 0);
        uint8_t* trailer = desc + kDescriptorSize;
        StoreLe32(trailer + kTrailMagic, kMagicImageHead);
        StoreLe32(trailer + kTrailSize, static_cast<uint32_t>(size));
        StoreLe32(trailer + kTrailVersion, kImageFormatVersion);
        StoreLe32(trailer + kTrailCrc, VoCrc32(p, tail.size()));  // the field is still 0 here
    } while (false);
    if (Failed(nRet)) tail.clear();
    return nRet;
}

Result CVoImgTail::Locate(IVoFile* file, uint64_t fileSize) {
    Reset();
    Result nRet = RC_OK;
    do {
        if (!file) VO_FAIL(nRet, RC_INVALID_ARG);
        if (fileSize < kImageAlignment) VO_FAIL(nRet, RC_BAD_DATA);
        if (fileSize % kImageSectorSize != 0) VO_FAIL(nRet, RC_BAD_FILE_SIZE);
        // The trailer of a padded file lies within its last 4096 bytes plus 16.
        const uint32_t windowSize = fileSize <= kSmallWindow ? kSmallWindow : kLargeWindow;
        const uint64_t windowStart = fileSize - windowSize;
        // Bytes a short read leaves out count as padding.
        std::array<uint8_t, kLargeWindow> window;
        window.fill(kPaddingByte);
        uint32_t read = 0;
        VO_CHECK(nRet, file->ReadAt(LowPart(windowStart), HighPart(windowStart), window.data(), windowSize, &read));
        uint32_t trailerEnd = 0;
        VO_CHECK(nRet, FindTrailerEnd(window.data(), windowSize, &trailerEnd));
        const uint8_t* trailer = window.data() + trailerEnd - kTrailerSize;
        const uint32_t tailSize = LoadLe32(trailer + kTrailSize);
        if (LoadLe32(trailer + kTrailMagic) != kMagicImageHead) VO_FAIL(nRet, RC_FAILED);
        if (LoadLe32(trailer + kTrailVersion) < kImageFormatVersion) VO_FAIL(nRet, RC_FAILED);
        if (tailSize < kFixedSize) VO_FAIL(nRet, RC_FAILED);
        const uint64_t tailEnd = windowStart + trailerEnd;
        // A tail cannot begin before the start of the file.
        if (tailSize > tailEnd) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, ReadTail(file, tailEnd, tailSize));
        VO_CHECK(nRet, CheckCrc());
        VO_CHECK(nRet, LoadItems());
    } while (false);
    if (Failed(nRet)) Reset();
    return nRet;
}

// The padding scan looks at every fourth byte from the end and stops at the
// first one that is not 0xFF.  The trailer's version word (00 00 02 00) holds
// no 0xFF byte, so that stop lies at most 16 bytes before the trailer's end
// whatever the CRC bytes are; the magic is searched in the 16 starts before it.
Result CVoImgTail::FindTrailerEnd(const uint8_t* window, uint32_t windowSize, uint32_t* trailerEnd) {
    Result nRet = RC_OK;
    do {
        uint32_t back = 0;  // the k of the scan: window[windowSize - k] is not padding
        for (uint32_t k = 1; k < windowSize; k += kScanStride) {
            if (window[windowSize - k] != kPaddingByte) {
                back = k;
                break;
            }
        }
        if (back == 0) VO_FAIL(nRet, RC_BAD_DATA);
        uint32_t start = 0;
        if (back <= kSmallWindow && windowSize - back > kTrailerSearchSpan)
            start = windowSize - back - kTrailerSearchSpan;
        bool found = false;
        for (uint32_t i = 0; i < kTrailerSearchSpan; ++i) {
            const uint32_t q = start + i;
            if (q + kTrailerSize > windowSize) break;
            if (LoadLe32(window + q) == kMagicImageHead) {
                *trailerEnd = q + kTrailerSize;
                found = true;
                break;
            }
        }
        if (!found) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CVoImgTail::ReadTail(IVoFile* file, uint64_t tailEnd, uint32_t tailSize) {
    Result nRet = RC_OK;
    do {
        try {
            m_buffer.assign(tailSize, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        m_offset = tailEnd - tailSize;
        uint32_t read = 0;
        VO_CHECK(nRet, file->ReadAt(LowPart(m_offset), HighPart(m_offset), m_buffer.data(), tailSize, &read));
        if (read != tailSize) VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

Result CVoImgTail::CheckCrc() const {
    Result nRet = RC_OK;
    do {
        const size_t crcOffset = m_buffer.size() - kTrailerSize + kTrailCrc;
        const uint32_t stored = LoadLe32(m_buffer.data() + crcOffset);
        if (VoCrc32WithZeroField(m_buffer.data(), m_buffer.size(), crcOffset) != stored) VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

Result CVoImgTail::LoadItems() {
    Result nRet = RC_OK;
    do {
        const uint32_t areaSize = Size() - kFixedSize;  // payloads and table lie in front of the descriptor
        const uint8_t* desc = m_buffer.data() + areaSize;
        const uint32_t count = LoadLe32(desc + kDescCount);
        const uint32_t tableLength = LoadLe32(desc + kDescTableLength);
        // Only the low words of the two offsets are used.
        const uint32_t tableOffset = LoadLe32(desc + kDescTableOffset);
        const uint32_t payloadLength = LoadLe32(desc + kDescPayloadLength);
        const uint32_t payloadOffset = LoadLe32(desc + kDescPayloadOffset);
        if (uint64_t{count} * kItemEntrySize != tableLength) VO_FAIL(nRet, RC_FAILED);
        if (uint64_t{tableOffset} + tableLength > areaSize) VO_FAIL(nRet, RC_FAILED);
        if (uint64_t{payloadOffset} + payloadLength > areaSize) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_items.Init(false));
        VO_CHECK(nRet,
                 m_items.Load(m_buffer.data() + tableOffset, count, m_buffer.data() + payloadOffset, payloadLength));
        uint32_t zoneLength = 0;
        if (!m_items.Find(kItemDataZone, &zoneLength, nullptr) || zoneLength != sizeof(VoDataZone))
            VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

VoDataZone CVoImgTail::DataZone() const {
    VoDataZone zone{};
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    if (m_items.Find(kItemDataZone, &length, &payload) && length == sizeof(zone))
        std::memcpy(&zone, payload, sizeof(zone));
    return zone;
}

void CVoImgTail::Reset() {
    m_items.Uninit();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_offset = 0;
}

}  // namespace imgmerge
