// Zero tests of volume data: which 4 KiB units a backup leaves out, which
// runs a restore leaves as holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imgmerge::host {

// Whether all `n` bytes are zero.  The bytes are ORed together 64 at a time
// with no branch inside a chunk, a loop the compiler turns into vector code;
// the test between chunks still stops at the first non-zero data.
inline bool AllZero(const uint8_t* p, size_t n) {
    constexpr size_t kChunk = 64;
    size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        uint64_t words[kChunk / 8];
        std::memcpy(words, p + i, kChunk);
        uint64_t any = 0;
        for (uint64_t w : words) any |= w;
        if (any) return false;
    }
    uint8_t any = 0;
    for (; i < n; ++i) any |= p[i];
    return any == 0;
}

}  // namespace imgmerge::host
