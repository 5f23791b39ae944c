// The codec chain's work memory serves block after block once the largest
// has been through, in both directions and for every codec.
#include "imagelib/codec/CodecChain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/ConverterTestData.h"

namespace imgmerge {
namespace {

using test::MakeSample;
using test::SampleKind;

using test::CodecCase;

// Once the largest block has been through, later blocks reuse the same work
// memory: no allocation per block, in either direction.
class ChainWorkMemory : public ::testing::TestWithParam<CodecCase> {};

TEST_P(ChainWorkMemory, IsReusedOnceTheLargestBlockWasSeen) {
    const CodecCase& c = GetParam();
    VoCompression compression;
    const bool compressed = VoCompression::OfSetting(c.setting, &compression);
    CCodecChain writer, reader;
    ASSERT_EQ(writer.Init(CodecDirection::Encode, compressed ? &compression : nullptr, c.password, c.PasswordBytes()),
              RC_OK);
    ASSERT_EQ(reader.Init(CodecDirection::Decode, compressed ? &compression : nullptr, c.password, c.PasswordBytes()),
              RC_OK);
    const std::vector<uint8_t> largest = MakeSample(SampleKind::Text, 300001, 5);
    const uint8_t* firstStored = nullptr;
    const uint8_t* firstPlain = nullptr;
    for (uint32_t size : {300001u, 1000u, 300001u, 77777u, 4095u, 123u}) {
        SCOPED_TRACE(size);
        const uint8_t* stored = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(writer.Encode(largest.data(), size, false, &stored, &length), RC_OK);
        if (!firstStored) firstStored = stored;
        EXPECT_EQ(stored, firstStored);
        std::vector<uint8_t> onDisk(stored, stored + length);
        const uint8_t* plain = nullptr;
        ASSERT_EQ(reader.Decode(onDisk.data(), length, false, size, &plain), RC_OK);
        if (!firstPlain) firstPlain = plain;
        EXPECT_EQ(plain, firstPlain);
        EXPECT_EQ(std::vector<uint8_t>(plain, plain + size),
                  std::vector<uint8_t>(largest.begin(), largest.begin() + size));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChainWorkMemory,
                         ::testing::Values(CodecCase{"Aes", 0, u"secret"}, CodecCase{"Zlib1", 6, u""},
                                           CodecCase{"FastLzAes", 1, u"secret"}, CodecCase{"Lz4", 3, u""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgmerge
