/*
 * Checks the chain of converters that a manager sets up from an image's head items and a password.
 * A hand-made image in memory is opened by a reader, and Init takes the compression item and the
 * password check from it; its last argument is true for reading blocks and false for storing them.
 * The cipher stands before the compressor in the chain, so storing runs the chain from its end and
 * reading from its start. Results are held against converters called directly. A manager refuses
 * work before Init and needs Uninit before it can be initialised again.
 */
#include "imagelib/image/DataOperatorManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "imagelib/ConverterTestData.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "support/MemoryFile.h"
#include "support/TestImage.h"

namespace imgmerge {
namespace {

using test::CMemoryFile;
using test::MakeSample;
using test::SampleKind;

const char16_t kPassword[] = u"Secret-42";  // 18 bytes: AES-192
// Nine UTF-16 units of two bytes; the terminating zero is not part of the password, neither here
// nor in the digest below.
constexpr uint32_t kPasswordBytes = 18;
// MD5 of the password's UTF-16LE bytes: printf 'Secret-42' | iconv -t UTF-16LE | md5sum
const uint8_t kPasswordDigest[16] = {0x95, 0x7c, 0x90, 0x76, 0x9d, 0x14, 0xaf, 0xa2,
                                     0xf0, 0x19, 0xcf, 0xc7, 0xab, 0xe6, 0xc9, 0xbc};

// Shifts give little-endian bytes on any host: U32Pair(1, 3) is 01 00 00 00 03 00 00 00. As a
// compression item the first number is the method and the second the setting.
std::vector<uint8_t> U32Pair(uint32_t a, uint32_t b) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = uint8_t(a >> (8 * i));
        bytes[4 + i] = uint8_t(b >> (8 * i));
    }
    return bytes;
}

// The item has 20 bytes, the encryption type in 4 and the digest in 16. U32Pair makes 8, so the
// resize cuts off the second number before the digest is added.
std::vector<uint8_t> PasswordCheck(uint32_t encryptionType = 1) {
    std::vector<uint8_t> item = U32Pair(encryptionType, 0);
    item.resize(4);
    item.insert(item.end(), kPasswordDigest, kPasswordDigest + 16);
    return item;
}

// An image reader over a hand-made image with the given head items.
class ManagerFixture : public ::testing::Test {
protected:
    // An argument of nullopt leaves that item out of the head. A failed ASSERT in here returns
    // from this helper only, and the calling test goes on.
    void OpenImage(std::optional<std::vector<uint8_t>> compression, std::optional<std::vector<uint8_t>> check) {
        test::TestImage image = test::SmallTestImage(64);
        // The head is emptied first, so it holds just the image set item and what the caller asked
        // for.
        image.head.clear();
        image.head.push_back({kItemImageSet, test::Pattern(176, 1)});
        if (compression) image.head.push_back({kItemCompression, *compression});
        if (check) image.head.push_back({kItemPasswordCheck, *check});
        const std::vector<uint8_t> bytes = image.Build();
        ASSERT_FALSE(bytes.empty());
        m_file.Reset(new CMemoryFile(bytes));
        m_reader.Reset(new CVoImgReader);
        ASSERT_EQ(ResultCode(m_reader->Init(m_file.Get())), RC_OK);
    }

    // Members are destroyed in reverse order, so both managers go before the reader and the file
    // they were initialised with.
    ComPtr<CMemoryFile> m_file;
    ComPtr<CVoImgReader> m_reader;
    CDataOperatorManager m_decoder;
    CDataOperatorManager m_encoder;
};

// ---- the chain of every method, with and without a password ----

struct ChainCase {
    // Method and setting become the compression item. The password flag only decides what Init is
    // given: the image carries a check item either way.
    const char* name;
    uint32_t method;
    uint32_t setting;
    bool password;
};

class ManagerChain : public ManagerFixture, public ::testing::WithParamInterface<ChainCase> {};

// A fresh compressor prepared as the image's method asks, for reference.
struct ReferenceCompressor {
    CVoDataConvertZlib zlib;
    CVoDataConvertFastLz fastLz;
    CVoDataConvertLZ4 lz4;
    // The returned converter is a member, so it is valid only as long as this object. Zlib alone
    // has to be prepared, with a level derived from the setting; the other two are used as
    // constructed.
    IVoDataConverter* For(const ChainCase& c) {
        switch (c.method) {
        case VO_COMPRESS_ZLIB:
            EXPECT_EQ(ResultCode(zlib.PrepareCompress(ZlibLevelOfSetting(c.setting))), RC_OK);
            return &zlib;
        case VO_COMPRESS_FASTLZ: return &fastLz;
        default: return &lz4;
        }
    }
};

