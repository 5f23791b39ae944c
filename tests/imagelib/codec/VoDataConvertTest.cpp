// The compressors and the cipher as a writer and a reader use them: every
// block converted, kept as stored, and reverted to its plain bytes.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "imagelib/ConverterTestData.h"
#include "imagelib/codec/VoDataConvertAes.h"
#include "imagelib/codec/VoDataConvertFastLz.h"
#include "imagelib/codec/VoDataConvertLZ4.h"
#include "imagelib/codec/VoDataConvertZlib.h"

namespace imgmerge {
namespace {

using test::MakeSample;
using test::SampleKind;

const char16_t kPassword[] = u"Secret-42";  // 18 bytes: AES-192

enum class Kind { Aes, Zlib1, Zlib3, FastLz, Lz4 };

// These names go into the names of generated tests as well as into traces, so they may hold only
// letters, digits and underscores.
const char* KindName(Kind k) {
    switch (k) {
    case Kind::Aes: return "aes";
    case Kind::Zlib1: return "zlib1";
    case Kind::Zlib3: return "zlib3";
    case Kind::FastLz: return "fastlz";
    case Kind::Lz4: return "lz4";
    }
    // Reached only by a value outside the enumeration. It keeps the function returning on every
    // path, and as a test name it would be rejected.
    return "?";
}

// The writer's converter and the reader's, each prepared for its direction.
struct ConverterPair {
    // Writer and reader are separate objects, so a block can only come back through its stored
    // bytes, not through state left over from converting it.
    std::unique_ptr<IVoDataConverter> writer;
    std::unique_ptr<IVoDataConverter> reader;
};

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and cannot stand in a
// function that returns one. A failed preparation is therefore recorded, and the pair is still
// handed out.
ConverterPair MakePair(Kind kind) {
    ConverterPair pair;
    switch (kind) {
    case Kind::Aes: {
        auto w = std::make_unique<CVoDataConvertAes>();
        auto r = std::make_unique<CVoDataConvertAes>();
        // SetKey is called while the concrete type is at hand, before the object is passed on as a
        // plain IVoDataConverter. The 18 counts the bytes of nine UTF-16 units.
        EXPECT_EQ(ResultCode(w->SetKey(kPassword, 18, VO_AES_CBC)), RC_OK);
        EXPECT_EQ(ResultCode(r->SetKey(kPassword, 18, VO_AES_CBC)), RC_OK);
        pair.writer = std::move(w);
        pair.reader = std::move(r);
        break;
    }
    case Kind::Zlib1:
    case Kind::Zlib3: {
        auto w = std::make_unique<CVoDataConvertZlib>();
        auto r = std::make_unique<CVoDataConvertZlib>();
        // Only the writer is given a level, 1 or 3. The reader needs none, because a zlib stream
        // can be inflated without knowing the level it was made with.
        EXPECT_EQ(ResultCode(w->PrepareCompress(kind == Kind::Zlib1 ? 1 : 3)), RC_OK);
        EXPECT_EQ(ResultCode(r->PrepareDecompress()), RC_OK);
        pair.writer = std::move(w);
        pair.reader = std::move(r);
        break;
    }
    // FastLZ and LZ4 objects are ready as constructed and work in both directions, so there is
    // nothing to prepare.
    case Kind::FastLz:
        pair.writer = std::make_unique<CVoDataConvertFastLz>();
        pair.reader = std::make_unique<CVoDataConvertFastLz>();
        break;
    case Kind::Lz4:
        pair.writer = std::make_unique<CVoDataConvertLZ4>();
        pair.reader = std::make_unique<CVoDataConvertLZ4>();
        break;
    }
    return pair;
}

// A copy with one byte to spare, so that even an empty block has an address.
std::vector<uint8_t> Spare(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(size + 1);
    // An empty vector may give a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (size) std::memcpy(copy.data(), data, size);
    return copy;
}

// Convert (as the writer, into a destination of exactly its bound), keep
// the stored bytes, Revert (as the reader, into exactly the plain length;
// for the cipher, whose reader may also be asked for the padded length as a
// chain asks it when a compressor follows, `revertLength` says which).
struct Trip {
    uint32_t storedLength = 0;
    // A copy, because the pointer Convert returns may lead into the input or into the destination,
    // and both are gone when RoundTrip returns.
    std::vector<uint8_t> stored;
    std::vector<uint8_t> restored;  // the reader's whole output
};

Trip RoundTrip(ConverterPair& pair, const std::vector<uint8_t>& plain, std::optional<uint32_t> revertLength = {}) {
    Trip trip;
    const uint32_t n = static_cast<uint32_t>(plain.size());
    std::vector<uint8_t> input = Spare(plain.data(), n);
    // One byte more than passed, so that even an empty destination has an address.
    const uint32_t bound = uint32_t(pair.writer->StoredBound(n));
    // The spare byte is not announced: Convert is told bound, so a converter that needs more than
    // its own StoredBound fails here.
    std::vector<uint8_t> room(bound + 1);
    const uint8_t* stored = nullptr;
    EXPECT_EQ(ResultCode(pair.writer->Convert(input.data(), n, room.data(), bound, &stored, &trip.storedLength)),
              RC_OK);
    // Compares the first n bytes only, leaving out the spare one that Spare added.
    EXPECT_EQ(std::vector<uint8_t>(input.begin(), input.begin() + n), plain) << "the input stays as it was";
    // A failed Convert may leave no block to read. The failure is recorded already, and the caller
    // sees an empty trip instead of a crash on a null pointer.
    if (!stored) return trip;
    trip.stored.assign(stored, stored + trip.storedLength);
    // The reader gets its own copy, apart from the writer's input and destination, just as it
    // would after reading the block from disk.
    std::vector<uint8_t> onDisk = Spare(stored, trip.storedLength);
    // Without a revertLength the plain length is asked for. The cipher test passes the padded
    // length instead, to see the padding itself.
    const uint32_t wanted = revertLength.value_or(n);
    std::vector<uint8_t> out(std::max<uint32_t>(wanted, 1));
    const uint8_t* restored = nullptr;
    EXPECT_EQ(ResultCode(pair.reader->Revert(onDisk.data(), trip.storedLength, out.data(), wanted, wanted, &restored)),
              RC_OK);
    // Copied here since restored may point into out or, for a block kept uncompressed, into
    // onDisk; both end with this function.
    if (restored) trip.restored.assign(restored, restored + wanted);
    return trip;
}

struct Sample {
    SampleKind kind;
    size_t size;
};

using RoundTripParam = std::tuple<Kind, Sample>;

class ConverterRoundTrip : public ::testing::TestWithParam<RoundTripParam> {};

TEST_P(ConverterRoundTrip, RestoresThePlainBlock) {
    const auto [kind, sample] = GetParam();
    if (kind == Kind::Aes && sample.size == 0) {  // the cipher has no empty stored form
        ConverterPair pair = MakePair(kind);
        // A real address with length 0, so that the refusal is for the empty length and not for a
        // null pointer.
        uint8_t byte = 0;
        uint8_t room[32] = {};
        const uint8_t* out = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(ResultCode(pair.writer->Convert(&byte, 0, room, sizeof room, &out, &length)), RC_FAILED);
        return;
    }
    // The data depends on the sample alone and not on the run, and the seed is printed in the
    // trace, so a failing block can be made again.
    const uint32_t seed = 0xC0DE + static_cast<uint32_t>(sample.size);
    SCOPED_TRACE(std::string(KindName(kind)) + " " + test::SampleKindName(sample.kind) + " " +
                 std::to_string(sample.size) + " seed " + std::to_string(seed));
    ConverterPair pair = MakePair(kind);
    const std::vector<uint8_t> plain = MakeSample(sample.kind, sample.size, seed);
    Trip trip = RoundTrip(pair, plain);

    if (kind == Kind::Aes) {
        // Rounds up to a multiple of 32: 5 bytes give 36 / 32 * 32 = 32, and 0x1000A = 65546 bytes
        // give 65577 / 32 * 32 = 65568. A size that is a multiple already, such as 4096, stays.
        const size_t padded = std::max<size_t>(32, (plain.size() + 31) / 32 * 32);
        EXPECT_EQ(trip.storedLength, padded);
        // The sample of 64 zeros would be stored as zeros if the encryption were skipped, and the
        // round trip alone would not notice.
        EXPECT_NE(trip.stored, std::vector<uint8_t>(trip.stored.size(), 0));
        // Asked for the whole stored length, as a chain asks it before a
        // compressor, decryption keeps the padding.
        const Trip padding = RoundTrip(pair, plain, uint32_t(padded));
        // Stops here on a mismatch, because the iterator arithmetic below would leave a shorter
        // vector.
        ASSERT_EQ(padding.restored.size(), padded) << "decryption keeps the padding";
        EXPECT_TRUE(std::all_of(padding.restored.begin() + plain.size(), padding.restored.end(),
                                [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(std::vector<uint8_t>(padding.restored.begin(), padding.restored.begin() + plain.size()), plain);
    }
    EXPECT_EQ(trip.restored, plain);
    // A block that round-trips may still have been stored uncompressed. Long text has to shrink to
    // under half, which shows that the compressor really ran; random data and very short blocks
    // promise no gain, and the cipher never shrinks anything.
    if (kind != Kind::Aes && sample.kind == SampleKind::Text && sample.size >= 4096) {
        EXPECT_LT(trip.storedLength, plain.size() / 2);
    }
}

const Sample kSamples[] = {
    {SampleKind::Random, 0},      {SampleKind::Random, 1},       {SampleKind::Random, 3},
    {SampleKind::Text, 5},        {SampleKind::Random, 32},      {SampleKind::Zeros, 64},
    {SampleKind::Random, 4096},   {SampleKind::Text, 0x1000A},   {SampleKind::Text, 0x1000B},
    {SampleKind::Text, 1u << 20}, {SampleKind::Mixed, 5u << 20}, {SampleKind::Random, 3u << 20},
};

// Twelve samples with five converters make 60 tests. Each name is built from converter, sample
// kind and size, so no two samples may share both kind and size.
INSTANTIATE_TEST_SUITE_P(AllConverters, ConverterRoundTrip,
                         ::testing::Combine(::testing::Values(Kind::Aes, Kind::Zlib1, Kind::Zlib3, Kind::FastLz,
                                                              Kind::Lz4),
                                            ::testing::ValuesIn(kSamples)),
                         [](const auto& info) {
                             const Sample& s = std::get<1>(info.param);
                             return std::string(KindName(std::get<0>(info.param))) + "_" +
                                    test::SampleKindName(s.kind) + std::to_string(s.size);
                         });

TEST(ConverterArguments, NullPointersAreRefused) {
    // One pointer at a time is null while the others are good. Zlib3 is left out, as it differs
    // from Zlib1 only in the writer's level.
    for (Kind kind : {Kind::Aes, Kind::Zlib1, Kind::FastLz, Kind::Lz4}) {
        SCOPED_TRACE(KindName(kind));
        ConverterPair pair = MakePair(kind);
        uint8_t block[64] = {};
        uint8_t room[256] = {};
        const uint8_t* out = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(ResultCode(pair.writer->Convert(nullptr, 64, room, 256, &out, &length)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.writer->Convert(block, 64, nullptr, 256, &out, &length)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.writer->Convert(block, 64, room, 256, nullptr, &length)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.writer->Convert(block, 64, room, 256, &out, nullptr)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.reader->Revert(nullptr, 64, room, 64, 64, &out)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.reader->Revert(block, 64, nullptr, 64, 64, &out)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.reader->Revert(block, 64, room, 64, 64, nullptr)), RC_FAILED);
    }
}

// ---- zlib ----

TEST(ZlibConverter, RandomBlockIsStoredAsItIsAndReadBack) {
    ConverterPair pair = MakePair(Kind::Zlib1);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Random, 10000, 77);
    std::vector<uint8_t> input = plain;
    // Room for exactly the plain length is enough for this converter, because a block that does
    // not shrink is not copied at all.
    std::vector<uint8_t> room(10000);
    const uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    ASSERT_EQ(ResultCode(pair.writer->Convert(input.data(), 10000, room.data(), 10000, &stored, &storedLength)), RC_OK);
    // The caller must go on with the returned pointer and not with its destination buffer, which
    // does not hold the block in this case.
    EXPECT_EQ(stored, input.data()) << "the stored form is the plain form";
    EXPECT_EQ(storedLength, 10000u);
    EXPECT_EQ(input, plain);

    const uint8_t* out = nullptr;
    // No flag goes with the block. Stored and plain length are both 10000, and the reader hands
    // its input back untouched.
    ASSERT_EQ(ResultCode(pair.reader->Revert(input.data(), 10000, room.data(), 10000, 10000, &out)), RC_OK);
    EXPECT_EQ(out, input.data());
    EXPECT_EQ(input, plain);
}

TEST(ZlibConverter, WritesTheZlibStreamFormat) {
    ConverterPair pair = MakePair(Kind::Zlib3);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 50000, 3);
    const Trip trip = RoundTrip(pair, plain);
    // A block kept as plain bytes would hold no stream for the check below.
    ASSERT_LT(trip.storedLength, plain.size());
    std::vector<uint8_t> inflated(plain.size());
    // Goes in as the room available and comes out as the number of bytes inflated, which is why
    // the vector is cut to it before the comparison.
    uLongf inflatedLength = inflated.size();
    // Read with zlib itself rather than the converter's reader, so that a format only the two
    // converters agreed on would be found out. Raw deflate data without the zlib header would fail
    // here.
    ASSERT_EQ(uncompress(inflated.data(), &inflatedLength, trip.stored.data(), trip.stored.size()), Z_OK);
    inflated.resize(inflatedLength);
    EXPECT_EQ(inflated, plain);
}

// Sets written before the converter moved to libdeflate hold streams of
// zlib's own deflate: every level, with and without encryption padding after
// the stream, still reads back.
TEST(ZlibConverter, ReadsStreamsThatZlibsDeflateWrote) {
    ConverterPair pair = MakePair(Kind::Zlib1);
    for (SampleKind kind : {SampleKind::Text, SampleKind::Mixed, SampleKind::Zeros, SampleKind::Periodic}) {
        const std::vector<uint8_t> plain = MakeSample(kind, 65536 + 4096, 21);
        for (int level : {1, 3, 6, 9}) {
            SCOPED_TRACE(std::string(test::SampleKindName(kind)) + " level " + std::to_string(level));
            // compressBound covers the longest stream, and the extra 31 bytes keep the padded copy
            // below inside the vector even then. They are zero from the vector's construction.
            std::vector<uint8_t> stream(compressBound(plain.size()) + 31);
            uLongf length = stream.size();
            ASSERT_EQ(compress2(stream.data(), &length, plain.data(), plain.size(), level), Z_OK);
            // 31 is the most that rounding up to a multiple of 32 can add; 0 stands for a block
            // without padding.
            for (size_t padding : {size_t{0}, size_t{31}}) {
                std::vector<uint8_t> stored(stream.begin(), stream.begin() + length + padding);
                std::vector<uint8_t> room(plain.size());
                const uint8_t* out = nullptr;
                ASSERT_EQ(ResultCode(pair.reader->Revert(stored.data(), uint32_t(stored.size()), room.data(),
                                                         uint32_t(room.size()), uint32_t(plain.size()), &out)),
                          RC_OK);
                EXPECT_EQ(std::vector<uint8_t>(out, out + plain.size()), plain);
            }
        }
    }
}

TEST(ZlibConverter, DamagedBlockShorterThanItsPlainLengthFails) {
    ConverterPair pair = MakePair(Kind::Zlib1);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 20000, 9);
    const Trip trip = RoundTrip(pair, plain);
    // The damage has to be found by inflating. A block as long as its plain form could be taken
    // for uncompressed data, which carries no checksum.
    ASSERT_LT(trip.stored.size(), plain.size());

    // Keeps the front half, rounded up: of 101 bytes, 50 are dropped and 51 stay.
    std::vector<uint8_t> truncated(trip.stored.begin(), trip.stored.end() - trip.stored.size() / 2);
    std::vector<uint8_t> badHeader = trip.stored;
    badHeader[0] ^= 0xFF;
    std::vector<uint8_t> badChecksum = trip.stored;
    // A zlib stream ends with the Adler-32 checksum of the plain data. With only its last bit
    // changed the data still inflates to the right length, so just the checksum comparison can
    // refuse it.
    badChecksum.back() ^= 0x01;
    for (auto* block : {&truncated, &badHeader, &badChecksum}) {
        std::vector<uint8_t> room(20000);
        const uint8_t* out = nullptr;
        EXPECT_EQ(ResultCode(
                      pair.reader->Revert(block->data(), uint32_t(block->size()), room.data(), 20000, 20000, &out)),
                  RC_FAILED);
    }
}

TEST(ZlibConverter, IgnoresPaddingAfterTheStream) {
    ConverterPair pair = MakePair(Kind::Zlib1);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 4000, 4);
    Trip trip = RoundTrip(pair, plain);
    // Once padded, the stored length no longer says where the stream ends; the reader has to find
    // that from the stream.
    trip.stored.resize(trip.stored.size() + 31, 0);
    std::vector<uint8_t> room(4000);
    const uint8_t* out = nullptr;
    ASSERT_EQ(ResultCode(
                  pair.reader->Revert(trip.stored.data(), uint32_t(trip.stored.size()), room.data(), 4000, 4000, &out)),
              RC_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4000), plain);
}

