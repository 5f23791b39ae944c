/*
 * Stores a block as a four-byte length followed by raw LZ4 data, and turns that form back into
 * plain bytes. The length word lets Revert hand the decoder exactly the compressed bytes, even
 * when padding follows them. Both directions write into the same work buffer, so a returned
 * pointer holds good only until the next call on the converter.
 */
#include "imagelib/VoDataConvertLZ4.h"

#include <lz4.h>

#include <algorithm>
#include <climits>

#include "frame/Trace.h"

namespace imgmerge {

namespace {

// Written byte by byte, so the stored form does not depend on the machine's byte order: 0x1234
// becomes 34 12 00 00.
void PutLengthWord(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetLengthWord(const uint8_t* at) {
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

}  // namespace

Result CVoDataConvertLZ4::Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t,
                                  uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        // The bound is 0 for inputs the block format cannot take.
        const int bound = LZ4_compressBound(inputLength > uint32_t(INT_MAX) ? -1 : int(inputLength));
        // An input above INT_MAX was passed on as -1, which also gives a bound of 0 and ends here,
        // before the length is cast to int.
        if (bound <= 0) VO_FAIL(nRet, RC_FAILED);
        // For 100 input bytes the bound is 116, so 120 bytes are reserved with the length word.
        if (!m_work.Reserve(size_t(bound) + kLengthWordSize)) VO_FAIL(nRet, RC_NO_MEMORY);
        // The stable block interface has one entry for every size: it picks
        // its small-input table on its own for inputs below 64 KiB.
        const int packed = LZ4_compress_default(reinterpret_cast<const char*>(input),
                                                reinterpret_cast<char*>(m_work.Data() + kLengthWordSize),
                                                int(inputLength), bound);
        if (packed < 1) VO_FAIL(nRet, RC_FAILED);
        PutLengthWord(m_work.Data(), uint32_t(packed));
        *output = m_work.Data();
        *outputLength = uint32_t(packed) + kLengthWordSize;
    } while (false);
    return nRet;
}

Result CVoDataConvertLZ4::Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t plainLength,
                                 uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        // Must come before the length test below: with fewer than four bytes, the subtraction
        // there would wrap to a huge value.
        if (inputLength < kLengthWordSize) VO_FAIL(nRet, RC_FAILED);
        const uint32_t packed = GetLengthWord(input);
        // A stated length beyond what was read is damage, never a reason to
        // read past the buffer.
        if (packed > inputLength - kLengthWordSize || packed > uint32_t(INT_MAX)) VO_FAIL(nRet, RC_FAILED);
        const size_t capacity = 2 * size_t(std::max(plainLength, inputLength));
        if (!m_work.Reserve(std::max<size_t>(capacity, 1))) VO_FAIL(nRet, RC_NO_MEMORY);
        // LZ4 takes the room as an int, hence the cap; it is what stops the decoder from writing
        // past the buffer.
        const int room = int(std::min<size_t>(capacity, size_t(INT_MAX)));
        const int plain = LZ4_decompress_safe(reinterpret_cast<const char*>(input + kLengthWordSize),
                                              reinterpret_cast<char*>(m_work.Data()), int(packed), room);
        // Negative means a malformed block or one that needs more than the room. Zero is accepted
        // as an empty block.
        if (plain < 0) VO_FAIL(nRet, RC_FAILED);
        *output = m_work.Data();
        *outputLength = uint32_t(plain);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
