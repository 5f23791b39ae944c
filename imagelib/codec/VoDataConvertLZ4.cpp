#include "imagelib/codec/VoDataConvertLZ4.h"

#include <lz4.h>

#include <climits>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"

namespace imgmerge {

namespace {

// The block format's own bound; 0 for inputs it cannot take.
int BlockBound(uint64_t plainLength) {
    return plainLength > uint64_t{INT_MAX} ? 0 : LZ4_compressBound(int(plainLength));
}

}  // namespace

uint64_t CVoDataConvertLZ4::Bound(uint64_t plainLength) {
    const int bound = BlockBound(plainLength);
    return bound <= 0 ? 0 : uint64_t(bound) + kLengthWordSize;
}

Result CVoDataConvertLZ4::Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                  const uint8_t** stored, uint32_t* storedLength) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !stored || !storedLength) VO_FAIL(nRet, RC_FAILED);
        const int bound = BlockBound(inputLength);
        if (bound <= 0 || capacity < Bound(inputLength)) VO_FAIL(nRet, RC_FAILED);
        // The stable block interface has one entry for every size: it picks
        // its small-input table on its own for inputs below 64 KiB.
        const int packed =
            LZ4_compress_default(reinterpret_cast<const char*>(input),
                                 reinterpret_cast<char*>(output + kLengthWordSize), int(inputLength), bound);
        if (packed < 1) VO_FAIL(nRet, RC_FAILED);
        StoreLe32(output, uint32_t(packed));
        *stored = output;
        *storedLength = uint32_t(packed) + kLengthWordSize;
    } while (false);
    return nRet;
}

Result CVoDataConvertLZ4::Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                 uint32_t plainLength, const uint8_t** plain) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !plain) VO_FAIL(nRet, RC_FAILED);
        if (inputLength < kLengthWordSize || capacity < plainLength || plainLength > uint32_t(INT_MAX))
            VO_FAIL(nRet, RC_FAILED);
        const uint32_t packed = LoadLe32(input);
        // A stated length beyond what was read is damage, never a reason to
        // read past the buffer.
        if (packed > inputLength - kLengthWordSize || packed > uint32_t(INT_MAX)) VO_FAIL(nRet, RC_FAILED);
        // A block longer than plainLength does not fit and fails here.
        const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(input + kLengthWordSize),
                                                reinterpret_cast<char*>(output), int(packed), int(plainLength));
        if (decoded < 0) VO_FAIL(nRet, RC_FAILED);
        if (uint32_t(decoded) != plainLength) VO_FAIL(nRet, RC_BAD_DATA);
        *plain = output;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
