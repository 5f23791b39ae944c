/*
 * Exercises a CSimpleFileSpliter on real files in a temporary folder: one logical stream is kept
 * as numbered piece files of limited size, beside an index file that lists the piece numbers as
 * 4-byte little-endian values. The writing tests set the maximum, create the stream and write a
 * repeatable byte pattern; the result is then checked in the files themselves or through a second
 * object that opens the stream for reading. Where a second object reads what was written, the
 * writer lives in an inner block and is destroyed first. Other cases cover refused calls,
 * leftovers of earlier streams and a failing flush.
 */
#include "ImgMerge/PnImgMerge/journal/SimpleFileSpliter.h"

#include <cerrno>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

constexpr uint32_t kMiB = 1024 * 1024;

// A linear congruential sequence, so the same length and seed give the same bytes on each run.
// Bits 16 to 23 of the state become the byte: seed 1 steps to 1103527590, which yields 198 first.
// The unsigned arithmetic wraps at 32 bits by design.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

std::vector<uint32_t> IndexNumbers(const std::string& path) {
    const std::string bytes = ReadWholeFile(path);
    std::vector<uint32_t> out;
    // A tail of fewer than 4 bytes is dropped. Each char goes through uint8_t because a signed one
    // of 0x80 or more would spread its sign over the higher bytes, and the top byte is widened
    // before its shift by 24 to stay clear of the sign bit.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        out.push_back(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<uint8_t>(bytes[i + 2]) << 16 |
                      static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 3])) << 24);
    return out;
}

class SplitFile : public ::testing::Test {
protected:
    // A failed ASSERT here returns from this helper but not from the test that called it, which
    // carries on with the failure recorded.
    void Write(CSimpleFileSpliter& s, const std::vector<uint8_t>& data) {
        uint32_t written = 0;
        ASSERT_EQ(ResultCode(s.Write(data.data(), static_cast<uint32_t>(data.size()), &written)), RC_OK);
        ASSERT_EQ(written, data.size());
    }
    // The maximum has to be set before Create, which refuses to work while it is 0.
    Result Create(CSimpleFileSpliter& s, uint32_t max, const std::string& folder) {
        s.SetMaxFileSize(max, nullptr);
        return s.Create(U16(folder).c_str(), u"ab", u".dat", 0);
    }

    TempFolder m_dir;
};

// 2.5 MiB with pieces of 1 MiB: three pieces, read back across a boundary.
TEST_F(SplitFile, PiecesFillToTheMaximumAndReadBackAcrossThem) {
    const std::vector<uint8_t> data = Pattern(2 * kMiB + kMiB / 2);
    {
        CSimpleFileSpliter s;
        ASSERT_EQ(ResultCode(Create(s, kMiB, m_dir.Path())), RC_OK);
        Write(s, data);
        EXPECT_EQ(s.GetLogicalSize(), data.size());
        EXPECT_EQ(ResultCode(s.Flush()), RC_OK);
    }
    EXPECT_EQ(ReadWholeFile(m_dir / "ab00000000.dat").size(), kMiB);
    EXPECT_EQ(ReadWholeFile(m_dir / "ab00000001.dat").size(), kMiB);
    EXPECT_EQ(ReadWholeFile(m_dir / "ab00000002.dat").size(), kMiB / 2);
    EXPECT_EQ(IndexNumbers(m_dir / "ab.dat"), (std::vector<uint32_t>{0, 1, 2}));

    CSimpleFileSpliter r;
    r.SetMaxFileSize(kMiB, nullptr);
    ASSERT_EQ(ResultCode(r.Open(U16(m_dir.Path()).c_str(), u"ab", u".dat")), RC_OK);
    EXPECT_EQ(r.GetLogicalSize(), data.size());
    uint64_t at = 0;
    // From 768 KiB a read of 1 MiB takes the last 256 KiB of the first piece and 768 KiB of the
    // second, so it crosses one boundary.
    ASSERT_EQ(ResultCode(r.Seek(3 * kMiB / 4, VO_SEEK_BEGIN, &at)), RC_OK);
    std::vector<uint8_t> got(kMiB);
    uint32_t read = 0;
    ASSERT_EQ(ResultCode(r.Read(got.data(), kMiB, &read)), RC_OK);
    ASSERT_EQ(read, kMiB);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 3 * kMiB / 4));
    // Reading at the end is cut to what is left; writing is refused.
    ASSERT_EQ(ResultCode(r.Seek(-10, VO_SEEK_END, &at)), RC_OK);
    ASSERT_EQ(ResultCode(r.Read(got.data(), kMiB, &read)), RC_OK);
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(ResultCode(r.Write(got.data(), 1, &read)), RC_UNSUPPORTED);
}

