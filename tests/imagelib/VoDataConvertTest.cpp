// The compressors and the cipher as a writer and a reader use them: every
// block converted, kept as stored, and reverted to its plain bytes.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "imagelib/ConverterTestData.h"
#include "imagelib/VoDataConvertAes.h"
#include "imagelib/VoDataConvertFastLz.h"
#include "imagelib/VoDataConvertLZ4.h"
#include "imagelib/VoDataConvertZlib.h"

namespace imgmerge {
namespace {

using test::MakeSample;
using test::SampleKind;

const char16_t kPassword[] = u"Secret-42";  // 18 bytes: AES-192

// Zlib1 and Zlib3 are the same converter at two compression levels; the others have one setup
// each.
enum class Kind { Aes, Zlib1, Zlib3, FastLz, Lz4 };

// The names become part of gtest test names, so they may hold only letters, digits and
// underscores. The last return is reached only for a value outside the enum.
const char* KindName(Kind k) {
    switch (k) {
    case Kind::Aes: return "aes";
    case Kind::Zlib1: return "zlib1";
    case Kind::Zlib3: return "zlib3";
    case Kind::FastLz: return "fastlz";
    case Kind::Lz4: return "lz4";
    }
    return "?";
}

// The writer's converter and the reader's, each prepared for its direction.
struct ConverterPair {
    std::unique_ptr<IVoDataConverter> writer;
    std::unique_ptr<IVoDataConverter> reader;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
// cannot stand in a function that returns a pair. A failed setup is reported, and the pair is
// handed back all the same.
ConverterPair MakePair(Kind kind) {
    ConverterPair pair;
    switch (kind) {
    case Kind::Aes: {
        auto w = std::make_unique<CVoDataConvertAes>();
        auto r = std::make_unique<CVoDataConvertAes>();
        // The length is given as 18 because the array also holds a terminator, which must not
        // become part of the key. Writer and reader need the same password.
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
        // Only the writer is told the level. The reader needs none, since a zlib stream can be
        // unpacked without knowing it.
        EXPECT_EQ(ResultCode(w->PrepareCompress(kind == Kind::Zlib1 ? 1 : 3)), RC_OK);
        EXPECT_EQ(ResultCode(r->PrepareDecompress()), RC_OK);
        pair.writer = std::move(w);
        pair.reader = std::move(r);
        break;
    }
    case Kind::FastLz:
        // FastLZ and LZ4 have no direction to prepare and no key, so new objects are ready for
        // use.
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
    // The data pointer of an empty vector may be null, and memcpy must not be given null even for
    // zero bytes.
    if (size) std::memcpy(copy.data(), data, size);
    return copy;
}

// Convert (as the writer), keep the stored bytes, Revert (as the reader).
// Returns the stored length; out/outLength from the reader.
struct Trip {
    uint32_t storedLength = 0;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> restored;  // the reader's whole output
};

// Each direction gets its own copy of its input, and the stored bytes are copied out before the
// reader runs, so neither converter can change what the test compares later.
Trip RoundTrip(ConverterPair& pair, const std::vector<uint8_t>& plain) {
    Trip trip;
    const uint32_t n = static_cast<uint32_t>(plain.size());
    std::vector<uint8_t> input = Spare(plain.data(), n);  // Convert may work in place
    uint8_t* stored = nullptr;
    // The length is passed twice: as the size of the input and as the plain length. Revert below
    // gets the stored length and the plain length, which usually differ.
    EXPECT_EQ(ResultCode(pair.writer->Convert(input.data(), n, &stored, n, &trip.storedLength)), RC_OK);
    // After a refused Convert there is nothing to copy. The failure is already recorded, and the
    // trip goes back with empty vectors.
    if (!stored) return trip;
    // The stored pointer may lead into the input or into the writer's work buffer, so the bytes
    // are copied while both still hold them.
    trip.stored.assign(stored, stored + trip.storedLength);
    std::vector<uint8_t> onDisk = Spare(stored, trip.storedLength);
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    EXPECT_EQ(ResultCode(pair.reader->Revert(onDisk.data(), trip.storedLength, &out, n, &outLength)), RC_OK);
    // Keeps as many bytes as the reader reports, so padding after the plain data stays visible to
    // the caller.
    if (out) trip.restored.assign(out, out + outLength);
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
        // A real address is passed with length 0, so that the refusal comes from the length and
        // not from a null pointer.
        uint8_t byte = 0;
        uint8_t* out = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(ResultCode(pair.writer->Convert(&byte, 0, &out, 0, &length)), RC_FAILED);
        return;
    }
    // The seed follows from the size, so a failing case can be repeated: size 5 gives 49374 + 5 =
    // 49379, which the trace prints.
    const uint32_t seed = 0xC0DE + static_cast<uint32_t>(sample.size);
    SCOPED_TRACE(std::string(KindName(kind)) + " " + test::SampleKindName(sample.kind) + " " +
                 std::to_string(sample.size) + " seed " + std::to_string(seed));
    ConverterPair pair = MakePair(kind);
    const std::vector<uint8_t> plain = MakeSample(sample.kind, sample.size, seed);
    Trip trip = RoundTrip(pair, plain);

    if (kind == Kind::Aes) {
        // Rounds up to a multiple of 32. For 0x1000A bytes: 65546 + 31 = 65577, divided by 32 is
        // 2049, times 32 is 65568, so 22 zero bytes follow the plain data.
        const size_t padded = std::max<size_t>(32, (plain.size() + 31) / 32 * 32);
        EXPECT_EQ(trip.storedLength, padded);
        // This has to stop the test on a mismatch, because the iterators below would otherwise run
        // outside a vector that is too short.
        ASSERT_EQ(trip.restored.size(), padded) << "decryption keeps the padding";
        EXPECT_TRUE(std::all_of(trip.restored.begin() + plain.size(), trip.restored.end(),
                                [](uint8_t b) { return b == 0; }));
        // Cuts off the checked padding so that the comparison below serves the cipher and the
        // compressors alike.
        trip.restored.resize(plain.size());
        // For the sample of zeros this catches a cipher that passes its input through: a round
        // trip alone would not notice.
        EXPECT_NE(trip.stored, std::vector<uint8_t>(trip.stored.size(), 0));
    }
    EXPECT_EQ(trip.restored, plain);
    // Shows that compression really takes place, as a converter storing everything unchanged would
    // pass the comparison above. Encryption does not shrink data, and very short texts may not
    // shrink either.
    if (kind != Kind::Aes && sample.kind == SampleKind::Text && sample.size >= 4096) {
        EXPECT_LT(trip.storedLength, plain.size() / 2);
    }
}

// Sizes 32, 64 and 4096 fill whole 32-byte steps and need no cipher padding, while 1, 3, 5,
// 0x1000A and 0x1000B do. The empty block and the ones of several megabytes are the two ends of
// the range.
const Sample kSamples[] = {
    {SampleKind::Random, 0},          {SampleKind::Random, 1},          {SampleKind::Random, 3},
    {SampleKind::Text, 5},            {SampleKind::Random, 32},         {SampleKind::Zeros, 64},
    {SampleKind::Random, 4096},       {SampleKind::Text, 0x1000A},      {SampleKind::Text, 0x1000B},
    {SampleKind::Text, 1u << 20},     {SampleKind::Mixed, 5u << 20},    {SampleKind::Random, 3u << 20},
};

// Combines 5 converters with 12 samples into 60 tests. Kind, sample kind and size together make
// the name unique, so two samples equal in both would clash.
INSTANTIATE_TEST_SUITE_P(
    AllConverters, ConverterRoundTrip,
    ::testing::Combine(::testing::Values(Kind::Aes, Kind::Zlib1, Kind::Zlib3, Kind::FastLz, Kind::Lz4),
                       ::testing::ValuesIn(kSamples)),
    [](const auto& info) {
        const Sample& s = std::get<1>(info.param);
        return std::string(KindName(std::get<0>(info.param))) + "_" + test::SampleKindName(s.kind) +
               std::to_string(s.size);
    });

// Once the largest block has been through, later blocks reuse the same work
// buffer: no allocation per block.
class ConverterWorkBuffer : public ::testing::TestWithParam<Kind> {};

// The first Convert and Revert use the largest block, so the work buffers reach full size. After
// that the output pointers must not move. The sizes are deliberately no multiples of 32: the
// cipher handles those in place and would return the input pointer instead of its work buffer.
TEST_P(ConverterWorkBuffer, IsReusedOnceTheLargestBlockWasSeen) {
    ConverterPair pair = MakePair(GetParam());
    const std::vector<uint8_t> largest = MakeSample(SampleKind::Text, 300001, 5);
    std::vector<uint8_t> input = largest;
    uint8_t* firstStored = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ResultCode(pair.writer->Convert(input.data(), 300001, &firstStored, 300001, &length)), RC_OK);
    std::vector<uint8_t> stored(firstStored, firstStored + length);
    uint8_t* firstPlain = nullptr;
    // The stored length goes in by value and the same variable receives the plain length, so the
    // old value is gone after the call.
    ASSERT_EQ(ResultCode(pair.reader->Revert(stored.data(), length, &firstPlain, 300001, &length)), RC_OK);