TEST(ZlibConverter, WorksOnlyInTheDirectionItWasPreparedFor) {
    CVoDataConvertZlib zlib;
    uint8_t block[100] = {};
    uint8_t room[100] = {};
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ResultCode(zlib.Convert(block, 100, room, 100, &out, &length)), RC_FAILED) << "not prepared";
    // Stored and plain length are both 100, which a prepared reader could hand back untouched, yet
    // the missing preparation is refused first.
    EXPECT_EQ(ResultCode(zlib.Revert(block, 100, room, 100, 100, &out)), RC_FAILED) << "not prepared";

    ASSERT_EQ(ResultCode(zlib.PrepareDecompress()), RC_OK);
    EXPECT_EQ(zlib.Level(), 0);
    EXPECT_EQ(ResultCode(zlib.Convert(block, 100, room, 100, &out, &length)), RC_FAILED);
    // The refusal leaves the object prepared for decompression; only Reset frees it for the other
    // direction.
    EXPECT_EQ(ResultCode(zlib.PrepareCompress(1)), RC_FAILED) << "no switch without a reset";

    zlib.Reset();
    ASSERT_EQ(ResultCode(zlib.PrepareCompress(3)), RC_OK);
    EXPECT_EQ(zlib.Level(), 3);
    // Equal lengths again, and again the direction decides: an object prepared to compress does
    // not revert even a block that needs no inflating.
    EXPECT_EQ(ResultCode(zlib.Revert(block, 100, room, 100, 100, &out)), RC_FAILED);
    ASSERT_EQ(ResultCode(zlib.Convert(block, 100, room, 100, &out, &length)), RC_OK);
    EXPECT_LT(length, 100u);

    zlib.Reset();
    // A level that is not accepted gets RC_BAD_CONVERTER, unlike the RC_FAILED of a call in the
    // wrong direction. 0 and 10 are both refused.
    EXPECT_EQ(ResultCode(zlib.PrepareCompress(0)), RC_BAD_CONVERTER);
    EXPECT_EQ(ResultCode(zlib.PrepareCompress(10)), RC_BAD_CONVERTER);
}

