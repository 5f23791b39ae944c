// The block decoder: built from an image's compression item and password, it
// turns every stored block back into exactly what the image user's own reads
// give, for each codec, with and without encryption; an item the user would
// refuse is refused.
#include "imagelib/codec/VoBlockDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/image/DataOperatorManager.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "support/TempFolder.h"
#include "tests/imagelib/ImgUserTestSupport.h"

namespace imgmerge::test {
namespace {

struct DecoderCase {
    uint32_t setting;  // of CreateImage: 0 stored, 1 FastLZ, 3 LZ4, 6 zlib
    const char16_t* password;
};

class BlockDecoderTest : public testing::TestWithParam<DecoderCase> {};

TEST_P(BlockDecoderTest, EveryStoredBlockDecodesAsTheUserReadsIt) {
    TempFolder dir;
    ImageChainOptions options;
    options.name = u"decode";
    options.compression = GetParam().setting;
    options.password = GetParam().password;
    CImageChainBuilder chain(dir.Path(), options);
    std::vector<ImageVolume> volumes(1);
    volumes[0].zones = {ZoneWithUnits(ImageZone::Plain(16 * 1024, 4096, 512), {0, 1, 2, 3, 5, 9, 30, 31, 63}, 1),
                        ZoneWithUnits(ImageZone::Plain(8 * 1024, 1024, 64, 512, 600), {0, 7, 8, 31}, 50)};
    ASSERT_EQ(chain.AddVersion(kBackupFull, volumes), RC_OK);
    ComPtr<CVoImgUser> user = UserOver(chain, chain.Files());
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
    ASSERT_NE(plain, nullptr);

    // Two little-endian 32-bit words, the method and then the setting, laid out as the refusal
    // test below builds them.
    uint8_t item[8] = {};
    uint32_t length = 0;
    // An image stored without compression has no such item, so a failing GetItem is the expected
    // answer for setting 0, and Init is then given null instead of the zeroed buffer.
    const bool compressed = Succeeded(user->GetItem(kItemCompression, item, sizeof item, &length));
    EXPECT_EQ(compressed, GetParam().setting != 0);
    CVoBlockDecoder decoder;
    ASSERT_EQ(decoder.Init(compressed ? item : nullptr, PasswordOf(chain), PasswordBytes(chain)), RC_OK);

    uint32_t blocks = 0;
    const std::vector<VoBlockZoneInfo> zones = ZonesOf(accessor.Get());
    for (uint32_t z = 0; z < zones.size(); ++z) {
        for (const VoDataIndexRecord& record : RecordsOf(accessor.Get(), z)) {
            std::vector<uint8_t> stored(record.storedSize);
            uint32_t crc = 0, plainSize = 0, storedSize = 0;
            // Fetches the block undecoded. record.storedSize is the room offered, while storedSize
            // and plainSize come back from the call and are the lengths Decode works with.
            ASSERT_EQ(plain->ReadStoredBlock(z, record.blockNumber, stored.data(), record.storedSize, &crc, &plainSize,
                                             &storedSize),
                      RC_OK);
            // Decode may hand back a pointer into the stored bytes themselves, as the uncompressed
            // case of the next test shows, so a copy is needed to prove that it writes nothing
            // there.
            const std::vector<uint8_t> before = stored;
            const uint8_t* decoded = nullptr;
            ASSERT_EQ(decoder.Decode(stored.data(), storedSize, plainSize, &decoded), RC_OK);
            EXPECT_EQ(stored, before) << "the stored bytes stay as they were";

            std::vector<uint8_t> header(zones[z].headerSize), data(zones[z].blockSize);
            uint32_t dataLength = 0, headerLength = 0;
            ASSERT_EQ(accessor->ReadBlock(z, record.blockNumber, data.data(), zones[z].blockSize, header.data(),
                                          zones[z].headerSize, &dataLength, &headerLength),
                      RC_OK);
            // A decoded block is the header followed directly by the data. Comparing whole vectors
            // checks the lengths too: headerLength must equal the zone's header size, and
            // plainSize must be headerLength plus dataLength.
            ASSERT_EQ(std::vector<uint8_t>(decoded, decoded + headerLength), header) << "block " << record.blockNumber;
            ASSERT_EQ(std::vector<uint8_t>(decoded + headerLength, decoded + plainSize),
                      std::vector<uint8_t>(data.begin(), data.begin() + dataLength))
                << "block " << record.blockNumber;
            ++blocks;
        }
    }
    // Without this, an accessor that returned no zones or no records would pass with nothing
    // compared.
    EXPECT_GT(blocks, 3u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BlockDecoderTest,
                         testing::Values(DecoderCase{0, u""}, DecoderCase{1, u""}, DecoderCase{3, u""},
                                         DecoderCase{6, u""}, DecoderCase{0, u"secret"}, DecoderCase{3, u"secret"},
                                         DecoderCase{6, u"pass word"}));

TEST(BlockDecoder, RefusesWhatTheImageUserRefusesAndUseBeforeInit) {
    const uint8_t kStored[16] = {1, 2, 3};
    const uint8_t* plain = nullptr;
    // Init is not called on this one, so Decode has to answer RC_NOT_READY rather than pass the
    // bytes through.
    CVoBlockDecoder idle;
    EXPECT_EQ(ResultCode(idle.Decode(kStored, sizeof kStored, 16, &plain)), RC_NOT_READY);
    // Only the first pair spells out its type, which the list's element type is deduced from. Two
    // pairs join a known method with a setting that is refused for it, the third has method 7.
    for (const auto& [method, setting] :
         {std::pair<uint32_t, uint32_t>{VO_COMPRESS_FASTLZ, 2}, {VO_COMPRESS_LZ4, 1}, {7, 0}}) {
        uint8_t item[8] = {};
        StoreLe32(item, method);
        StoreLe32(item + 4, setting);
        CVoBlockDecoder decoder;
        EXPECT_EQ(ResultCode(decoder.Init(item, nullptr, 0)), RC_BAD_DATA) << method << "/" << setting;
        // A refused Init leaves the decoder uninitialised, not half set up.
        EXPECT_FALSE(decoder.IsInitialised());
    }
    CVoBlockDecoder stored;
    // With neither an item nor a password there is nothing to undo, so Decode returns the caller's
    // own pointer; the result then lives only as long as the stored bytes do.
    ASSERT_EQ(stored.Init(nullptr, nullptr, 0), RC_OK);
    EXPECT_EQ(ResultCode(stored.Init(nullptr, nullptr, 0)), RC_FAILED) << "initialised already";
    EXPECT_EQ(stored.Decode(kStored, sizeof kStored, 16, &plain), RC_OK);
    EXPECT_EQ(plain, kStored) << "no chain: the stored bytes are the plain ones";
    // Nothing expands the block here, so 16 stored bytes cannot yield 17 plain ones.
    EXPECT_EQ(ResultCode(stored.Decode(kStored, sizeof kStored, 17, &plain)), RC_BAD_DATA) << "fewer than plain";
}

}  // namespace
}  // namespace imgmerge::test
