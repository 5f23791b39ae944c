/*
 * Turns a plain block into its stored form by passing one pointer and length through an optional
 * compressor and then optional AES. Init picks the stages, Encode runs them on each block, and
 * Uninit clears the choice so that Init can run again. With neither stage active, the result is
 * the caller's own memory, so the plain block must outlive the use of it.
 */
#include "imagelib/VoBlockEncoder.h"

#include <cstring>

#include "frame/Trace.h"
#include "imagelib/DataOperatorManager.h"

namespace imgmerge {

Result CVoBlockEncoder::Init(uint32_t setting, const char16_t* password, uint32_t passwordBytes) {
    Result nRet = RC_OK;
    do {
        if (m_initialised) VO_FAIL(nRet, RC_FAILED);
        if (setting == kFastLzSetting) {
            m_compressor = &m_fastLz;
        } else if (setting == kLz4Setting) {
            m_compressor = &m_lz4;
        } else if (setting != 0) {
            VO_CHECK(nRet, m_zlib.PrepareCompress(ZlibLevelOfSetting(setting)));
            m_compressor = &m_zlib;
        }
        m_encrypted = password != nullptr && passwordBytes > 0;
        if (m_encrypted) VO_CHECK(nRet, m_aes.SetKey(password, passwordBytes, VO_AES_CBC));
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) Uninit();
    return nRet;
}

void CVoBlockEncoder::Uninit() {
    m_zlib.Reset();
    m_aes.Reset();
    m_compressor = nullptr;
    m_encrypted = false;
    m_initialised = false;
}

Result CVoBlockEncoder::Encode(const uint8_t* plain, uint32_t length, const uint8_t** stored,
                               uint32_t* storedLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!plain || length == 0 || !stored || !storedLength) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t* current = const_cast<uint8_t*>(plain);  // converters only read what is not theirs
        uint32_t currentLength = length;
        // Compression has to come first, since encrypted bytes hardly compress. From here on,
        // current may point into the converter's work buffer.
        if (m_compressor) VO_CHECK(nRet, m_compressor->Convert(current, currentLength, &current, length, &currentLength));
        if (m_encrypted) {
            // The cipher works in place: the caller's bytes go to it as a copy.
            if (current == plain) {
                // Reached without a compressor, or when one handed its input back. Otherwise the
                // bytes lie in the compressor's own buffer, which the cipher may overwrite.
                if (!m_copy.Reserve(currentLength)) VO_FAIL(nRet, RC_NO_MEMORY);
                std::memcpy(m_copy.Data(), current, currentLength);
                current = m_copy.Data();
            }
            // The length can grow here, because the cipher fills the block up to a whole stored
            // unit.
            VO_CHECK(nRet, m_aes.Convert(current, currentLength, &current, length, &currentLength));
        }
        *stored = current;
        *storedLength = currentLength;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