// ---- LZ4 ----

TEST(Lz4Converter, StoresTheLengthWordThenAStandardBlock) {
    ConverterPair pair = MakePair(Kind::Lz4);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Mixed, 100000, 8);
    const Trip trip = RoundTrip(pair, plain);
    ASSERT_GE(trip.stored.size(), 4u);
    // The word is little-endian and does not count its own four bytes: a stored block of 104 bytes
    // states 100. The top byte is cast before its shift because it would otherwise be promoted to
    // int, where a value from 0x80 up reaches the sign bit.
    const uint32_t stated =
        trip.stored[0] | (trip.stored[1] << 8) | (trip.stored[2] << 16) | (uint32_t(trip.stored[3]) << 24);
    EXPECT_EQ(stated + 4, trip.stored.size());
    std::vector<uint8_t> decoded(plain.size());
    // The LZ4 library decodes the block from offset 4 on its own, so what follows the length word
    // carries no framing of the converter's. The return value is the number of bytes decoded.
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(trip.stored.data() + 4),
                                  reinterpret_cast<char*>(decoded.data()), int(stated), int(decoded.size())),
              int(plain.size()));
    EXPECT_EQ(decoded, plain);
}

TEST(Lz4Converter, RefusesShortOrDamagedBlocks) {
    CVoDataConvertLZ4 lz4;
    std::vector<uint8_t> room(100);
    const uint8_t* out = nullptr;
    uint8_t three[3] = {1, 0, 0};
    // Three bytes cannot hold the four-byte length word, so the block must be refused before the
    // word is read.
    EXPECT_EQ(ResultCode(lz4.Revert(three, 3, room.data(), 100, 100, &out)), RC_FAILED);

    // A length word stating more than follows it.
    uint8_t overstated[8] = {200, 0, 0, 0, 0x10, 'a', 0, 0};
    // The word says 200 while only 8 - 4 = 4 bytes follow it.
    EXPECT_EQ(ResultCode(lz4.Revert(overstated, 8, room.data(), 100, 100, &out)), RC_FAILED);

    // A block whose match reaches before the output start.
    uint8_t backwards[9] = {5, 0, 0, 0, 0x10, 'a', 0x09, 0x00, 0};
    // Token 0x10 means one literal, the 'a', and then a match whose little-endian offset is
    // 0x0009. Nine bytes back from an output of one byte lies before its start.
    EXPECT_EQ(ResultCode(lz4.Revert(backwards, 9, room.data(), 100, 100, &out)), RC_FAILED);
}

