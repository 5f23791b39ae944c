// Reverting stored blocks of any content: every converter, alone and behind
// the cipher as an encrypted image reads them.  Input: one byte choosing the
// chain, a u32 plain length (little-endian, cut to 256 KiB), the stored block.
// The chains live across inputs, as they do across the blocks of an image.
// The plain bytes go into a heap buffer of exactly the plain length, so that
// a converter writing past its destination shows under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imagelib/codec/CodecChain.h"
#include "imagelib/format/LittleEndian.h"

using namespace imgmerge;

namespace {

// chain: 0 cipher, 1 zlib, 2 FastLZ, 3 LZ4, 4..6 cipher before them.
struct Chains {
    CCodecChain chains[7];
    Chains() {
        static const char16_t kPassword[] = u"fuzz-password";
        const VoCompression compressions[] = {{VO_COMPRESS_ZLIB, 1},
                                              {VO_COMPRESS_FASTLZ, kFastLzSetting},
                                              {VO_COMPRESS_LZ4, kLz4Setting}};
        for (uint32_t c = 0; c < 7; ++c) {
            const bool decrypt = c == 0 || c >= 4;
            const VoCompression* compression = c == 0 ? nullptr : &compressions[(c >= 4 ? c - 3 : c) - 1];
            if (Failed(chains[c].Init(CodecDirection::Decode, compression, decrypt ? kPassword : nullptr,
                                      decrypt ? 26 : 0)))
                abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Chains chains;
    if (size < 5) return 0;
    CCodecChain& chain = chains.chains[data[0] % 7];
    const uint32_t plainLength = LoadLe32(data + 1) & ((1u << 18) - 1);
    std::vector<uint8_t> stored(data + 5, data + size);
    stored.push_back(0);  // an address even for an empty block
    const auto length = static_cast<uint32_t>(size - 5);
    // Exactly the plain length (one byte for an empty block, which is not passed as room).
    std::unique_ptr<uint8_t[]> plain(new uint8_t[plainLength ? plainLength : 1]);
    const Result r = chain.DecodeInto(stored.data(), length, true, plain.get(), plainLength, plainLength);
    (void)r;
    return 0;
}
