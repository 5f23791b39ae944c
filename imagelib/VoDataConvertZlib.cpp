/*
 * Compresses or inflates whole blocks with libdeflate, in the one direction the converter was
 * prepared for. One of the two prepare calls has to come first, and Reset has to come between a
 * change of direction. The level doubles as the direction mark: 1 to 9 means compressing, 0 with
 * the prepared flag set means inflating. A returned pointer leads either to the work buffer or to
 * the caller's own input, so the input must outlive the use of the result.
 */
#include "imagelib/VoDataConvertZlib.h"

#include <libdeflate.h>

#include <algorithm>

#include "frame/Trace.h"

namespace imgmerge {

CVoDataConvertZlib::CVoDataConvertZlib() = default;

CVoDataConvertZlib::~CVoDataConvertZlib() { Reset(); }

// Both pointers are freed without a test because libdeflate ignores null. Clearing them afterwards
// makes a second Reset, or the one in the destructor, harmless.
void CVoDataConvertZlib::Reset() {
    libdeflate_free_compressor(m_compressor);
    libdeflate_free_decompressor(m_decompressor);
    m_compressor = nullptr;
    m_decompressor = nullptr;
    m_prepared = false;
    m_level = 0;
}

Result CVoDataConvertZlib::PrepareCompress(int level) {
    Result nRet = RC_OK;
    do {
        if (m_prepared) VO_FAIL(nRet, RC_FAILED);
        if (level < 1 || level > 9) VO_FAIL(nRet, RC_BAD_CONVERTER);
        m_compressor = libdeflate_alloc_compressor(level);
        if (!m_compressor) VO_FAIL(nRet, RC_NO_MEMORY);
        m_level = level;
        // Set last, so a refused level or a failed allocation leaves the converter unprepared and
        // the call can be repeated.
        m_prepared = true;
    } while (false);
    return nRet;
}

Result CVoDataConvertZlib::PrepareDecompress() {
    Result nRet = RC_OK;
    do {
        if (m_prepared) VO_FAIL(nRet, RC_FAILED);
        m_decompressor = libdeflate_alloc_decompressor();
        if (!m_decompressor) VO_FAIL(nRet, RC_NO_MEMORY);
        m_level = 0;
        m_prepared = true;
    } while (false);
    return nRet;
}

Result CVoDataConvertZlib::Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t sizeHint,
                                   uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!m_prepared || m_level == 0) VO_FAIL(nRet, RC_FAILED);
        if (!input || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        // Answered before the codec runs, since even an empty zlib stream has a header and a
        // checksum and would grow the block.
        if (inputLength == 0) {  // nothing to make smaller
            *output = input;
            *outputLength = 0;
            break;
        }
        // A hint can only enlarge the room: 1000 input bytes with a hint of 1200 give 1200, with a
        // hint of 0 they give 1000.
        const uint32_t capacity = std::max(inputLength, sizeHint);
        if (!m_work.Reserve(capacity)) VO_FAIL(nRet, RC_NO_MEMORY);
        // 0 when the stream does not fit the capacity.
        const size_t packed = libdeflate_zlib_compress(m_compressor, input, inputLength, m_work.Data(), capacity);
        // For 1000 input bytes a 999-byte stream is kept, while one of 1000 is dropped and the
        // input returned.
        if (packed != 0 && packed < inputLength) {
            *output = m_work.Data();
            *outputLength = static_cast<uint32_t>(packed);
        } else {
            // Not smaller (or did not even fit): the stored form is the plain form.
            *output = input;
            *outputLength = inputLength;
        }
    } while (false);
    return nRet;
}

Result CVoDataConvertZlib::Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t plainLength,
                                  uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!m_prepared || m_level != 0) VO_FAIL(nRet, RC_FAILED);
        if (!input || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        const uint32_t capacity = std::max(plainLength, inputLength);
        if (!m_work.Reserve(std::max<uint32_t>(capacity, 1))) VO_FAIL(nRet, RC_NO_MEMORY);
        // The stream ends where its Adler-32 does: bytes after it (encryption
        // padding) are left alone, as a streaming inflate leaves them.
        size_t usedIn = 0, produced = 0;
        const libdeflate_result r = libdeflate_zlib_decompress_ex(m_decompressor, input, inputLength, m_work.Data(),
                                                                  capacity, &usedIn, &produced);
        if (r == LIBDEFLATE_SUCCESS) {
            *output = m_work.Data();
            *outputLength = static_cast<uint32_t>(produced);
        } else if (inputLength >= plainLength) {
            *output = input;  // written as it was, deflate could not make it smaller
            *outputLength = inputLength;
        } else {
            // A block stored as it was cannot be shorter than its plain form. With a plain length
            // of 1000, a 600-byte block that does not inflate fails here, while one of 1024 bytes
            // is returned whole, any padding counted in its length.
            VO_FAIL(nRet, RC_FAILED);
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