    for (uint32_t size : {1000u, 300001u, 77777u, 4095u, 123u}) {
        SCOPED_TRACE(size);
        // Refills the input from the untouched sample, since Convert may work in place.
        input.assign(largest.begin(), largest.begin() + size);
        uint8_t* out = nullptr;
        ASSERT_EQ(ResultCode(pair.writer->Convert(input.data(), size, &out, size, &length)), RC_OK);
        EXPECT_EQ(out, firstStored);
        // The work buffer is overwritten by the next Convert, so the stored bytes are copied out
        // first.
        stored.assign(out, out + length);
        ASSERT_EQ(ResultCode(pair.reader->Revert(stored.data(), length, &out, size, &length)), RC_OK);
        if (GetParam() != Kind::Aes) {
            EXPECT_EQ(out, firstPlain);  // the cipher reverts in place
        }
        // Compares only the plain size, as the cipher's output also carries padding: 1000 bytes
        // come back as 1024.
        EXPECT_EQ(std::memcmp(out, largest.data(), size), 0);
    }
}

// Zlib3 is left out because it is the same class as Zlib1 with another level.
INSTANTIATE_TEST_SUITE_P(AllConverters, ConverterWorkBuffer,
                         ::testing::Values(Kind::Aes, Kind::Zlib1, Kind::FastLz, Kind::Lz4),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST(ConverterArguments, NullPointersAreRefused) {
    for (Kind kind : {Kind::Aes, Kind::Zlib1, Kind::FastLz, Kind::Lz4}) {
        SCOPED_TRACE(KindName(kind));
        // The converters are keyed or prepared first, so a failure below comes from the null
        // pointer and not from missing setup.
        ConverterPair pair = MakePair(kind);
        uint8_t block[64] = {};
        uint8_t* out = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(ResultCode(pair.writer->Convert(nullptr, 64, &out, 64, &length)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.writer->Convert(block, 64, nullptr, 64, &length)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.writer->Convert(block, 64, &out, 64, nullptr)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.reader->Revert(nullptr, 64, &out, 64, &length)), RC_FAILED);
        EXPECT_EQ(ResultCode(pair.reader->Revert(block, 64, nullptr, 64, &length)), RC_FAILED);
    }
}

// ---- zlib ----

TEST(ZlibConverter, RandomBlockIsStoredAsItIsAndReadBack) {
    ConverterPair pair = MakePair(Kind::Zlib1);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Random, 10000, 77);
    std::vector<uint8_t> input = plain;
    uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    ASSERT_EQ(ResultCode(pair.writer->Convert(input.data(), 10000, &stored, 10000, &storedLength)), RC_OK);
    // When packing does not make the block smaller, Convert returns the input pointer and length
    // instead of a copy, so the result lives only as long as the input.
    EXPECT_EQ(stored, input.data()) << "the stored form is the plain form";
    EXPECT_EQ(storedLength, 10000u);
    EXPECT_EQ(input, plain);

    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    // No flag says that this block was stored unpacked. Revert gets only the bytes and the two
    // lengths, both 10000 here, and gives back its input.
    ASSERT_EQ(ResultCode(pair.reader->Revert(input.data(), 10000, &out, 10000, &outLength)), RC_OK);
    EXPECT_EQ(out, input.data());
    EXPECT_EQ(outLength, 10000u);
    EXPECT_EQ(input, plain);
}

TEST(ZlibConverter, WritesTheZlibStreamFormat) {
    ConverterPair pair = MakePair(Kind::Zlib3);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 50000, 3);
    const Trip trip = RoundTrip(pair, plain);
    // Makes sure the block was really packed; one stored as it is would be no zlib stream, and
    // uncompress would fail.
    ASSERT_LT(trip.storedLength, plain.size());
    std::vector<uint8_t> inflated(plain.size());
    // uncompress reads this as the room available and writes back the number of bytes produced.
    uLongf inflatedLength = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &inflatedLength, trip.stored.data(), trip.stored.size()), Z_OK);
    inflated.resize(inflatedLength);
    EXPECT_EQ(inflated, plain);
}

