/*
 * Checks the FastLZ block coder against hand-written blocks, then by round trips over seeded
 * samples. The tests go through Compress and Decompress, which size the buffers and trim them to
 * the length the coder returns, so a rejected block shows up as an empty vector. In these blocks
 * the top three bits of a control byte choose the instruction: 0 copies the low five bits plus one
 * literals, 1 to 6 copy that number plus two earlier bytes, and 7 adds a further length byte to 9.
 * A reference stores its distance less one in thirteen bits.
 */
#include "imagelib/codec/FastLz.h"

#include <gtest/gtest.h>

#include <vector>

#include "imagelib/ConverterTestData.h"

namespace imgmerge {
namespace {

using test::MakeSample;
using test::SampleKind;

std::vector<uint8_t> Compress(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> block(FastLzCompressBound(plain.size()));
    // The buffer has to start at the full bound, because the compressor is given no capacity to
    // check against.
    block.resize(FastLzCompress(plain.data(), plain.size(), block.data()));
    return block;
}

// Decodes into a heap buffer of exactly `capacity` bytes, so that the address
// sanitizer sees any write past it.
std::vector<uint8_t> Decompress(const std::vector<uint8_t>& block, size_t capacity) {
    std::vector<uint8_t> out(capacity);
    // A return of 0 leaves the vector empty, whether the block was refused or held nothing.
    out.resize(FastLzDecompress(block.data(), block.size(), out.data(), capacity));
    return out;
}

TEST(FastLz, WorkedExampleEncodesToTheDocumentedBytes) {
    const std::vector<uint8_t> plain = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};
    // 0x02 announces three literals. 0xE0 0x00 is a reference of length 9 + 0, and 0x02 means
    // distance 3, so 3 + 9 gives the twelve bytes.
    const std::vector<uint8_t> block = {0x02, 0x61, 0x62, 0x63, 0xE0, 0x00, 0x02};
    EXPECT_EQ(Compress(plain), block);
    EXPECT_EQ(Decompress(block, plain.size()), plain);
}

TEST(FastLz, ShortInputsAreOneLiteralRun) {
    EXPECT_TRUE(Compress({}).empty());
    EXPECT_EQ(Compress({0x7F}), (std::vector<uint8_t>{0x00, 0x7F}));
    EXPECT_EQ(Compress({1, 1, 1}), (std::vector<uint8_t>{0x02, 1, 1, 1}));
}

TEST(FastLz, DecodesOverlappingAndLongReferences) {
    // "A", then a reference of length 9 + 5 at distance 1: fifteen "A".
    EXPECT_EQ(Decompress({0x00, 'A', 0xE0, 0x05, 0x00}, 64), std::vector<uint8_t>(15, 'A'));
    // "xy", then a short reference (n = 2, length 4) at distance 2: "xyxyxy".
    EXPECT_EQ(Decompress({0x01, 'x', 'y', 0x40, 0x01}, 64), (std::vector<uint8_t>{'x', 'y', 'x', 'y', 'x', 'y'}));
    // A distance of 8192 (all thirteen bits set) reaching back to the first byte.
    std::vector<uint8_t> block;
    for (int i = 0; i < 256; ++i) {  // 8192 literal bytes in runs of 32
        // 31 is the largest literal control byte, since 32 would set the lowest of the three
        // instruction bits.
        block.push_back(31);
        for (int j = 0; j < 32; ++j) block.push_back(static_cast<uint8_t>(i * 32 + j));
    }
    // The low five bits of 0x3F are 31, so the distance is 31 * 256 + 255 + 1 = 8192.
    block.insert(block.end(), {0x3F, 0xFF});  // n = 1 (length 3), distance 8192
    const std::vector<uint8_t> out = Decompress(block, 9000);
    // Must stop the test on a wrong size, as the lines below index up to 8194.
    ASSERT_EQ(out.size(), 8195u);
    EXPECT_EQ(out[8192], out[0]);
    EXPECT_EQ(out[8194], out[2]);
}

TEST(FastLz, StopsWhenFewerThanTwoBytesRemain) {
    // A trailing lone byte is no instruction: it is ignored.
    EXPECT_EQ(Decompress({0x01, 'x', 'y', 0x05}, 64), (std::vector<uint8_t>{'x', 'y'}));
}

struct HostileBlock {
    const char* what;
    std::vector<uint8_t> block;
    size_t capacity;
};

class FastLzHostile : public ::testing::TestWithParam<HostileBlock> {};

// Output decoded before the bad instruction must not be reported either: several cases begin with
// a valid literal.
TEST_P(FastLzHostile, ReportsNothingDecoded) {
    const HostileBlock& c = GetParam();
    EXPECT_TRUE(Decompress(c.block, c.capacity).empty()) << c.what;
}

// The capacity cases are worked from the lengths: 0xE0 0xFF asks for 9 + 255 = 264 bytes after one
// literal, 265 against a capacity of 200.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FastLzHostile,
    ::testing::Values(HostileBlock{"literal run past the input", {0x05, 1, 2, 3}, 64},
                      HostileBlock{"literal run past the capacity", {0x03, 1, 2, 3, 4}, 3},
                      HostileBlock{"reference before the output start", {0x00, 'a', 0x20, 0x01}, 64},
                      HostileBlock{"reference past the capacity", {0x00, 'a', 0x20, 0x00}, 3},
                      HostileBlock{"long reference past the capacity", {0x00, 'a', 0xE0, 0xFF, 0x00}, 200},
                      HostileBlock{"long reference without its distance byte", {0x00, 'a', 0xE0, 0x05}, 64},
                      HostileBlock{"level-2 marker", {0x20, 'a', 'b'}, 64}, HostileBlock{"empty", {}, 64},
                      HostileBlock{"zero capacity", {0x00, 'a'}, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// One byte too little room must fail the whole block, not return a shortened prefix.
TEST(FastLz, DecodesIntoExactlyThePlainLengthAndNotOneLess) {
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Mixed, 20000, 11);
    const std::vector<uint8_t> block = Compress(plain);
    EXPECT_EQ(Decompress(block, plain.size()), plain);
    EXPECT_TRUE(Decompress(block, plain.size() - 1).empty());
}

struct RoundTripCase {
    SampleKind kind;
    size_t size;
    size_t period;
};

class FastLzRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(FastLzRoundTrip, RestoresEveryByteWithinTheBound) {
    const RoundTripCase& c = GetParam();
    // Derived from the size alone, so a case gets the same bytes on every run.
    const uint32_t seed = 0xFA57 + static_cast<uint32_t>(c.size);
    SCOPED_TRACE(std::string(test::SampleKindName(c.kind)) + " size " + std::to_string(c.size) + " seed " +
                 std::to_string(seed));
    const std::vector<uint8_t> plain = MakeSample(c.kind, c.size, seed, c.period);
    const std::vector<uint8_t> block = Compress(plain);
    ASSERT_LE(block.size(), FastLzCompressBound(plain.size()));
    // Empty input gives an empty block, which has no first byte to look at.
    if (!plain.empty()) {
        EXPECT_EQ(block[0] >> 5, 0) << "level-1 marker";
    }
    EXPECT_EQ(Decompress(block, plain.size()), plain);
    // A pattern of period 8193 repeats beyond the longest distance, so no shrinking is expected of
    // it.
    const bool repetitive = c.kind == SampleKind::Zeros || c.kind == SampleKind::Text ||
                            (c.kind == SampleKind::Periodic && c.period <= 8192);
    if (repetitive && c.size >= 4096) {
        EXPECT_LT(block.size(), plain.size() / 2) << "repetitive data should shrink";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, FastLzRoundTrip,
    ::testing::Values(RoundTripCase{SampleKind::Random, 0, 1}, RoundTripCase{SampleKind::Random, 1, 1},
                      RoundTripCase{SampleKind::Zeros, 4, 1}, RoundTripCase{SampleKind::Random, 5, 1},
                      RoundTripCase{SampleKind::Random, 33, 1}, RoundTripCase{SampleKind::Random, 4096, 1},
                      RoundTripCase{SampleKind::Zeros, 265, 1},     // one match just past the longest
                      RoundTripCase{SampleKind::Zeros, 100000, 1},  // long runs cut into references
                      RoundTripCase{SampleKind::Periodic, 50000, 3},
                      RoundTripCase{SampleKind::Periodic, 50000, 8192},  // the farthest distance
                      RoundTripCase{SampleKind::Periodic, 50000, 8193},  // just too far: no reference
                      RoundTripCase{SampleKind::Text, 300000, 1}, RoundTripCase{SampleKind::Mixed, 70000, 1},
                      RoundTripCase{SampleKind::Mixed, 4u << 20, 1}, RoundTripCase{SampleKind::Random, 3u << 20, 1}),
    [](const auto& info) {
        // The period is part of the name because two Periodic cases share kind and size with a
        // third, and gtest needs unique names.
        return std::string(test::SampleKindName(info.param.kind)) + std::to_string(info.param.size) + "p" +
               std::to_string(info.param.period);
    });

}  // namespace
}  // namespace imgmerge
