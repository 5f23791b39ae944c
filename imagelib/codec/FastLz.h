// The FastLZ level-1 block codec used by images compressed with method 1.
//
// A block is a run of instructions: a literal run (instruction byte below 32,
// then 1 to 32 bytes) or a back reference (match length 3 to 264, distance 1
// to 8192 into the output already produced).  The first byte's top three bits
// carry the level marker, 0 for level 1.  The decoder checks every step
// against both buffers and reports 0 for a block it cannot read, so that no
// input, however damaged, makes it read or write out of range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgmerge {

// Room the compressor may need for `length` input bytes.
constexpr uint64_t FastLzCompressBound(uint64_t length) { return length + (length + 19) / 20 + 66; }

// Compresses `length` bytes (below 4 GiB: blocks have u32 lengths) at level
// 1 into `output`, which must hold FastLzCompressBound(length) bytes.  Returns the block's length (0 for an
// empty input).  Inputs shorter than 4 bytes become one literal run.
size_t FastLzCompress(const uint8_t* input, size_t length, uint8_t* output);

// Decodes a level-1 block into at most `capacity` bytes of `output`.  Returns
// the number of bytes produced, or 0 when the block is empty, is not level 1,
// or would read past its input, write past the capacity, or refer to bytes
// before the start of the output.  Decoding stops when fewer than two input
// bytes remain for a new instruction.
size_t FastLzDecompress(const uint8_t* input, size_t length, uint8_t* output, size_t capacity);

// The same, but decoding stops as well once the output holds `capacity`
// bytes; *used is the number of input bytes the instructions decoded took
// (0 when 0 is returned), so that a caller can look at what follows them.
size_t FastLzDecompressPrefix(const uint8_t* input, size_t length, uint8_t* output, size_t capacity, size_t* used);

}  // namespace imgmerge
