#include "imagelib/VoBlockDecoder.h"

#include <cstring>

#include "frame/Trace.h"
#include "imagelib/DataOperatorManager.h"
#include "imagelib/LittleEndian.h"

namespace imgmerge {

Result CVoBlockDecoder::Init(const uint8_t* compression, const char16_t* password, uint32_t passwordBytes) {
    Result nRet = RC_OK;
    const bool already = m_initialised;
    do {
        if (already) VO_FAIL(nRet, RC_FAILED);
        if (compression)
            VO_CHECK(nRet, PrepareDecompressor(LoadLe32(compression), LoadLe32(compression + 4), m_zlib, m_fastLz, m_lz4,
                                               &m_compressor));
        m_encrypted = password != nullptr && passwordBytes > 0;
        if (m_encrypted) VO_CHECK(nRet, m_aes.SetKey(password, passwordBytes, VO_AES_CBC));
        m_initialised = true;
    } while (false);
    if (Failed(nRet) && !already) Uninit();  // a refused second Init leaves the decoder as it was
    return nRet;
}

void CVoBlockDecoder::Uninit() {
    m_zlib.Reset();
    m_aes.Reset();
    m_compressor = nullptr;
    m_encrypted = false;
    m_initialised = false;
}

Result CVoBlockDecoder::Decode(const uint8_t* stored, uint32_t storedLength, uint32_t plainLength,
                               const uint8_t** plain) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!stored || storedLength == 0 || !plain) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t* current = const_cast<uint8_t*>(stored);  // converters only read what is not theirs
        uint32_t currentLength = storedLength;
        if (m_encrypted) {
            // The cipher works in place: the caller's bytes go to it as a copy
            // (they may be shared with other blocks of the same read).
            if (!m_copy.Reserve(storedLength)) VO_FAIL(nRet, RC_NO_MEMORY);
            std::memcpy(m_copy.Data(), stored, storedLength);
            VO_CHECK(nRet, m_aes.Revert(m_copy.Data(), storedLength, &current, plainLength, &currentLength));
        }
        if (m_compressor)
            VO_CHECK(nRet, m_compressor->Revert(current, currentLength, &current, plainLength, &currentLength));
        if (!current || currentLength < plainLength) VO_FAIL(nRet, RC_BAD_DATA);
        *plain = current;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