// Sets written before the converter moved to libdeflate hold streams of
// zlib's own deflate: every level, with and without encryption padding after
// the stream, still reads back.
TEST(ZlibConverter, ReadsStreamsThatZlibsDeflateWrote) {
    // One reader takes all 32 streams in turn, so it must not carry anything over from one block
    // to the next.
    ConverterPair pair = MakePair(Kind::Zlib1);
    for (SampleKind kind : {SampleKind::Text, SampleKind::Mixed, SampleKind::Zeros, SampleKind::Periodic}) {
        const std::vector<uint8_t> plain = MakeSample(kind, 65536 + 4096, 21);
        for (int level : {1, 3, 6, 9}) {
            SCOPED_TRACE(std::string(test::SampleKindName(kind)) + " level " + std::to_string(level));
            // compressBound covers the worst case of the stream, and the 31 extra bytes let the
            // padded copy below stay inside the vector.
            std::vector<uint8_t> stream(compressBound(plain.size()) + 31);
            uLongf length = stream.size();
            ASSERT_EQ(compress2(stream.data(), &length, plain.data(), plain.size(), level), Z_OK);
            for (size_t padding : {size_t{0}, size_t{31}}) {
                std::vector<uint8_t> stored(stream.begin(), stream.begin() + length + padding);
                uint8_t* out = nullptr;
                uint32_t outLength = 0;
                // The padded size is passed as the stored length, so the reader has to find the
                // end of the stream itself.
                ASSERT_EQ(ResultCode(pair.reader->Revert(stored.data(), uint32_t(stored.size()), &out,
                                                         uint32_t(plain.size()), &outLength)),
                          RC_OK);
                EXPECT_EQ(std::vector<uint8_t>(out, out + outLength), plain);
            }
        }
    }
}

