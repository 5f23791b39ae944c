// IVoDataConverter: turns a buffer into its stored form and back.
//
// Slots: 0 destructor, 1 Convert, 2 Revert.  A converter is owned by value by
// its holder (no reference count).  Both directions may work in place: the
// output pointer refers either to the input itself or to a work buffer that
// the converter owns, and stays valid until the converter's next call.
// Because encryption works in place, Convert may overwrite the caller's
// input; callers that still need the plain bytes pass a copy.
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class IVoDataConverter {
public:
    virtual ~IVoDataConverter() = default;

    // Plain form -> stored form.  sizeHint: the length of the block that
    // entered the chain (a compressor sizes its output from it).
    virtual Result Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t sizeHint,
                           uint32_t* outputLength) = 0;
    // Stored form -> plain form.  plainLength: the block's length before it
    // was converted.  The output may be longer than plainLength when padding
    // of a later step followed the stored block.
    virtual Result Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t plainLength,
                          uint32_t* outputLength) = 0;
};

}  // namespace imgmerge