TEST_P(ManagerChain, EncodesCompressThenEncryptAndDecodesBack) {
    const ChainCase& c = GetParam();
    OpenImage(U32Pair(c.method, c.setting), PasswordCheck());
    // An empty password leaves the cipher out although the head has a check item.
    const char16_t* password = c.password ? kPassword : u"";
    ASSERT_EQ(ResultCode(m_encoder.Init(m_reader.Get(), password, false)), RC_OK);
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), password, true)), RC_OK);

    uint32_t count = 0;
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperatorCount(&count)), RC_OK);
    ASSERT_EQ(count, c.password ? 2u : 1u);
    IVoDataConverter* first = nullptr;
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperator(0, &first)), RC_OK);
    EXPECT_EQ(dynamic_cast<CVoDataConvertAes*>(first) != nullptr, c.password) << "the cipher comes first";
    IVoDataConverter* compressor = nullptr;
    // The compressor is the last entry in both directions: index 1 with a password, index 0
    // without.
    ASSERT_EQ(ResultCode(m_encoder.GetDataOperator(count - 1, &compressor)), RC_OK);
    if (c.method == VO_COMPRESS_ZLIB) {
        auto* zlib = dynamic_cast<CVoDataConvertZlib*>(compressor);
        ASSERT_NE(zlib, nullptr);
        EXPECT_EQ(zlib->Level(), ZlibLevelOfSetting(c.setting));
        IVoDataConverter* reading = nullptr;
        ASSERT_EQ(ResultCode(m_decoder.GetDataOperator(count - 1, &reading)), RC_OK);
        EXPECT_EQ(dynamic_cast<CVoDataConvertZlib*>(reading)->Level(), 0) << "prepared to inflate";
    }

    // From a single byte to well past 64 KiB; 65547 is 64 KiB and 11 bytes.
    for (uint32_t size : {1u, 100u, 4096u, 65547u, 300000u}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, size, size);

        // What the chain must store: the compressor's block, then encrypted.
        ReferenceCompressor reference;
        CVoDataConvertAes referenceAes;
        ASSERT_EQ(ResultCode(referenceAes.SetKey(kPassword, kPasswordBytes, VO_AES_CBC)), RC_OK);
        // Made anew for each size, so nothing from an earlier block can influence the expected
        // bytes.
        IVoDataConverter* compressor = reference.For(c);
        std::vector<uint8_t> packed(compressor->StoredBound(size));
        const uint8_t* expected = nullptr;
        uint32_t expectedLength = 0;
        // Convert reports where its result is and how long it is, so the bytes are taken through
        // expected and not from the start of packed.
        ASSERT_EQ(ResultCode(compressor->Convert(plain.data(), size, packed.data(), uint32_t(packed.size()), &expected,
                                                 &expectedLength)),
                  RC_OK);
        std::vector<uint8_t> sealed(CVoDataConvertAes::Bound(expectedLength));
        // The cipher takes the compressor's result and moves expected on to the sealed bytes.
        // Without a password expected stays at the compressed block, so the comparison below fits
        // both cases.
        if (c.password) {
            ASSERT_EQ(ResultCode(referenceAes.Convert(expected, expectedLength, sealed.data(), uint32_t(sealed.size()),
                                                      &expected, &expectedLength)),
                      RC_OK);
        }

        // SetConvertData takes a writable pointer, so it gets a copy, and plain stays untouched
        // for the last comparison.
        std::vector<uint8_t> input = plain;
        uint8_t* stored = nullptr;
        uint32_t storedLength = 0;
        ASSERT_EQ(ResultCode(m_encoder.SetConvertData(input.data(), size, &stored, &storedLength)), RC_OK);
        ASSERT_EQ(std::vector<uint8_t>(stored, stored + storedLength),
                  std::vector<uint8_t>(expected, expected + expectedLength));

        // The decoder also takes writable bytes, and gets a copy that does not depend on the
        // encoder's buffers.
        std::vector<uint8_t> onDisk(stored, stored + storedLength);
        uint8_t* restored = nullptr;
        // The decoder has to be told the plain length, here size; it is not taken from the result.
        ASSERT_EQ(ResultCode(m_decoder.GetConvertData(onDisk.data(), storedLength, &restored, size)), RC_OK);
        EXPECT_EQ(std::memcmp(restored, plain.data(), size), 0);
    }
}

