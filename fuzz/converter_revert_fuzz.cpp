// Reverting stored blocks of any content: every converter, alone and behind
// the cipher as an encrypted image reads them.  Input: one byte choosing the
// chain, a u32 plain length (little-endian, cut to 256 KiB), the stored block.
// The converters live across inputs, as they do across the blocks of an image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/VoDataConvertAes.h"
#include "imagelib/VoDataConvertFastLz.h"
#include "imagelib/VoDataConvertLZ4.h"
#include "imagelib/VoDataConvertZlib.h"

using namespace imgmerge;

namespace {

struct Converters {
    CVoDataConvertAes aes;
    CVoDataConvertZlib zlib;
    CVoDataConvertFastLz fastLz;
    CVoDataConvertLZ4 lz4;
    Converters() {
        static const char16_t kPassword[] = u"fuzz-password";
        if (Failed(aes.SetKey(kPassword, 26, VO_AES_CBC)) || Failed(zlib.PrepareDecompress())) abort();
    }
};

// Touches every output byte, so that an output length beyond the memory
// behind the pointer shows under the address sanitizer.
uint32_t Touch(const uint8_t* out, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += out[i];
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Converters converters;
    if (size < 5) return 0;
    const uint32_t chain = data[0] % 7;
    uint32_t plainLength = 0;
    std::memcpy(&plainLength, data + 1, 4);
    plainLength &= (1u << 18) - 1;
    std::vector<uint8_t> stored(data + 5, data + size);
    stored.push_back(0);  // an address even for an empty block
    uint32_t length = static_cast<uint32_t>(size - 5);

    IVoDataConverter* compressors[] = {nullptr, &converters.zlib, &converters.fastLz, &converters.lz4};
    const bool decrypt = chain == 0 || chain >= 4;
    IVoDataConverter* compressor = compressors[chain >= 4 ? chain - 3 : chain];

    uint8_t* current = stored.data();
    volatile uint32_t sink = 0;
    if (decrypt) {
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        if (Failed(converters.aes.Revert(current, length, &out, plainLength, &outLength))) return 0;
        if (out != current || outLength != length) abort();  // decrypts in place, padding kept
    }
    if (compressor) {
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        if (Succeeded(compressor->Revert(current, length, &out, plainLength, &outLength))) sink = Touch(out, outLength);
    }
    (void)sink;
    return 0;
}
