/*
 * Holds CVoDataConvertAes to ciphertext computed with OpenSSL, so that the key taken from the
 * password, the CBC chaining and the zero padding are checked against bytes from outside the
 * class. An object is keyed once with SetKey, and Convert and Revert then work on whole blocks,
 * each call starting from the same vector, so that blocks can be read back in another order than
 * they were written. Stored lengths are multiples of 32, and the plain length has to be passed to
 * Revert because the padding does not reveal it. Reset is the way to a different key.
 */
#include "imagelib/codec/VoDataConvertAes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace imgmerge {
namespace {

// Takes two digits at a time. A last digit without a partner is dropped: "abc" gives the single
// byte 0xAB.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<uint8_t> Bytes00To3F() {
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    return bytes;
}

struct KnownBlock {
    const char16_t* password;
    // Counted in bytes, two for each UTF-16 unit, without the terminator: the 9 units of Pass12345
    // make 18.
    uint32_t byteLength;
    // Follows from the password's length alone: 16 bytes give 128 bits, 18 give 192 and 40 give
    // 256.
    uint32_t keyBits;
    const char* cipherHex;  // encryption of the bytes 00..3F
};

// Made once with OpenSSL's command line from the key and vector the password
// gives (zero-filled 32-byte buffer; key = its first 16/24/32 bytes, vector =
// its first 16 bytes), over the 64 bytes 00..3F:
//   openssl enc -aes-128-cbc -nopad -K 50006100730073003100320033003400 -iv 50006100730073003100320033003400
//   openssl enc -aes-192-cbc -nopad -K 500061007300730031003200330034003500000000000000
//       -iv 50006100730073003100320033003400
//   openssl enc -aes-256-cbc -nopad -K 4100420043004400450046004700480049004a004b004c004d004e004f005000
//       -iv 41004200430044004500460047004800
const KnownBlock kKnownBlocks[] = {
    {u"Pass1234", 16, 128,
     "651bec1e0d63d183d695bf2ca3a1587712ec8a20476399de861489806c643b5e"
     "343899fa6bf30c37b521237c062e43c8a30165310df4561b7f567de270b20aa6"},
    {u"Pass12345", 18, 192,
     "49f060d23bbef9cde41ef4565c2582c9a2e23baebd74e2ff51c4a808de04ad35"
     "1dc61b4c600cc8aeb584107e5d37ecd89abc630c9c360514dc74a3a8533c3600"},
    {u"ABCDEFGHIJKLMNOPQRST", 40, 256,
     "ea8134eea830b999c848a4960a3e9b290ae719a882a84b98634d05cb3a4913e9"
     "365019eeca568bc5190f87a038ac64be0161d808fefc7f93c3208d38f1a99848"},
};

class AesKnownBlock : public ::testing::TestWithParam<KnownBlock> {};

TEST_P(AesKnownBlock, EncryptsInPlaceToTheKnownBytesAndBack) {
    const KnownBlock& k = GetParam();
    CVoDataConvertAes aes;
    ASSERT_EQ(ResultCode(aes.SetKey(k.password, k.byteLength, VO_AES_CBC)), RC_OK);
    EXPECT_EQ(aes.KeyBits(), k.keyBits);

    std::vector<uint8_t> block = Bytes00To3F();
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    // Source and destination are the same buffer, which works because 64 is a multiple of 32 and
    // no padding has to be added.
    ASSERT_EQ(ResultCode(aes.Convert(block.data(), 64, block.data(), 64, &out, &length)), RC_OK);
    EXPECT_EQ(out, block.data()) << "a whole multiple of 32 is encrypted in place";
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(block, FromHex(k.cipherHex));

    // Every block starts the chain afresh: the same plain block gives the same bytes.
    std::vector<uint8_t> again = Bytes00To3F();
    std::vector<uint8_t> elsewhere(64);
    ASSERT_EQ(ResultCode(aes.Convert(again.data(), 64, elsewhere.data(), 64, &out, &length)), RC_OK);
    EXPECT_EQ(elsewhere, block);
    EXPECT_EQ(again, Bytes00To3F()) << "the input stays when the output is elsewhere";

    // The fourth argument is the room at the destination and the fifth the plain length wanted;
    // here both are the full 64.
    ASSERT_EQ(ResultCode(aes.Revert(block.data(), 64, block.data(), 64, 64, &out)), RC_OK);
    EXPECT_EQ(out, block.data());
    EXPECT_EQ(block, Bytes00To3F());

    // A plain length that ends inside a cipher block: exactly that many bytes.
    std::vector<uint8_t> sealed = FromHex(k.cipherHex);
    std::vector<uint8_t> plain(40);
    // 40 is two 16-byte cipher blocks and 8 bytes of a third. The destination holds exactly 40, so
    // writing the third block out whole would run 8 bytes past its end.
    ASSERT_EQ(ResultCode(aes.Revert(sealed.data(), 64, plain.data(), 40, 40, &out)), RC_OK);
    std::vector<uint8_t> expected = Bytes00To3F();
    expected.resize(40);
    EXPECT_EQ(plain, expected);
}

// The key size is the whole test name, and names must differ, so a second known block of the same
// key size would need another naming scheme.
INSTANTIATE_TEST_SUITE_P(KeySizes, AesKnownBlock, ::testing::ValuesIn(kKnownBlocks),
                         [](const auto& info) { return "Aes" + std::to_string(info.param.keyBits); });