TEST(Lz4Converter, IgnoresPaddingAfterTheStatedBlock) {
    ConverterPair pair = MakePair(Kind::Lz4);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 1000, 2);
    Trip trip = RoundTrip(pair, plain);
    // The filler is not zero on purpose: the length word says where the block ends, so whatever
    // follows is not looked at. FastLZ has no such word and takes only zeros there.
    trip.stored.resize(trip.stored.size() + 17, 0xEE);
    std::vector<uint8_t> room(1000);
    const uint8_t* out = nullptr;
    ASSERT_EQ(ResultCode(
                  pair.reader->Revert(trip.stored.data(), uint32_t(trip.stored.size()), room.data(), 1000, 1000, &out)),
              RC_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 1000), plain);
}

// ---- FastLZ ----

// A block the decoder cannot read was once taken for its plain length,
// handing on whatever the output held: it is refused now.
TEST(FastLzConverter, AnUnreadableBlockIsRefused) {
    CVoDataConvertFastLz fastLz;
    uint8_t levelTwo[4] = {0x20, 'a', 'b', 'c'};
    std::vector<uint8_t> room(500);
    const uint8_t* out = nullptr;
    // The top three bits of the first byte hold the FastLZ level less one: 0x20 >> 5 is 1, which
    // means level 2. The reader refuses that as bad data.
    EXPECT_EQ(ResultCode(fastLz.Revert(levelTwo, 4, room.data(), 500, 500, &out)), RC_BAD_DATA);
}

// Encryption pads the compressed block with zeros up to a multiple of 32; the
// reader decrypts, then hands block and padding to the FastLZ decoder.
TEST(FastLzConverter, RestoresThePlainBlockBeforeEncryptionPadding) {
    CVoDataConvertFastLz writerLz, readerLz;
    CVoDataConvertAes writerAes, readerAes;
    ASSERT_EQ(ResultCode(writerAes.SetKey(kPassword, 18, VO_AES_CBC)), RC_OK);
    ASSERT_EQ(ResultCode(readerAes.SetKey(kPassword, 18, VO_AES_CBC)), RC_OK);
    size_t paddingsSeen = 0;
    // Sizes 40 to 103 give many different packed lengths, and with them paddings of many lengths
    // between the end of the block and the next multiple of 32.
    for (uint32_t size = 40; size < 40 + 64; ++size) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, size, size);
        std::vector<uint8_t> packed(CVoDataConvertFastLz::Bound(size));
        const uint8_t* block = nullptr;
        uint32_t packedLength = 0;
        ASSERT_EQ(ResultCode(writerLz.Convert(plain.data(), size, packed.data(), uint32_t(packed.size()), &block,
                                              &packedLength)),
                  RC_OK);
        std::vector<uint8_t> sealed(CVoDataConvertAes::Bound(packedLength));
        const uint8_t* stored = nullptr;
        uint32_t storedLength = 0;
        // Takes block and not packed.data(), since Convert decides where its result lies. The
        // order matters: compress first, then encrypt, and the reader undoes the two in reverse.
        ASSERT_EQ(ResultCode(writerAes.Convert(block, packedLength, sealed.data(), uint32_t(sealed.size()), &stored,
                                               &storedLength)),
                  RC_OK);
        if (storedLength != packedLength) ++paddingsSeen;

        // Decrypted whole, padding included, as the chain hands it on.
        std::vector<uint8_t> onDisk(stored, stored + storedLength);
        const uint8_t* decrypted = nullptr;
        // Decrypts in place and asks for storedLength bytes, because the reader does not know
        // packedLength and so cannot leave the padding off.
        ASSERT_EQ(ResultCode(readerAes.Revert(onDisk.data(), storedLength, onDisk.data(), storedLength, storedLength,
                                              &decrypted)),
                  RC_OK);
        std::vector<uint8_t> out(size);
        const uint8_t* restored = nullptr;
        // The block passed on is storedLength long, zeros included. The decoder has to stop at the
        // plain size and accept the zeros that remain.
        ASSERT_EQ(ResultCode(readerLz.Revert(decrypted, storedLength, out.data(), size, size, &restored)), RC_OK);
        EXPECT_EQ(std::vector<uint8_t>(restored, restored + size), plain);
    }
    // Proves that the loop did test padding: more than 50 of the 64 sizes must have had some.
    EXPECT_GT(paddingsSeen, 50u);
}

