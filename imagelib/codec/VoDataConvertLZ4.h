// CVoDataConvertLZ4: LZ4 block compression of blocks.
//
// Stored form: a u32 (little-endian) with the compressed block's length, then
// the block.  Bytes after the stated block (padding of a later step) are
// ignored when reading.
#pragma once

#include <cstdint>

#include "imagelib/codec/IVoDataConverter.h"

namespace imgmerge {

class CVoDataConvertLZ4 final : public IVoDataConverter {
public:
    static constexpr uint32_t kLengthWordSize = 4;

    CVoDataConvertLZ4() = default;

    // The block format's compression bound plus the length word; 0 above
    // what the format takes.
    static uint64_t Bound(uint64_t plainLength);

    Result Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                   const uint8_t** stored, uint32_t* storedLength) override;
    // Decodes the stated block into exactly plainLength bytes.  Fails (0x001)
    // for an input shorter than the length word, a stated length beyond the
    // input, or a block that does not decode or would not fit; 0x00C for one
    // that decodes short of plainLength.
    Result Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity, uint32_t plainLength,
                  const uint8_t** plain) override;
    uint64_t StoredBound(uint32_t plainLength) const override { return Bound(plainLength); }
};

}  // namespace imgmerge
