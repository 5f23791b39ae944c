// The image format's CRC-32 is zlib's crc32 from 0: every CRC stored in sets
// made before (item sets, tails, indexes, blocks) must still match.
#include "imagelib/format/VoCrc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "imagelib/ConverterTestData.h"

namespace imgmerge {
namespace {

uint32_t ZlibCrc(const uint8_t* data, size_t length, uint32_t crc = 0) {
    return static_cast<uint32_t>(crc32_z(crc, data, length));
}

TEST(VoCrc32, EqualsZlibsCrc32ForEveryLengthAndAlignment) {
    const std::vector<uint8_t> data = test::MakeSample(test::SampleKind::Random, 70000, 5);
    EXPECT_EQ(VoCrc32(data.data(), 0), 0u);
    EXPECT_EQ(VoCrc32("123456789", 9), 0xCBF43926u) << "the standard check value";
    // Short lengths and odd starts reach the byte-wise head and tail of the
    // vector code; the long ones its main loop.
    for (size_t start : {0, 1, 3, 7, 15}) {
        for (size_t length : {1, 2, 3, 15, 16, 17, 63, 64, 65, 255, 256, 4095, 4096, 4097, 65536, 69000}) {
            SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(length));
            EXPECT_EQ(VoCrc32(data.data() + start, length), ZlibCrc(data.data() + start, length));
        }
    }
}

TEST(VoCrc32, ContinuesAcrossPiecesAsZlibDoes) {
    const std::vector<uint8_t> data = test::MakeSample(test::SampleKind::Mixed, 20000, 8);
    const uint32_t whole = ZlibCrc(data.data(), data.size());
    for (size_t cut : {size_t{1}, size_t{13}, size_t{4096}, size_t{19999}}) {
        const uint32_t first = VoCrc32(data.data(), cut);
        EXPECT_EQ(VoCrc32(data.data() + cut, data.size() - cut, first), whole) << "cut at " << cut;
        EXPECT_EQ(VoCrc32(data.data() + cut, data.size() - cut, ZlibCrc(data.data(), cut)), whole);
    }
    std::vector<uint8_t> withField = data;
    withField[100] = withField[101] = withField[102] = withField[103] = 0;
    EXPECT_EQ(VoCrc32WithZeroField(data.data(), data.size(), 100), ZlibCrc(withField.data(), withField.size()));
}

}  // namespace
}  // namespace imgmerge