// ---- destinations and declared lengths ----

// Every destination below is a heap buffer of exactly the capacity passed,
// so that the address sanitizer sees a write past it.
class ConverterBounds : public ::testing::TestWithParam<Kind> {};

TEST_P(ConverterBounds, RefusesADestinationTooSmall) {
    ConverterPair pair = MakePair(GetParam());
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 4096, 12);
    const uint32_t n = uint32_t(plain.size());
    const uint32_t bound = uint32_t(pair.writer->StoredBound(n));
    ASSERT_GE(bound, n);
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    // One byte under the bound is refused even though this text, once compressed, would fit
    // easily: the room is checked against the worst case, not against the result.
    std::vector<uint8_t> tooSmall(bound - 1);
    EXPECT_EQ(ResultCode(pair.writer->Convert(plain.data(), n, tooSmall.data(), bound - 1, &out, &length)), RC_FAILED);

    const Trip trip = RoundTrip(pair, plain);
    // The block has to read back properly first, so that the refusal below can only come from the
    // short destination.
    ASSERT_EQ(trip.restored, plain);
    std::vector<uint8_t> stored = trip.stored;
    std::vector<uint8_t> shortRoom(n - 1);
    // The plain length n is right, but the destination is one byte smaller; the reader must fail
    // rather than write past it or cut the block short.
    EXPECT_EQ(ResultCode(pair.reader->Revert(stored.data(), uint32_t(stored.size()), shortRoom.data(), n - 1, n, &out)),
              RC_FAILED);
}

