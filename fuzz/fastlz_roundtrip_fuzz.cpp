// FastLZ level 1: any input compresses within the bound, decodes back to
// exactly itself, and fails (0) when the output room is one byte short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/codec/FastLz.h"

using namespace imgmerge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(FastLzCompressBound(size));
    const size_t packed = FastLzCompress(data, size, block.data());
    if (packed > block.size()) abort();
    if (size == 0) {
        if (packed != 0) abort();
        return 0;
    }
    if (packed < 2 || (block[0] >> 5) != 0) abort();  // a level-1 block of whole instructions
    block.resize(packed);

    std::vector<uint8_t> plain(size);
    if (FastLzDecompress(block.data(), packed, plain.data(), size) != size) abort();
    if (std::memcmp(plain.data(), data, size) != 0) abort();

    std::vector<uint8_t> tooSmall(size - 1);
    if (FastLzDecompress(block.data(), packed, tooSmall.data(), size - 1) != 0) abort();
    return 0;
}