TEST_F(SplitFile, PieceNumbersSkipNamesThatExistAndNoSeparatorIsDoubled) {
    ASSERT_TRUE(WriteWholeFile(m_dir / "ab00000000.dat", "x"));
    ASSERT_TRUE(WriteWholeFile(m_dir / "ab00000001.dat", "y"));
    CSimpleFileSpliter s;
    ASSERT_EQ(ResultCode(Create(s, 16, m_dir.Path() + "/")), RC_OK);
    // With at most 16 bytes a piece, 20 bytes become pieces of 16 and 4. Numbers 0 and 1 are
    // taken, so these get 2 and 3, and the file list names the index ahead of them.
    Write(s, Pattern(20));
    std::vector<std::u16string> files;
    ASSERT_EQ(ResultCode(s.GetFileList(&files)), RC_OK);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], U16(m_dir / "ab.dat"));
    EXPECT_EQ(files[1], U16(m_dir / "ab00000002.dat"));
    EXPECT_EQ(files[2], U16(m_dir / "ab00000003.dat"));
    EXPECT_EQ(ReadWholeFile(m_dir / "ab00000000.dat"), "x");
}

// A stale index of the same name must not add its numbers to a new stream.
TEST_F(SplitFile, CreateEmptiesAStaleIndex) {
    // The bytes are the numbers 7 and 9. The explicit length keeps the zero bytes, at the first of
    // which a plain C string would end.
    ASSERT_TRUE(WriteWholeFile(m_dir / "ab.dat", std::string("\x07\x00\x00\x00\x09\x00\x00\x00", 8)));
    {
        CSimpleFileSpliter s;
        ASSERT_EQ(ResultCode(Create(s, 64, m_dir.Path())), RC_OK);
        Write(s, Pattern(10));
    }
    EXPECT_EQ(IndexNumbers(m_dir / "ab.dat"), (std::vector<uint32_t>{0}));
    CSimpleFileSpliter r;
    r.SetMaxFileSize(64, nullptr);
    ASSERT_EQ(ResultCode(r.Open(U16(m_dir.Path()).c_str(), u"ab", u".dat")), RC_OK);
    EXPECT_EQ(r.GetLogicalSize(), 10u);
}

// A number cut short while it was appended named a piece that holds nothing.
TEST_F(SplitFile, OpenPassesOverACutShortLastNumber) {
    {
        CSimpleFileSpliter s;
        ASSERT_EQ(ResultCode(Create(s, 64, m_dir.Path())), RC_OK);
        Write(s, Pattern(64));
    }
    std::string index = ReadWholeFile(m_dir / "ab.dat");
    // Exactly 64 bytes fill one piece and start no second, so the index holds a single number.
    ASSERT_EQ(index.size(), 4u);
    ASSERT_TRUE(WriteWholeFile(m_dir / "ab.dat", index + std::string("\x01\x00", 2)));
    CSimpleFileSpliter r;
    r.SetMaxFileSize(64, nullptr);
    ASSERT_EQ(ResultCode(r.Open(U16(m_dir.Path()).c_str(), u"ab", u".dat")), RC_OK);
    EXPECT_EQ(r.GetLogicalSize(), 64u);
}