TEST_P(ConverterBounds, RefusesABlockOfAnotherLengthThanDeclared) {
    ConverterPair pair = MakePair(GetParam());
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 4096, 13);
    const uint32_t n = uint32_t(plain.size());
    const Trip trip = RoundTrip(pair, plain);
    ASSERT_EQ(trip.restored, plain);
    // The cipher cannot tell lengths within its padding apart: a whole unit less.
    const uint32_t less = GetParam() == Kind::Aes ? n - CVoDataConvertAes::kStoredUnit : n - 1;
    for (const uint32_t declared : {less, n + 1}) {
        SCOPED_TRACE(declared);
        std::vector<uint8_t> stored = trip.stored;
        // The room always matches the declared length, so too small a destination is never the
        // reason for the refusal.
        std::vector<uint8_t> room(declared);
        const uint8_t* out = nullptr;
        const Result r =
            pair.reader->Revert(stored.data(), uint32_t(stored.size()), room.data(), declared, declared, &out);
        // Asking for one byte too many must give RC_BAD_DATA from every converter. For too short a
        // length only failure is required, and the code is left open.
        if (declared > n) {
            EXPECT_EQ(ResultCode(r), RC_BAD_DATA) << "decodes short of its declared length";
        } else {
            EXPECT_TRUE(Failed(r)) << "goes on past its declared length";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllConverters, ConverterBounds,
                         ::testing::Values(Kind::Aes, Kind::Zlib1, Kind::FastLz, Kind::Lz4),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// Zeros after a FastLZ block are the cipher's padding; other bytes there are
// instructions the declared length leaves out.
TEST(FastLzConverter, RefusesInstructionsPastThePlainLength) {
    CVoDataConvertFastLz fastLz;
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 1000, 14);
    std::vector<uint8_t> block(CVoDataConvertFastLz::Bound(1000));
    const uint8_t* packed = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ResultCode(fastLz.Convert(plain.data(), 1000, block.data(), uint32_t(block.size()), &packed, &length)),
              RC_OK);
    // The vector was sized for the worst case. Cutting it to the packed length matters because
    // bytes after the block are the very thing under test.
    block.resize(length);
    std::vector<uint8_t> room(1000);
    const uint8_t* out = nullptr;
    std::vector<uint8_t> padded = block;
    padded.resize(length + 31, 0);
    ASSERT_EQ(ResultCode(fastLz.Revert(padded.data(), uint32_t(padded.size()), room.data(), 1000, 1000, &out)), RC_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 1000), plain);
    // In FastLZ a control byte below 0x20 announces one literal more than its value, so 0x01
    // brings two. The 1000 plain bytes are complete before it, and reading on would make 1002.
    std::vector<uint8_t> more = block;
    more.insert(more.end(), {0x01, 'x', 'y'});  // a literal run of two after the block
    EXPECT_EQ(ResultCode(fastLz.Revert(more.data(), uint32_t(more.size()), room.data(), 1000, 1000, &out)),
              RC_BAD_DATA);
}

}  // namespace
}  // namespace imgmerge
