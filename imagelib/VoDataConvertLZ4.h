// CVoDataConvertLZ4: LZ4 block compression of blocks.
//
// Stored form: a u32 (little-endian) with the compressed block's length, then
// the block.  Bytes after the stated block (padding of a later step) are
// ignored when reading.
#pragma once

#include <cstdint>

#include "imagelib/GrowBuffer.h"
#include "imagelib/IVoDataConverter.h"

namespace imgmerge {

class CVoDataConvertLZ4 final : public IVoDataConverter {
public:
    static constexpr uint32_t kLengthWordSize = 4;

    CVoDataConvertLZ4() = default;

    // Compresses into the work buffer (compression bound + the length word).
    Result Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t sizeHint,
                   uint32_t* outputLength) override;
    // Decodes the stated block into 2 x max(plain length, input length) bytes.
    // Fails (0x001) for an input shorter than the length word, a stated
    // length beyond the input, or a block that does not decode.
    Result Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t plainLength,
                  uint32_t* outputLength) override;

private:
    CGrowBuffer m_work;
};

}  // namespace imgmerge