// The setting has to fit the method: 1 for FastLZ and 3 for LZ4. Other pairs are refused, as the
// bad items further down show, so only zlib varies its setting here.
INSTANTIATE_TEST_SUITE_P(Methods, ManagerChain,
                         ::testing::Values(ChainCase{"Zlib5", VO_COMPRESS_ZLIB, 5, false},
                                           ChainCase{"Zlib5Aes", VO_COMPRESS_ZLIB, 5, true},
                                           ChainCase{"Zlib9Aes", VO_COMPRESS_ZLIB, 9, true},
                                           ChainCase{"FastLz", VO_COMPRESS_FASTLZ, 1, false},
                                           ChainCase{"FastLzAes", VO_COMPRESS_FASTLZ, 1, true},
                                           ChainCase{"Lz4", VO_COMPRESS_LZ4, 3, false},
                                           ChainCase{"Lz4Aes", VO_COMPRESS_LZ4, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- head items that are missing or wrong ----

TEST_F(ManagerFixture, WithoutCompressionItemOnlyDecrypts) {
    OpenImage(std::nullopt, PasswordCheck());
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), kPassword, true)), RC_OK);
    uint32_t count = 0;
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperatorCount(&count)), RC_OK);
    // Only the cipher is in the chain; an image without a compression item is valid.
    EXPECT_EQ(count, 1u);

    CVoDataConvertAes aes;
    ASSERT_EQ(ResultCode(aes.SetKey(kPassword, kPasswordBytes, VO_AES_CBC)), RC_OK);
    // 96 bytes are six cipher blocks of 16, so the sealed form is 96 bytes long as well.
    std::vector<uint8_t> block = MakeSample(SampleKind::Random, 96, 1);
    const std::vector<uint8_t> plain = block;
    const uint8_t* sealed = nullptr;
    uint32_t length = 0;
    // Input and output room are the same buffer, so block holds the sealed bytes afterwards. That
    // is why the plain copy was made first.
    ASSERT_EQ(ResultCode(aes.Convert(block.data(), 96, block.data(), 96, &sealed, &length)), RC_OK);
    uint8_t* out = nullptr;
    ASSERT_EQ(ResultCode(m_decoder.GetConvertData(block.data(), 96, &out, 96)), RC_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 96), plain);
}

TEST_F(ManagerFixture, NeitherItemNorPasswordPassesBlocksThrough) {
    OpenImage(std::nullopt, std::nullopt);
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), nullptr, true)), RC_OK);
    // Starts at 9, so that a count left unwritten cannot pass for 0.
    uint32_t count = 9;
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperatorCount(&count)), RC_OK);
    EXPECT_EQ(count, 0u);
    uint8_t block[10] = {1, 2, 3};
    uint8_t* out = nullptr;
    ASSERT_EQ(ResultCode(m_decoder.GetConvertData(block, 10, &out, 10)), RC_OK);
    // With an empty chain the result is the caller's own block and not a copy, so it lives no
    // longer than that block.
    EXPECT_EQ(out, block);
}

TEST_F(ManagerFixture, WrongPasswordIsRefusedAndNothingKept) {
    OpenImage(U32Pair(VO_COMPRESS_LZ4, 3), PasswordCheck());
    EXPECT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), u"Other-pw", true)), RC_PASSWORD_MISMATCH);
    // The right password less its last character, to show that a matching beginning is not enough.
    EXPECT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), u"Secret-4", true)), RC_PASSWORD_MISMATCH);
    EXPECT_FALSE(m_decoder.IsInitialised());
    uint32_t count = 0;
    // A refused Init leaves the manager as it was before, so even the count is not available.
    EXPECT_EQ(ResultCode(m_decoder.GetDataOperatorCount(&count)), RC_NOT_READY);
    // The right password still works on the same object afterwards.
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), kPassword, true)), RC_OK);
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperatorCount(&count)), RC_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(ManagerFixture, PasswordWithoutCheckItemFails) {
    OpenImage(U32Pair(VO_COMPRESS_FASTLZ, 1), std::nullopt);
    // There is no digest to compare with, so this is a plain failure and not a password mismatch.
    EXPECT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), kPassword, true)), RC_FAILED);
    EXPECT_FALSE(m_decoder.IsInitialised());
}