TEST(ZlibConverter, DamagedBlockShorterThanItsPlainLengthFails) {
    ConverterPair pair = MakePair(Kind::Zlib1);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 20000, 9);
    const Trip trip = RoundTrip(pair, plain);
    // Damage can be noticed only in a packed block. One as long as its plain form would count as
    // stored unpacked and come back as it is.
    ASSERT_LT(trip.stored.size(), plain.size());

    // Keeps the front part of the stream, so the end of the data and the checksum are missing.
    std::vector<uint8_t> truncated(trip.stored.begin(), trip.stored.end() - trip.stored.size() / 2);
    std::vector<uint8_t> badHeader = trip.stored;
    badHeader[0] ^= 0xFF;
    std::vector<uint8_t> badChecksum = trip.stored;
    // The last byte belongs to the Adler-32 checksum that ends a zlib stream. The data still
    // unpacks to full length, so only checking the sum finds this damage.
    badChecksum.back() ^= 0x01;
    for (auto* block : {&truncated, &badHeader, &badChecksum}) {
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        EXPECT_EQ(ResultCode(pair.reader->Revert(block->data(), uint32_t(block->size()), &out, 20000, &outLength)),
                  RC_FAILED);
    }
}

TEST(ZlibConverter, IgnoresPaddingAfterTheStream) {
    ConverterPair pair = MakePair(Kind::Zlib1);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 4000, 4);
    Trip trip = RoundTrip(pair, plain);
    // 31 is the most that rounding up to a multiple of 32 can add.
    trip.stored.resize(trip.stored.size() + 31, 0);
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    ASSERT_EQ(ResultCode(pair.reader->Revert(trip.stored.data(), uint32_t(trip.stored.size()), &out, 4000,
                                             &outLength)),
              RC_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + outLength), plain);
}

