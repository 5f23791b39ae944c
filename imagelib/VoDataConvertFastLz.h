// CVoDataConvertFastLz: FastLZ level-1 compression of blocks.
//
// The stored form is the raw FastLZ block.  When reading, a block the decoder
// reports as unreadable (0 bytes) is taken to have produced its plain length:
// encryption pads a stored block with zeros, and the plain bytes decoded
// before the padding are what the caller wants.
#pragma once

#include <cstdint>

#include "imagelib/GrowBuffer.h"
#include "imagelib/IVoDataConverter.h"

namespace imgmerge {

class CVoDataConvertFastLz final : public IVoDataConverter {
public:
    CVoDataConvertFastLz() = default;

    // Compresses into n + (n + 19) / 20 + 66 bytes of the work buffer.
    Result Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t sizeHint,
                   uint32_t* outputLength) override;
    // Decodes into max(input length, plain length) + 66 bytes of the work buffer.
    Result Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t plainLength,
                  uint32_t* outputLength) override;

private:
    CGrowBuffer m_work;
};

}  // namespace imgmerge