TEST_F(ManagerFixture, EmptyPasswordSetsUpNoDecryption) {
    OpenImage(U32Pair(VO_COMPRESS_FASTLZ, 1), PasswordCheck());
    // An empty password counts as none and is not held against the check item, so Init succeeds
    // with the compressor alone at index 0.
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), u"", true)), RC_OK);
    uint32_t count = 0;
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperatorCount(&count)), RC_OK);
    EXPECT_EQ(count, 1u);
    IVoDataConverter* only = nullptr;
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperator(0, &only)), RC_OK);
    EXPECT_NE(dynamic_cast<CVoDataConvertFastLz*>(only), nullptr);
}

struct BadCompression {
    const char* name;
    std::vector<uint8_t> item;
};

class ManagerBadCompression : public ManagerFixture, public ::testing::WithParamInterface<BadCompression> {};

TEST_P(ManagerBadCompression, IsBadData) {
    OpenImage(GetParam().item, PasswordCheck());
    // The password is right here, so the compression item is the only cause of the refusal.
    EXPECT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), kPassword, true)), RC_BAD_DATA);
    EXPECT_FALSE(m_decoder.IsInitialised());
    // Storing refuses the same items, and without a password as well.
    EXPECT_EQ(ResultCode(m_encoder.Init(m_reader.Get(), nullptr, false)), RC_BAD_DATA);
}

// Method 3 is not known. The next two swap the settings of FastLZ and LZ4, each of which takes
// only its own. The short item has 4 bytes where the two numbers need 8.
INSTANTIATE_TEST_SUITE_P(Items, ManagerBadCompression,
                         ::testing::Values(BadCompression{"UnknownMethod", U32Pair(3, 1)},
                                           BadCompression{"FastLzWithoutItsSetting", U32Pair(1, 3)},
                                           BadCompression{"Lz4WithoutItsSetting", U32Pair(2, 1)},
                                           BadCompression{"ShortItem", {0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- chain and state rules ----

TEST_F(ManagerFixture, ThirdConverterIsOutOfRange) {
    OpenImage(U32Pair(VO_COMPRESS_ZLIB, 2), PasswordCheck());
    // Cipher and zlib fill the two places a chain has.
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), kPassword, true)), RC_OK);
    CVoDataConvertLZ4 extra;
    EXPECT_EQ(ResultCode(m_decoder.AddDataOperator(&extra)), RC_OUT_OF_RANGE);
    // The chain is still full, yet null is answered as a bad argument, so the argument is checked
    // before the room.
    EXPECT_EQ(ResultCode(m_decoder.AddDataOperator(nullptr)), RC_INVALID_ARG);
    uint32_t count = 0;
    ASSERT_EQ(ResultCode(m_decoder.GetDataOperatorCount(&count)), RC_OK);
    EXPECT_EQ(count, 2u);
    IVoDataConverter* converter = nullptr;
    // Valid indexes are 0 and 1; 2 equals the count and is already outside.
    EXPECT_EQ(ResultCode(m_decoder.GetDataOperator(2, &converter)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_decoder.GetDataOperator(0, nullptr)), RC_INVALID_ARG);
}

TEST_F(ManagerFixture, RefusesUseBeforeInitAndBadArguments) {
    OpenImage(U32Pair(VO_COMPRESS_LZ4, 3), std::nullopt);
    uint8_t block[8] = {};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    IVoDataConverter* converter = nullptr;
    EXPECT_EQ(ResultCode(m_decoder.GetConvertData(block, 8, &out, 8)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(m_decoder.SetConvertData(block, 8, &out, &length)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(m_decoder.GetDataOperator(0, &converter)), RC_NOT_READY);
    // A null reader is refused without using up the manager: the Init below succeeds on the same
    // object.
    EXPECT_EQ(ResultCode(m_decoder.Init(nullptr, nullptr, true)), RC_INVALID_ARG);

    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), nullptr, true)), RC_OK);
    // Init does not replace a chain that is set up; Uninit has to come first.
    EXPECT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), nullptr, true)), RC_FAILED) << "already initialised";
    EXPECT_EQ(ResultCode(m_decoder.GetConvertData(nullptr, 8, &out, 8)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_decoder.GetConvertData(block, 0, &out, 8)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_decoder.GetConvertData(block, 8, nullptr, 8)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_decoder.SetConvertData(block, 8, &out, nullptr)), RC_INVALID_ARG);
}