TEST_F(SplitFile, RefusesBadArgumentsAndStates) {
    CSimpleFileSpliter s;
    const std::u16string dir = U16(m_dir.Path());
    uint8_t b[4] = {};
    uint32_t n = 0;
    uint64_t at = 0;
    EXPECT_EQ(ResultCode(s.Create(dir.c_str(), u"ab", u".dat", 0)), RC_UNSUPPORTED);  // maximum 0
    s.SetMaxFileSize(16, nullptr);
    EXPECT_EQ(ResultCode(s.Create(dir.c_str(), u"ab", u"dat", 0)), RC_INVALID_ARG);  // no dot
    EXPECT_EQ(ResultCode(s.Create(nullptr, u"ab", u".dat", 0)), RC_INVALID_ARG);
    // The refused Create calls above must leave the object closed, and still usable for the good
    // Create below.
    EXPECT_EQ(ResultCode(s.Read(b, 1, &n)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(s.Write(b, 1, &n)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(s.Seek(0, VO_SEEK_BEGIN, &at)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(s.Flush()), RC_NOT_READY);
    ASSERT_EQ(ResultCode(s.Create(dir.c_str(), u"ab", u".dat", 0)), RC_OK);
    EXPECT_EQ(ResultCode(s.Create(dir.c_str(), u"ab", u".dat", 0)), RC_UNSUPPORTED);  // open already
    EXPECT_EQ(ResultCode(s.Write(nullptr, 1, &n)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(s.Write(b, 0, &n)), RC_INVALID_ARG);
    // Nothing has been written yet, so the end is at 0 and position 1 already lies past it.
    EXPECT_EQ(ResultCode(s.Seek(1, VO_SEEK_BEGIN, &at)), RC_INVALID_ARG);   // beyond the end
    EXPECT_EQ(ResultCode(s.Seek(-1, VO_SEEK_BEGIN, &at)), RC_INVALID_ARG);  // before the start
    EXPECT_EQ(ResultCode(s.Seek(0, 7, &at)), RC_INVALID_ARG);
}

// A name of 272 units or more cannot be a path field: refused, never cut.
TEST_F(SplitFile, RefusesNamesThatDoNotFit) {
    // Padded so that the folder comes to 301 units for a plain ASCII temporary path of under 300
    // characters, which leaves no room whatever piece name follows.
    const std::u16string folder = U16(m_dir.Path()) + u"/" + std::u16string(300 - m_dir.Path().size(), u'd');
    char16_t out[kPathUnits];
    EXPECT_EQ(ResultCode(CSimpleFileSpliter::BuildPiecePath(folder.c_str(), u"ab", u".dat", 0, out, kPathUnits)),
              RC_BUFFER_TOO_SMALL);
}

// An index of 6 bytes lists one piece and the start of another.
TEST_F(SplitFile, OpenOfAnIndexWhosePiecesAreMissingFails) {
    // The index names piece 5 alone, and no ab00000005.dat lies in the folder.
    ASSERT_TRUE(WriteWholeFile(m_dir / "ab.dat", std::string("\x05\x00\x00\x00", 4)));
    CSimpleFileSpliter r;
    r.SetMaxFileSize(64, nullptr);
    EXPECT_EQ(ResultCode(r.Open(U16(m_dir.Path()).c_str(), u"ab", u".dat")), RC_FILE_NOT_FOUND);
    r.Close();
}

// Data reported durable must be durable in every piece: a failed flush of
// one piece fails the flush even when the last one succeeds.
TEST_F(SplitFile, AFailedFlushOfAnyPieceFailsTheFlush) {
    CSimpleFileSpliter s;
    ASSERT_EQ(ResultCode(Create(s, 64, m_dir.Path())), RC_OK);
    Write(s, Pattern(200));                             // four pieces written
    plat::fault::Arm(1, plat::fault::Kind::Fail, EIO);  // the first piece's fsync
    // An EXPECT, not an ASSERT, so that a failure still reaches Disarm and the fault cannot stay
    // armed for later file operations.
    EXPECT_NE(ResultCode(s.Flush()), RC_OK);
    plat::fault::Disarm();
}

}  // namespace
}  // namespace imgmerge
