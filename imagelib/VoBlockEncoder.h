// CVoBlockEncoder: the encoding of a version's blocks (compressor, then
// encryption), held apart from the image maker so that several threads can
// encode blocks at once, each with its own encoder.
//
// Given the maker's compression setting and the set's password it builds the
// same chain the maker does, so that a block it encodes and the maker then
// appends as stored bytes is byte for byte what the maker would have written.
#pragma once

#include <cstdint>

#include "imagelib/GrowBuffer.h"
#include "imagelib/VoDataConvertAes.h"
#include "imagelib/VoDataConvertFastLz.h"
#include "imagelib/VoDataConvertLZ4.h"
#include "imagelib/VoDataConvertZlib.h"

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
    bool m_initialised = false;
    IVoDataConverter* m_compressor = nullptr;
    bool m_encrypted = false;
    CVoDataConvertAes m_aes;
    CVoDataConvertZlib m_zlib;
    CVoDataConvertFastLz m_fastLz;
    CVoDataConvertLZ4 m_lz4;
    CGrowBuffer m_copy;  // plain bytes for a cipher that works in place
};

}  // namespace imgmerge