TEST(AesConverter, OnlyTheFirst32PasswordBytesFormTheKey) {
    // Both passwords are 20 units, 40 bytes, and share the letters A to P, which fill the 32 bytes
    // of the longest AES key.
    const char16_t a[] = u"ABCDEFGHIJKLMNOPQRST";
    const char16_t b[] = u"ABCDEFGHIJKLMNOPxyzw";  // differs from unit 16 (byte 32) on
    CVoDataConvertAes first, second;
    ASSERT_EQ(ResultCode(first.SetKey(a, 40, VO_AES_CBC)), RC_OK);
    ASSERT_EQ(ResultCode(second.SetKey(b, 40, VO_AES_CBC)), RC_OK);
    std::vector<uint8_t> x = Bytes00To3F(), y = Bytes00To3F();
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ResultCode(first.Convert(x.data(), 64, x.data(), 64, &out, &length)), RC_OK);
    ASSERT_EQ(ResultCode(second.Convert(y.data(), 64, y.data(), 64, &out, &length)), RC_OK);
    EXPECT_EQ(x, y);
}

TEST(AesConverter, OneByteBecomesOneZeroPaddedBlockOf32) {
    CVoDataConvertAes aes;
    ASSERT_EQ(ResultCode(aes.SetKey(u"Pass1234", 16, VO_AES_CBC)), RC_OK);
    uint8_t one = 'A';
    std::vector<uint8_t> room(32);
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ResultCode(aes.Convert(&one, 1, room.data(), 32, &out, &length)), RC_OK);
    ASSERT_EQ(length, 32u);
    // The source has room for one byte only, so the padded block has to be built in the
    // destination.
    EXPECT_NE(out, &one);
    EXPECT_EQ(one, 'A') << "a block that needs padding is not touched";
    // "A" and 31 zero bytes through
    //   openssl enc -aes-128-cbc -nopad -K 50006100730073003100320033003400 -iv 50006100730073003100320033003400
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
              FromHex("2a1d7cc133f6289fbea1a585e0ae0befc7b3526c1648126aaa34f1b846ba5704"));

    std::vector<uint8_t> stored(out, out + 32);
    // All 32 stored bytes are decrypted, but only the one plain byte may reach this one-byte
    // destination.
    std::vector<uint8_t> exact(1);
    ASSERT_EQ(ResultCode(aes.Revert(stored.data(), 32, exact.data(), 1, 1, &out)), RC_OK);
    EXPECT_EQ(exact, std::vector<uint8_t>{'A'});
    // Asked for the whole stored length, decryption keeps the padding.
    ASSERT_EQ(ResultCode(aes.Revert(stored.data(), 32, stored.data(), 32, 32, &out)), RC_OK);
    std::vector<uint8_t> expected(32, 0);
    expected[0] = 'A';
    EXPECT_EQ(stored, expected);
}

TEST(AesConverter, RefusesBlocksThatAreNotWholeMultiplesOf32) {
    CVoDataConvertAes aes;
    ASSERT_EQ(ResultCode(aes.SetKey(u"Pass1234", 16, VO_AES_CBC)), RC_OK);
    std::vector<uint8_t> block(64, 0x33);
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    // 16 and 48 are whole AES blocks, yet no multiple of the 32-byte stored unit; 33 is neither.
    // Zero would divide evenly and is refused because an empty block has no stored form.
    for (uint32_t bad : {33u, 16u, 48u, 0u}) {
        EXPECT_EQ(ResultCode(aes.Revert(block.data(), bad, block.data(), 64, bad, &out)), RC_FAILED) << bad;
    }
    // The filler shows that the length is checked before anything is decrypted in place.
    EXPECT_EQ(block, std::vector<uint8_t>(64, 0x33)) << "nothing decrypted";
    EXPECT_EQ(ResultCode(aes.Convert(block.data(), 0, block.data(), 64, &out, &length)), RC_FAILED);
}

TEST(AesConverter, MustBeKeyedOnceBeforeUse) {
    CVoDataConvertAes aes;
    uint8_t block[32] = {};
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ResultCode(aes.Convert(block, 32, block, 32, &out, &length)), RC_FAILED);
    EXPECT_EQ(ResultCode(aes.Revert(block, 32, block, 32, 32, &out)), RC_FAILED);
    EXPECT_EQ(ResultCode(aes.SetKey(nullptr, 16, VO_AES_CBC)), RC_FAILED);
    // An unsupported mode has its own code, RC_BAD_CONVERTER, apart from the RC_FAILED of a null
    // password. Neither attempt leaves a key behind, so the proper SetKey below still succeeds.
    EXPECT_EQ(ResultCode(aes.SetKey(u"Pass1234", 16, VO_AES_ECB)), RC_BAD_CONVERTER);
    EXPECT_FALSE(aes.IsKeyed());

    ASSERT_EQ(ResultCode(aes.SetKey(u"Pass1234", 16, VO_AES_CBC)), RC_OK);
    // A second key is refused, not swapped in. Had it been taken, KeyBits would report 256 for its
    // 40 bytes.
    EXPECT_EQ(ResultCode(aes.SetKey(u"ABCDEFGHIJKLMNOPQRST", 40, VO_AES_CBC)), RC_FAILED);
    EXPECT_EQ(aes.KeyBits(), 128u) << "the first key stays";

    // After a reset the same object takes another key and gives its bytes.
    aes.Reset();
    // Reset drops the key, so the object is back in its unkeyed state and refuses to convert until
    // SetKey is called again.
    EXPECT_EQ(ResultCode(aes.Convert(block, 32, block, 32, &out, &length)), RC_FAILED);
    ASSERT_EQ(ResultCode(aes.SetKey(kKnownBlocks[2].password, 40, VO_AES_CBC)), RC_OK);
    std::vector<uint8_t> data = Bytes00To3F();
    ASSERT_EQ(ResultCode(aes.Convert(data.data(), 64, data.data(), 64, &out, &length)), RC_OK);
    EXPECT_EQ(data, FromHex(kKnownBlocks[2].cipherHex));
}

}  // namespace
}  // namespace imgmerge
