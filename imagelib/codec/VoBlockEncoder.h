// CVoBlockEncoder: the encoding of a version's blocks (compressor, then
// encryption), held apart from the image maker so that several threads can
// encode blocks at once, each with its own encoder.
//
// Given the maker's compression setting and the set's password it builds the
// codec chain the maker builds, so that a block it encodes and the maker then
// appends as stored bytes is byte for byte what the maker would have written.
#pragma once

#include <cstdint>

#include "imagelib/codec/CodecChain.h"

namespace imgmerge {

class CVoBlockEncoder {
public:
    CVoBlockEncoder() = default;
    CVoBlockEncoder(const CVoBlockEncoder&) = delete;
    CVoBlockEncoder& operator=(const CVoBlockEncoder&) = delete;

    // `setting` as CVoImgMaker::CompressionSetting gives it; no password (null
    // or 0 bytes) means no encryption.  Refused (0x001) when initialised.
    Result Init(uint32_t setting, const char16_t* password, uint32_t passwordBytes);
    void Uninit();

    // Encodes `length` plain bytes, which stay unchanged.  The stored form is
    // valid until the next call.
    Result Encode(const uint8_t* plain, uint32_t length, const uint8_t** stored, uint32_t* storedLength);

private:
    CCodecChain m_chain;
};

}  // namespace imgmerge
