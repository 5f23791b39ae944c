#include "imagelib/codec/VoDataConvertZlib.h"

#include <libdeflate.h>

#include "frame/Trace.h"

namespace imgmerge {

CVoDataConvertZlib::CVoDataConvertZlib() = default;

CVoDataConvertZlib::~CVoDataConvertZlib() { Reset(); }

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

Result CVoDataConvertZlib::Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                   const uint8_t** stored, uint32_t* storedLength) {
    Result nRet = RC_OK;
    do {
        if (!m_prepared || m_level == 0) VO_FAIL(nRet, RC_FAILED);
        if (!input || !output || !stored || !storedLength) VO_FAIL(nRet, RC_FAILED);
        if (capacity < Bound(inputLength)) VO_FAIL(nRet, RC_FAILED);
        if (inputLength == 0) {  // nothing to make smaller
            *stored = input;
            *storedLength = 0;
            break;
        }
        // Only a stream shorter than its input is kept: 0 when it does not
        // even fit the input's length.
        const size_t packed = libdeflate_zlib_compress(m_compressor, input, inputLength, output, inputLength);
        if (packed != 0 && packed < inputLength) {
            *stored = output;
            *storedLength = static_cast<uint32_t>(packed);
        } else {
            // The stored form is the plain form.
            *stored = input;
            *storedLength = inputLength;
        }
    } while (false);
    return nRet;
}

Result CVoDataConvertZlib::Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                  uint32_t plainLength, const uint8_t** plain) {
    Result nRet = RC_OK;
    do {
        if (!m_prepared || m_level != 0) VO_FAIL(nRet, RC_FAILED);
        if (!input || !output || !plain) VO_FAIL(nRet, RC_FAILED);
        if (capacity < plainLength) VO_FAIL(nRet, RC_FAILED);
        // The stream ends where its Adler-32 does: bytes after it (encryption
        // padding) are left alone, as a streaming inflate leaves them.  A
        // stream longer than plainLength does not fit and fails here.
        size_t usedIn = 0, produced = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress_ex(m_decompressor, input, inputLength, output, plainLength, &usedIn, &produced);
        if (r == LIBDEFLATE_SUCCESS) {
            if (produced != plainLength) VO_FAIL(nRet, RC_BAD_DATA);
            *plain = output;
        } else if (inputLength >= plainLength) {
            *plain = input;  // written as it was, deflate could not make it smaller
        } else {
            VO_FAIL(nRet, RC_FAILED);
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
