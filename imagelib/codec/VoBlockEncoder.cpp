/*
 * Feeds plain blocks to one codec chain in the encode direction, which Init builds from a numeric
 * compression setting and the password.
 */
#include "imagelib/codec/VoBlockEncoder.h"

#include "frame/Trace.h"

namespace imgmerge {

Result CVoBlockEncoder::Init(uint32_t setting, const char16_t* password, uint32_t passwordBytes) {
    VoCompression compression;
    // On false the chain gets null instead of the item, so blocks go uncompressed.
    const bool compressed = VoCompression::OfSetting(setting, &compression);
    return VO_TRACED(
        m_chain.Init(CodecDirection::Encode, compressed ? &compression : nullptr, password, passwordBytes));
}

void CVoBlockEncoder::Uninit() { m_chain.Uninit(); }

Result CVoBlockEncoder::Encode(const uint8_t* plain, uint32_t length, const uint8_t** stored, uint32_t* storedLength) {
    return VO_TRACED(m_chain.Encode(plain, length, false, stored, storedLength));
}

}  // namespace imgmerge