TEST(ZlibConverter, WorksOnlyInTheDirectionItWasPreparedFor) {
    CVoDataConvertZlib zlib;
    uint8_t block[100] = {};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ResultCode(zlib.Convert(block, 100, &out, 100, &length)), RC_FAILED) << "not prepared";
    EXPECT_EQ(ResultCode(zlib.Revert(block, 100, &out, 100, &length)), RC_FAILED) << "not prepared";

    ASSERT_EQ(ResultCode(zlib.PrepareDecompress()), RC_OK);
    // Level 0 goes with the reading direction, where there is no level to report.
    EXPECT_EQ(zlib.Level(), 0);
    EXPECT_EQ(ResultCode(zlib.Convert(block, 100, &out, 100, &length)), RC_FAILED);
    // The refused switch leaves the converter set up for reading; only Reset frees it for another
    // direction.
    EXPECT_EQ(ResultCode(zlib.PrepareCompress(1)), RC_FAILED) << "no switch without a reset";

    zlib.Reset();
    ASSERT_EQ(ResultCode(zlib.PrepareCompress(3)), RC_OK);
    EXPECT_EQ(zlib.Level(), 3);
    EXPECT_EQ(ResultCode(zlib.Revert(block, 100, &out, 100, &length)), RC_FAILED);
    // Works although the Revert before it failed: a call in the wrong direction does no harm to
    // the prepared state.
    ASSERT_EQ(ResultCode(zlib.Convert(block, 100, &out, 100, &length)), RC_OK);
    EXPECT_LT(length, 100u);

    zlib.Reset();
    // Levels just outside 1 to 9 get their own code, unlike the plain failure for a wrong order of
    // calls.
    EXPECT_EQ(ResultCode(zlib.PrepareCompress(0)), RC_BAD_CONVERTER);
    EXPECT_EQ(ResultCode(zlib.PrepareCompress(10)), RC_BAD_CONVERTER);
}

// ---- LZ4 ----

TEST(Lz4Converter, StoresTheLengthWordThenAStandardBlock) {
    ConverterPair pair = MakePair(Kind::Lz4);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Mixed, 100000, 8);
    const Trip trip = RoundTrip(pair, plain);
    ASSERT_GE(trip.stored.size(), 4u);
    // The length word is little-endian: the bytes C8 00 00 00 would state 200. The top byte is
    // cast to unsigned before the shift, because a value of 0x80 or more would not fit a signed
    // int.
    const uint32_t stated = trip.stored[0] | (trip.stored[1] << 8) | (trip.stored[2] << 16) |
                            (uint32_t(trip.stored[3]) << 24);
    // The word counts only the block after it, not its own 4 bytes.
    EXPECT_EQ(stated + 4, trip.stored.size());
    std::vector<uint8_t> decoded(plain.size());
    // Decodes with the LZ4 library itself, past the word, to show that the block is not a private
    // format. The return value is the number of bytes written, or negative on an error.
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(trip.stored.data() + 4),
                                  reinterpret_cast<char*>(decoded.data()), int(stated), int(decoded.size())),
              int(plain.size()));
    EXPECT_EQ(decoded, plain);
}

TEST(Lz4Converter, RefusesShortOrDamagedBlocks) {
    CVoDataConvertLZ4 lz4;
    uint8_t* out = nullptr;
    uint32_t length = 0;
    uint8_t three[3] = {1, 0, 0};
    // Three bytes cannot hold the 4-byte length word, so it must not even be read.
    EXPECT_EQ(ResultCode(lz4.Revert(three, 3, &out, 100, &length)), RC_FAILED);

    // A length word stating more than follows it.
    uint8_t overstated[8] = {200, 0, 0, 0, 0x10, 'a', 0, 0};
    // The word states 200 bytes while only 4 follow, so trusting it would read past the buffer.
    EXPECT_EQ(ResultCode(lz4.Revert(overstated, 8, &out, 100, &length)), RC_FAILED);

    // A block whose match reaches before the output start.
    uint8_t backwards[9] = {5, 0, 0, 0, 0x10, 'a', 0x09, 0x00, 0};
    // The word, 5, is right this time. The block writes one literal byte and then asks for a match
    // 9 bytes back, where there is no output yet.
    EXPECT_EQ(ResultCode(lz4.Revert(backwards, 9, &out, 100, &length)), RC_FAILED);
}