TEST_F(ManagerFixture, ConverterFailuresPassUpUnchanged) {
    OpenImage(U32Pair(VO_COMPRESS_LZ4, 3), std::nullopt);
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), nullptr, true)), RC_OK);
    uint8_t threeBytes[3] = {1, 0, 0};
    uint8_t* out = nullptr;
    CVoDataConvertLZ4 direct;
    uint8_t room[8] = {};
    const uint8_t* plain = nullptr;
    // Room and plain length are both 8, as in the manager's call, so both calls should stop at the
    // same check.
    const Result fromConverter = direct.Revert(threeBytes, 3, room, 8, 8, &plain);
    const Result fromManager = m_decoder.GetConvertData(threeBytes, 3, &out, 8);
    EXPECT_EQ(ResultCode(fromManager), RC_FAILED);
    // The whole results are compared, not only their codes. A manager that wrapped the error in
    // one of its own would differ here even with the same code.
    EXPECT_EQ(fromManager, fromConverter) << "line and module of the converter, not of the manager";
}

// A block that decodes to fewer bytes than its plain length is damage: the
// caller would otherwise take the rest from whatever its buffer held.
TEST_F(ManagerFixture, ABlockDecodingShortOfItsPlainLengthIsRefused) {
    OpenImage(U32Pair(VO_COMPRESS_LZ4, 3), std::nullopt);
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), nullptr, true)), RC_OK);
    std::vector<uint8_t> block = MakeSample(SampleKind::Text, 40, 3);
    CVoDataConvertLZ4 lz4;
    std::vector<uint8_t> room(CVoDataConvertLZ4::Bound(40));
    const uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    ASSERT_EQ(ResultCode(lz4.Convert(block.data(), 40, room.data(), uint32_t(room.size()), &stored, &storedLength)),
              RC_OK);
    std::vector<uint8_t> onDisk(stored, stored + storedLength);
    uint8_t* out = nullptr;
    // LZ4 decodes its 40 bytes without an error, so only comparing 40 with the promised 64 reveals
    // the damage.
    EXPECT_EQ(ResultCode(m_decoder.GetConvertData(onDisk.data(), storedLength, &out, 64)), RC_BAD_DATA);
    // The same bytes pass with the right length, so the refusal came from the length alone and the
    // manager is still usable.
    EXPECT_EQ(ResultCode(m_decoder.GetConvertData(onDisk.data(), storedLength, &out, 40)), RC_OK);

    // The chain belongs to the first image. Uninit has to come before Init is given the reader of
    // the second.
    ASSERT_EQ(ResultCode(m_decoder.Uninit()), RC_OK);
    OpenImage(std::nullopt, std::nullopt);
    ASSERT_EQ(ResultCode(m_decoder.Init(m_reader.Get(), nullptr, true)), RC_OK);
    uint8_t plain[16] = {};
    // With no converter the stored length is the plain length, so 10 is held directly against 16.
    EXPECT_EQ(ResultCode(m_decoder.GetConvertData(plain, 10, &out, 16)), RC_BAD_DATA) << "stored as it is, but short";
}

TEST_F(ManagerFixture, UninitClearsTheChainForANewInit) {
    OpenImage(U32Pair(VO_COMPRESS_ZLIB, 9), PasswordCheck());
    ASSERT_EQ(ResultCode(m_encoder.Init(m_reader.Get(), kPassword, false)), RC_OK);
    ASSERT_EQ(ResultCode(m_encoder.Uninit()), RC_OK);
    EXPECT_FALSE(m_encoder.IsInitialised());
    uint32_t count = 0;
    EXPECT_EQ(ResultCode(m_encoder.GetDataOperatorCount(&count)), RC_NOT_READY);
    // Converters were reset: the other direction and no password now work.
    ASSERT_EQ(ResultCode(m_encoder.Init(m_reader.Get(), nullptr, true)), RC_OK);
    ASSERT_EQ(ResultCode(m_encoder.GetDataOperatorCount(&count)), RC_OK);
    // A cipher left over from the first Init would make this 2.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ResultCode(m_encoder.Uninit()), RC_OK);
    EXPECT_EQ(ResultCode(m_encoder.Uninit()), RC_OK) << "twice is harmless";
}

}  // namespace
}  // namespace imgmerge
