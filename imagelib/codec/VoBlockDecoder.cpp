/*
 * Holds one codec chain in the decode direction: Init builds it from the compression item and
 * password, Decode runs blocks through it, and Uninit takes it down.
 */
#include "imagelib/codec/VoBlockDecoder.h"

#include "frame/Trace.h"

namespace imgmerge {

Result CVoBlockDecoder::Init(const uint8_t* compression, const char16_t* password, uint32_t passwordBytes) {
    // Passed on only when there is an item; otherwise the chain gets null.
    VoCompression item;
    if (compression) item = VoCompression::FromItem(compression);
    return VO_TRACED(m_chain.Init(CodecDirection::Decode, compression ? &item : nullptr, password, passwordBytes));
}

void CVoBlockDecoder::Uninit() { m_chain.Uninit(); }

Result CVoBlockDecoder::Decode(const uint8_t* stored, uint32_t storedLength, uint32_t plainLength,
                               const uint8_t** plain) {
    // Not scratch: the chain reads the stored bytes and never writes them.
    return VO_TRACED(m_chain.Decode(const_cast<uint8_t*>(stored), storedLength, false, plainLength, plain));
}

}  // namespace imgmerge