TEST(Lz4Converter, IgnoresPaddingAfterTheStatedBlock) {
    ConverterPair pair = MakePair(Kind::Lz4);
    const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, 1000, 2);
    Trip trip = RoundTrip(pair, plain);
    // The filler is not zero, so the reader must stop at the stated length and cannot rely on
    // zeros to recognise padding.
    trip.stored.resize(trip.stored.size() + 17, 0xEE);
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    ASSERT_EQ(ResultCode(pair.reader->Revert(trip.stored.data(), uint32_t(trip.stored.size()), &out, 1000,
                                             &outLength)),
              RC_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + outLength), plain);
}

// ---- FastLZ ----

TEST(FastLzConverter, AnUnreadableBlockCountsAsItsPlainLength) {
    CVoDataConvertFastLz fastLz;
    uint8_t levelTwo[4] = {0x20, 'a', 'b', 'c'};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    // Revert reports success and the 500 bytes the caller asked for, though only 4 came in.
    // Callers therefore cannot tell an unreadable block by the result code. The contents of the
    // output are not checked here.
    ASSERT_EQ(ResultCode(fastLz.Revert(levelTwo, 4, &out, 500, &length)), RC_OK);
    EXPECT_EQ(length, 500u);
    EXPECT_NE(out, nullptr);
}

// Encryption pads the compressed block with zeros up to a multiple of 32; the
// reader decrypts, then hands block and padding to the FastLZ decoder.
TEST(FastLzConverter, RestoresThePlainBlockBeforeEncryptionPadding) {
    CVoDataConvertFastLz writerLz, readerLz;
    CVoDataConvertAes writerAes, readerAes;
    ASSERT_EQ(ResultCode(writerAes.SetKey(kPassword, 18, VO_AES_CBC)), RC_OK);
    ASSERT_EQ(ResultCode(readerAes.SetKey(kPassword, 18, VO_AES_CBC)), RC_OK);
    size_t paddingsSeen = 0;
    // Goes through 64 sizes, 40 to 103, so that the packed lengths differ and the padding varies
    // with them.
    for (uint32_t size = 40; size < 40 + 64; ++size) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> plain = MakeSample(SampleKind::Text, size, size);
        std::vector<uint8_t> input = plain;
        uint8_t* packed = nullptr;
        uint32_t packedLength = 0;
        ASSERT_EQ(ResultCode(writerLz.Convert(input.data(), size, &packed, size, &packedLength)), RC_OK);
        uint8_t* stored = nullptr;
        uint32_t storedLength = 0;
        // The cipher's input is the packed block, but the plain length it is told remains that of
        // the original block.
        ASSERT_EQ(ResultCode(writerAes.Convert(packed, packedLength, &stored, size, &storedLength)), RC_OK);
        // The two lengths are equal only when the packed block already was a multiple of 32.
        if (storedLength != packedLength) ++paddingsSeen;

        std::vector<uint8_t> onDisk(stored, stored + storedLength);
        uint8_t* decrypted = nullptr;
        uint32_t decryptedLength = 0;
        ASSERT_EQ(ResultCode(readerAes.Revert(onDisk.data(), storedLength, &decrypted, size, &decryptedLength)),
                  RC_OK);
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        // The decoder gets the decrypted length with the padding in it, as the true packed length
        // is not stored anywhere in this chain.
        ASSERT_EQ(ResultCode(readerLz.Revert(decrypted, decryptedLength, &out, size, &outLength)), RC_OK);
        // The decoder may take the zeros after the block for more data and write extra bytes, so
        // the length has only a lower bound and just the first size bytes are compared.
        ASSERT_GE(outLength, size);
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), plain);
    }
    // Confirms that more than 50 of the 64 blocks were really padded; otherwise the loop could
    // pass without testing the padding.
    EXPECT_GT(paddingsSeen, 50u);
}

}  // namespace
}  // namespace imgmerge
