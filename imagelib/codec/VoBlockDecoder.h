// CVoBlockDecoder: the decoding of stored blocks (decryption, then the
// compressor), held apart from the image user so that several threads can
// decode blocks at once, each with its own decoder, while one thread reads
// the stored bytes.
//
// Given the image's compression item (head item 0x200001) and the set's
// password it builds the codec chain the image user builds when it opens the
// image, so that a block it decodes is byte for byte what the user's reads
// give.  The password is not checked here: the user that read the stored
// bytes checked it when it opened.
#pragma once

#include <cstdint>

#include "imagelib/codec/CodecChain.h"

namespace imgmerge {

class CVoBlockDecoder {
public:
    CVoBlockDecoder() = default;
    CVoBlockDecoder(const CVoBlockDecoder&) = delete;
    CVoBlockDecoder& operator=(const CVoBlockDecoder&) = delete;

    // `compression`: the 8 bytes of item 0x200001 (method, setting), or null
    // when the image has none (its blocks are not compressed); a method or
    // setting the image user would refuse gives 0x00C.  No password (null or
    // 0 bytes) means no decryption.  Refused (0x001) when initialised.
    Result Init(const uint8_t* compression, const char16_t* password, uint32_t passwordBytes);
    void Uninit();
    bool IsInitialised() const { return m_chain.IsInitialised(); }

    // Decodes `storedLength` bytes, which stay unchanged, into exactly
    // `plainLength` plain bytes (0x00C when the block is shorter or decodes
    // to another length).  The plain bytes are valid until the next call.
    Result Decode(const uint8_t* stored, uint32_t storedLength, uint32_t plainLength, const uint8_t** plain);

private:
    CCodecChain m_chain;
};

}  // namespace imgmerge
