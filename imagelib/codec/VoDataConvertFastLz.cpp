#include "imagelib/codec/VoDataConvertFastLz.h"

#include "frame/Trace.h"
#include "imagelib/codec/FastLz.h"
#include "imagelib/codec/VoDataConvertAes.h"

namespace imgmerge {

namespace {

// Zeros after the block are the padding of the cipher that follows in the
// chain: fewer than one of its units.
bool IsPadding(const uint8_t* bytes, size_t length) {
    if (length >= CVoDataConvertAes::kStoredUnit) return false;
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

Result CVoDataConvertFastLz::Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                     const uint8_t** stored, uint32_t* storedLength) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !stored || !storedLength) VO_FAIL(nRet, RC_FAILED);
        // The stored length must fit a u32, and the block the room.
        if (Bound(inputLength) > UINT32_MAX || capacity < Bound(inputLength)) VO_FAIL(nRet, RC_FAILED);
        *storedLength = uint32_t(FastLzCompress(input, inputLength, output));
        *stored = output;
    } while (false);
    return nRet;
}

Result CVoDataConvertFastLz::Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                    uint32_t plainLength, const uint8_t** plain) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !plain) VO_FAIL(nRet, RC_FAILED);
        if (capacity < plainLength) VO_FAIL(nRet, RC_FAILED);
        size_t used = 0;
        const size_t decoded = FastLzDecompressPrefix(input, inputLength, output, plainLength, &used);
        // Short, unreadable, or more instructions after the plain length:
        // the block is not what its record says.
        if (decoded != plainLength || !IsPadding(input + used, inputLength - used)) VO_FAIL(nRet, RC_BAD_DATA);
        *plain = output;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
