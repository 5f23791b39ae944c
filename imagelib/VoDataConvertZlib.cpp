#include "imagelib/VoDataConvertZlib.h"

#include <zlib.h>

#include <algorithm>

#include "frame/Trace.h"

namespace imgmerge {

// The stream keeps zlib's own allocation functions (zalloc/zfree null).
CVoDataConvertZlib::CVoDataConvertZlib() = default;

CVoDataConvertZlib::~CVoDataConvertZlib() { Reset(); }

void CVoDataConvertZlib::Reset() {
    if (m_prepared && m_stream) {
        if (m_level != 0) deflateEnd(m_stream.get());
        else inflateEnd(m_stream.get());
    }
    m_stream.reset();
    m_prepared = false;
    m_level = 0;
}

Result CVoDataConvertZlib::PrepareCompress(int level) {
    Result nRet = RC_OK;
    do {
        if (m_prepared) VO_FAIL(nRet, RC_FAILED);
        if (level < 1 || level > 9) VO_FAIL(nRet, RC_BAD_CONVERTER);
        m_stream.reset(new (std::nothrow) z_stream{});
        if (!m_stream) VO_FAIL(nRet, RC_NO_MEMORY);
        const int z = deflateInit(m_stream.get(), level);
        if (z != Z_OK) {
            m_stream.reset();
            VO_FAIL(nRet, z == Z_MEM_ERROR ? RC_NO_MEMORY : RC_FAILED);
        }
        m_level = level;
        m_prepared = true;
    } while (false);
    return nRet;
}

Result CVoDataConvertZlib::PrepareDecompress() {
    Result nRet = RC_OK;
    do {
        if (m_prepared) VO_FAIL(nRet, RC_FAILED);
        m_stream.reset(new (std::nothrow) z_stream{});
        if (!m_stream) VO_FAIL(nRet, RC_NO_MEMORY);
        const int z = inflateInit(m_stream.get());
        if (z != Z_OK) {
            m_stream.reset();
            VO_FAIL(nRet, z == Z_MEM_ERROR ? RC_NO_MEMORY : RC_FAILED);
        }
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
        if (inputLength == 0) {  // nothing to make smaller
            *output = input;
            *outputLength = 0;
            break;
        }
        const uint32_t capacity = std::max(inputLength, sizeHint);
        if (!m_work.Reserve(capacity)) VO_FAIL(nRet, RC_NO_MEMORY);
        z_stream& s = *m_stream;
        if (deflateReset(&s) != Z_OK) VO_FAIL(nRet, RC_FAILED);
        s.next_in = input;
        s.avail_in = inputLength;
        s.next_out = m_work.Data();
        s.avail_out = capacity;
        const int z = deflate(&s, Z_FINISH);
        if (z == Z_STREAM_END && s.total_out < inputLength) {
            *output = m_work.Data();
            *outputLength = static_cast<uint32_t>(s.total_out);
        } else if (z == Z_STREAM_END || z == Z_OK || z == Z_BUF_ERROR) {
            // Not smaller (or did not even fit): the stored form is the plain form.
            *output = input;
            *outputLength = inputLength;
        } else {
            VO_FAIL(nRet, RC_FAILED);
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
        z_stream& s = *m_stream;
        if (inflateReset(&s) != Z_OK) VO_FAIL(nRet, RC_FAILED);
        s.next_in = input;
        s.avail_in = inputLength;
        s.next_out = m_work.Data();
        s.avail_out = capacity;
        // With Z_FINISH anything short of the stream's end means the block
        // did not inflate within its capacity.
        const int z = inflate(&s, Z_FINISH);
        if (z == Z_STREAM_END) {
            *output = m_work.Data();
            *outputLength = static_cast<uint32_t>(s.total_out);
        } else if (z == Z_MEM_ERROR) {
            // Not a verdict on the data: never fall back to "stored" for it.
            VO_FAIL(nRet, RC_NO_MEMORY);
        } else if (inputLength >= plainLength) {
            *output = input;  // written as it was, deflate could not make it smaller
            *outputLength = inputLength;
        } else {
            VO_FAIL(nRet, RC_FAILED);
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
