// The codec chain as the writers and readers of a set hold it: the block
// encoder stores exactly what the image maker stores, for every codec with
// and without a password, and the chain's work memory serves block after
// block once the largest has been through.
#include "imagelib/CodecChain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/ConverterTestData.h"
#include "imagelib/VoBlockEncoder.h"
#include "imagelib/VoDataConvertOperator.h"
#include "imagelib/VoImgMaker.h"
#include "imagelib/VoVolNorCreator.h"
#include "support/ImageReadback.h"
#include "support/ScriptedImageHost.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::MakeSample;
using test::SampleKind;

struct CodecCase {
    const char* name;
    uint32_t setting;  // of CreateImage: 0 stored, 1 FastLZ, 3 LZ4, others zlib
    const char16_t* password;
};

uint32_t PasswordBytes(const char16_t* password) {
    return static_cast<uint32_t>(std::u16string(password).size() * sizeof(char16_t));
}

// Blocks of every kind the compressors treat differently: text that shrinks,
// random bytes that deflate stores as they are, lengths on and off the
// cipher's unit, one byte, and one block past the 64 KiB of LZ4's small table.
std::vector<std::vector<uint8_t>> Blocks() {
    std::vector<std::vector<uint8_t>> blocks;
    const std::pair<SampleKind, size_t> kinds[] = {
        {SampleKind::Text, 4096},  {SampleKind::Random, 4096}, {SampleKind::Mixed, 70001}, {SampleKind::Zeros, 64},
        {SampleKind::Random, 1},   {SampleKind::Text, 33},     {SampleKind::Periodic, 1u << 20},
    };
    uint32_t seed = 7;
    for (const auto& [kind, size] : kinds) blocks.push_back(MakeSample(kind, size, seed++, 40));
    return blocks;
}

class BlockEncoderAgainstMaker : public ::testing::TestWithParam<CodecCase> {};

TEST_P(BlockEncoderAgainstMaker, StoresEveryBlockByteForByteAsTheMakerDoes) {
    const CodecCase& c = GetParam();
    const uint32_t passwordBytes = PasswordBytes(c.password);
    test::TempFolder dir;
    test::ScriptedImageHost host;
    host.folder = dir.Path();
    ComPtr<CVoImgMaker> maker(new CVoImgMaker());
    ASSERT_EQ(maker->SetCallback(&test::ScriptedImageHost::Call, host.Context()), RC_OK);
    ASSERT_EQ(maker->CreateImage(c.setting, c.password, passwordBytes, 1), RC_OK);
    // One empty volume, so that the version is whole; the blocks only go to the data stream.
    uint32_t volume = 0;
    ASSERT_EQ(maker->AddVolume(&volume), RC_OK);
    IVOCommon* object = nullptr;
    ASSERT_EQ(maker->GetVolCreator(volume, kVolKindNor, &object), RC_OK);
    ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
    const uint8_t info[kVolumeInfoSize] = {};
    uint32_t written = 0;
    ASSERT_EQ(creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written), RC_OK);
    VoBlockZoneInfo zone{4096, 512, 1, 512, 0, (1ull << 20) - 1, 0, 0};
    uint32_t zoneIndex = 0;
    ASSERT_EQ(creator->AddBlockZone(&zone, &zoneIndex), RC_OK);
    ASSERT_EQ(maker->GetVolCreator(volume, kMakerKindConvertOperator, &object), RC_OK);
    ComPtr<IVoDataConvertOperator> op(static_cast<IVoDataConvertOperator*>(object));

    // Every block through the maker's own chain; where it went in the stream.
    const std::vector<std::vector<uint8_t>> blocks = Blocks();
    struct Placed {
        uint64_t position;
        uint32_t storedLength;
    };
    std::vector<Placed> placed;
    for (const std::vector<uint8_t>& block : blocks) {
        Placed p{};
        uint32_t plainLength = 0;
        if (block.size() == 1) {  // the operator takes a header and data of one byte at least
            placed.push_back({0, 0});
            continue;
        }
        ASSERT_EQ(op->Convert(block.data(), 1, block.data() + 1, uint32_t(block.size() - 1), &p.storedLength,
                              &plainLength, &p.position),
                  RC_OK);
        ASSERT_EQ(plainLength, block.size());
        placed.push_back(p);
    }
    op.Reset();
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);

    CVoBlockEncoder encoder;
    ASSERT_EQ(encoder.Init(c.setting, c.password, passwordBytes), RC_OK);
    test::CImageReadback back;
    ASSERT_EQ(back.Open(host.Files(), c.password), RC_OK);
    size_t differentFromPlain = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i) + " of " + std::to_string(blocks[i].size()) + " bytes");
        const std::vector<uint8_t> before = blocks[i];
        const uint8_t* stored = nullptr;
        uint32_t storedLength = 0;
        ASSERT_EQ(encoder.Encode(blocks[i].data(), uint32_t(blocks[i].size()), &stored, &storedLength), RC_OK);
        EXPECT_EQ(blocks[i], before) << "the plain bytes stay as they were";
        const std::vector<uint8_t> encoded(stored, stored + storedLength);
        differentFromPlain += encoded != blocks[i];
        if (placed[i].storedLength == 0) continue;
        std::vector<uint8_t> written;
        ASSERT_EQ(back.ReadStored(placed[i].position, placed[i].storedLength, &written), RC_OK);
        EXPECT_EQ(encoded, written);
    }
    if (c.setting != 0 || passwordBytes != 0) {
        EXPECT_GT(differentFromPlain, 0u) << "the chain did something";
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, BlockEncoderAgainstMaker,
                         ::testing::Values(CodecCase{"Stored", 0, u""}, CodecCase{"StoredAes", 0, u"secret"},
                                           CodecCase{"Zlib1", 6, u""}, CodecCase{"Zlib1Aes", 6, u"pass word"},
                                           CodecCase{"Zlib3Aes", 9, u"pass word"}, CodecCase{"FastLz", 1, u""},
                                           CodecCase{"FastLzAes", 1, u"Secret-42"}, CodecCase{"Lz4", 3, u""},
                                           CodecCase{"Lz4Aes", 3, u"ABCDEFGHIJKLMNOPQRST"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the largest block has been through, later blocks reuse the same work
// memory: no allocation per block, in either direction.
class ChainWorkMemory : public ::testing::TestWithParam<CodecCase> {};

TEST_P(ChainWorkMemory, IsReusedOnceTheLargestBlockWasSeen) {
    const CodecCase& c = GetParam();
    VoCompression compression;
    const bool compressed = VoCompression::OfSetting(c.setting, &compression);
    CCodecChain writer, reader;
    ASSERT_EQ(writer.Init(CodecDirection::Encode, compressed ? &compression : nullptr, c.password,
                          PasswordBytes(c.password)),
              RC_OK);
    ASSERT_EQ(reader.Init(CodecDirection::Decode, compressed ? &compression : nullptr, c.password,
                          PasswordBytes(c.password)),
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
        EXPECT_EQ(std::vector<uint8_t>(plain, plain + size), std::vector<uint8_t>(largest.begin(), largest.begin() + size));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChainWorkMemory,
                         ::testing::Values(CodecCase{"Aes", 0, u"secret"}, CodecCase{"Zlib1", 6, u""},
                                           CodecCase{"FastLzAes", 1, u"secret"}, CodecCase{"Lz4", 3, u""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgmerge
