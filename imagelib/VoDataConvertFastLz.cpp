/*
 * Packs and unpacks single blocks with FastLZ, both directions sharing one work buffer. Each call
 * sizes that buffer before running the codec and returns a pointer into it, so a result lasts only
 * until the next call on the same converter. No preparing call is needed.
 */
#include "imagelib/VoDataConvertFastLz.h"

#include <algorithm>

#include "frame/Trace.h"
#include "imagelib/FastLz.h"

namespace imgmerge {

namespace {
// Slack the decoder gets beyond the block's own length.
constexpr uint64_t kDecodeSlack = 66;
}  // namespace

Result CVoDataConvertFastLz::Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t,
                                     uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        // The worst case is reserved up front; by the header's formula, 1000 input bytes need 1000
        // + 50 + 66 = 1116.
        const uint64_t capacity = FastLzCompressBound(inputLength);
        if (capacity > UINT32_MAX) VO_FAIL(nRet, RC_FAILED);  // stored length must fit a u32
        if (!m_work.Reserve(size_t(capacity))) VO_FAIL(nRet, RC_NO_MEMORY);
        *outputLength = uint32_t(FastLzCompress(input, inputLength, m_work.Data()));
        *output = m_work.Data();
    } while (false);
    return nRet;
}

Result CVoDataConvertFastLz::Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t plainLength,
                                    uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!input || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        // Added in 64 bits so that lengths near the u32 limit cannot wrap; 1000 stored and 4096
        // plain bytes give 4162.
        const uint64_t capacity = uint64_t(std::max(inputLength, plainLength)) + kDecodeSlack;
        if (!m_work.Reserve(size_t(capacity))) VO_FAIL(nRet, RC_NO_MEMORY);
        const size_t decoded = FastLzDecompress(input, inputLength, m_work.Data(),
                                                size_t(std::min<uint64_t>(capacity, UINT32_MAX)));
        *output = m_work.Data();
        *outputLength = decoded == 0 ? plainLength : uint32_t(decoded);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
