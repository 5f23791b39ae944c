// CVoDataConvertFastLz: FastLZ level-1 compression of blocks.
//
// The stored form is the raw FastLZ block.  When reading, the block must
// decode to exactly its plain length; zeros after it are the padding of the
// cipher that encrypted it (fewer than one cipher unit), anything else there
// means the block is not the one its record describes.
#pragma once

#include <cstdint>

#include "imagelib/codec/FastLz.h"
#include "imagelib/codec/IVoDataConverter.h"

namespace imgmerge {

class CVoDataConvertFastLz final : public IVoDataConverter {
public:
    CVoDataConvertFastLz() = default;

    // n + (n + 19) / 20 + 66 for n plain bytes.
    static uint64_t Bound(uint64_t plainLength) { return FastLzCompressBound(plainLength); }

    Result Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                   const uint8_t** stored, uint32_t* storedLength) override;
    // 0x00C for a block that is unreadable, decodes short of plainLength, or
    // goes on past it.
    Result Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity, uint32_t plainLength,
                  const uint8_t** plain) override;
    uint64_t StoredBound(uint32_t plainLength) const override { return Bound(plainLength); }
};

}  // namespace imgmerge
