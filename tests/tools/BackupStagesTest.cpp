// The backup pipeline writes exactly what one thread writes: the same blocks
// in the same order with the same stored bytes, whatever the number of
// workers, for every encoding; holes of a sparse volume, of whole blocks or
// of units within one, are skipped, and each block is stored as its bytes
// alone make it.
#include "tools/imgmerge/engine/BackupStages.h"
#include "tools/imgmerge/engine/FileVolumeSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "CliRun.h"
#include "imagelib/image/DataOperatorManager.h"
#include "imagelib/codec/VoBlockEncoder.h"
#include "imagelib/format/VoCrc32.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/BackupJob.h"

namespace imgmerge::test {
namespace {

using host::BackupBlockPlan;
using host::BackupVolumeStats;
using host::CBackupStages;

// One block as the creator received it. The defaulted comparison covers all four fields, so
// comparing two vectors of these checks number, CRC, sizes, stored bytes and the order of the
// blocks at once.
struct WrittenBlock {
    uint32_t block;
    uint32_t crc;
    uint32_t plainSize;
    std::vector<uint8_t> stored;
    bool operator==(const WrittenBlock&) const = default;
};

// A creator that keeps what it is given.
class CRecordingCreator final : public CInterfaceImpl<IVoVolNorCreator> {
public:
    Result SetInfo(uint32_t, const void*, uint32_t, uint32_t*) override { return RC_OK; }
    Result AddBlockZone(const VoBlockZoneInfo*, uint32_t*) override { return RC_OK; }
    Result WriteBlock(uint32_t, uint32_t, uint32_t, const void*, uint32_t, const void*, uint32_t) override {
        return MakeResult(__LINE__, MODULE_MERGE, RC_FAILED);  // the pipeline hands over stored blocks only
    }
    // Copies the stored bytes, so the record does not depend on the caller's buffer after the call
    // returns. Nothing is locked here: calls must come one at a time, and their order is the order
    // of the blocks in written.
    Result WriteStoredBlock(uint32_t, uint32_t block, uint32_t crc, const void* stored, uint32_t plainSize,
                            uint32_t storedSize) override {
        const auto* p = static_cast<const uint8_t*>(stored);
        written.push_back({block, crc, plainSize, std::vector<uint8_t>(p, p + storedSize)});
        return RC_OK;
    }
    Result Finish() override { return RC_OK; }
    Result InheritBlockZones(IVoVolNorAccessor*) override { return RC_OK; }

    std::vector<WrittenBlock> written;
};

// One way of storing blocks. The same setting and password go to the pipeline and to the encoder
// of BlockByBlock. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct Encoding {
    const char* name;
    uint32_t setting;
    bool password;
};
const Encoding kEncodings[] = {
    {"none", 0, false},           {"none_encrypted", 0, true},       {"zlib", 6, false},
    {"zlib3_encrypted", 9, true}, {"fastlz", kFastLzSetting, false}, {"lz4_encrypted", kLz4Setting, true},
};

class BackupStagesTest : public ::testing::TestWithParam<Encoding> {
protected:
    // A sparse volume: mixed data, with holes of whole blocks and of parts of blocks.
    void MakeVolume(size_t size) {
        std::mt19937_64 rnd(TestSeed(0x5EED));
        CTestVolume volume(path, size);
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        // Opened without O_TRUNC: the saved data stay, and only the ranges below change.
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Three holes of 512 KiB. In blocks of 64 KiB the one at 1 MiB takes exactly blocks 16 to
        // 23, while the one at 5 MiB + 12288 begins 12 KiB into block 80 and ends 12 KiB into
        // block 88, leaving both partly data.
        for (off_t at : {off_t{1} << 20, off_t{3} << 20, (off_t{5} << 20) + 12288})
            ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, 512 * 1024), 0);
        // Holes of single units among the data of a block: several extents a block.
        for (off_t at = off_t{6} << 20; at < (off_t{6} << 20) + (1 << 20); at += 3 * 4096)
            ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, 4096), 0);
        // A hole of many blocks with a few pieces of data in it, two of them
        // across the end of a block (of 64 KiB, of 2 MiB) into the next.
        ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t{7} << 20, off_t{5} << 20), 0);
        std::vector<uint8_t> piece(8192);
        // Setting the lowest bit makes every byte non-zero, so no part of a piece can pass for a
        // hole.
        for (uint8_t& b : piece) b = static_cast<uint8_t>(rnd() | 1);
        // In blocks of 64 KiB the first piece covers the last 4 KiB of block 114 and the first 4
        // KiB of block 115. The third lies across 10 MiB, where block 4 of 2 MiB ends. The other
        // two stay inside a block.
        for (off_t at : {(off_t{7} << 20) + 3 * 65536 - 4096, (off_t{8} << 20) + 5 * 4096, (off_t{10} << 20) - 4096,
                         (off_t{11} << 20) + 7 * 4096})
            ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
        close(fd);
        // Read back only after the holes are punched and the pieces written: this is what the
        // backup sees, and the expected blocks are worked out from it.
        bytes = ReadFileBytes(path);
    }

    // Each block as its bytes alone make it, one after another: the bitmap
    // of its non-zero units (a short last unit padded with zeros), those
    // units behind it, encoded; nothing for a block of zeros.
    std::vector<WrittenBlock> BlockByBlock(uint32_t blockSize) const {
        CVoBlockEncoder encoder;
        // The password's length is given in bytes: nine UTF-16 characters make 18, without the
        // terminator. Backup passes the same values. The checks are EXPECT because ASSERT cannot
        // be used in a function that returns a value.
        EXPECT_EQ(ResultCode(encoder.Init(GetParam().setting, GetParam().password ? u"Secret-42" : nullptr,
                                          GetParam().password ? 18 : 0)),
                  RC_OK);
        const uint32_t units = blockSize / host::kUnitSize;
        // One bit a unit, rounded up to whole bytes: with units of 4 KiB, a block of 64 KiB has 16
        // units and 2 bytes of bitmap, a block of 4 KiB has 1 unit and still 1 byte.
        const size_t header = (units + 7) / 8;
        std::vector<WrittenBlock> expected;
        for (size_t at = 0, block = 0; at < bytes.size(); at += blockSize, ++block) {
            std::vector<uint8_t> plain(header, 0);
            for (uint32_t u = 0; u < units; ++u) {
                // Both ends are held to the volume's size, so a unit beyond the end is an empty
                // range. all_of is true for an empty range, and the unit is skipped like one of
                // zeros.
                const size_t from = std::min(bytes.size(), at + size_t{u} * host::kUnitSize);
                const size_t to = std::min(bytes.size(), from + host::kUnitSize);
                if (std::all_of(bytes.begin() + from, bytes.begin() + to, [](uint8_t b) { return b == 0; })) continue;
                // The lowest bit comes first: unit 10 sets bit 2 of byte 1.
                plain[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
                plain.insert(plain.end(), bytes.begin() + from, bytes.begin() + to);
                // Adds zeros up to a whole unit; for a full unit the size stays as it is.
                plain.resize(plain.size() + host::kUnitSize - (to - from));
            }
            // No unit was added, so the block is all zeros. Its number is still used up by the
            // loop, and later blocks keep the number of their place in the volume.
            if (plain.size() == header) continue;
            const uint8_t* stored = nullptr;
            uint32_t length = 0;
            EXPECT_EQ(ResultCode(encoder.Encode(plain.data(), static_cast<uint32_t>(plain.size()), &stored, &length)),
                      RC_OK);
            // The CRC covers the units alone, before encoding, while the plain size counts the
            // bitmap too: one unit of 4 KiB in a block of 64 KiB gives 2 + 4096 = 4098.
            expected.push_back({static_cast<uint32_t>(block), VoCrc32(plain.data() + header, plain.size() - header),
                                static_cast<uint32_t>(plain.size()), std::vector<uint8_t>(stored, stored + length)});
        }
        return expected;
    }

    // Runs one whole backup with a source, creator and stages of its own, so nothing carries over
    // between runs but what the caller keeps in stats.
    std::vector<WrittenBlock> Backup(uint32_t threads, uint32_t blockSize, BackupVolumeStats* stats) {
        host::CFileVolumeSource source;
        EXPECT_EQ(ResultCode(source.Open(path)), RC_OK);
        ComPtr<CRecordingCreator> creator(new CRecordingCreator());
        BackupBlockPlan plan;
        // The plan holds plain pointers to the source and the creator; both are locals of this
        // function and outlive the run.
        plan.source = &source;
        plan.sizeBytes = source.Size();
        plan.blockSize = blockSize;
        plan.unitSize = host::kUnitSize;
        plan.creator = creator.Get();
        plan.compressionSetting = GetParam().setting;
        plan.password = GetParam().password ? u"Secret-42" : nullptr;
        plan.passwordBytes = GetParam().password ? 18 : 0;
        host::CProgressLine progress(host::ProgressMode::Never, false);
        uint64_t done = 0;
        CBackupStages stages(progress, &done, stats);
        EXPECT_EQ(ResultCode(stages.Run(plan, threads)), RC_OK);
        // Progress counts the whole volume, skipped holes included, not only the bytes stored.
        EXPECT_EQ(done, source.Size());
        return creator->written;
    }

    TempFolder dir;
    // Initialized from dir, so it must stay declared after it.
    std::string path = dir / "volume.img";
    std::vector<uint8_t> bytes;
};

TEST_P(BackupStagesTest, SeveralThreadsWriteExactlyWhatOneThreadWrites) {
    // An ASSERT that fails inside MakeVolume only leaves that function; the wrapper is what ends
    // the test then.
    ASSERT_NO_FATAL_FAILURE(MakeVolume((12u << 20) + 3 * 4096));  // the last block is short
    for (uint32_t blockSize : {64u * 1024, 4096u, 2u << 20}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        BackupVolumeStats one{}, many{};
        const std::vector<WrittenBlock> single = Backup(1, blockSize, &one);
        // Blocks holding a non-zero unit, found from the bytes themselves.
        EXPECT_EQ(single.size(), BlocksThatDiffer(bytes, {}, blockSize));
        // Under a password this also needs the encoding to be repeatable: the same plain bytes
        // must give the same stored bytes in each run.
        EXPECT_TRUE(single == BlockByBlock(blockSize)) << "a block is not stored as its bytes make it";
        // Rounded up for the short last block: 12 MiB + 12 KiB is 193 blocks of 64 KiB, 3075 of 4
        // KiB or 7 of 2 MiB.
        EXPECT_EQ(one.storedBlocks + one.zeroBlocks, (bytes.size() + blockSize - 1) / blockSize)
            << "every block is stored or zeros, once";
        for (uint32_t threads : {2u, 5u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const std::vector<WrittenBlock> parallel = Backup(threads, blockSize, &many);
            ASSERT_EQ(parallel.size(), single.size());
            EXPECT_TRUE(parallel == single) << "the blocks written differ from one thread's";
            EXPECT_EQ(many.storedBlocks, one.storedBlocks);
            EXPECT_EQ(many.zeroBlocks, one.zeroBlocks);
            // Cleared so that the next number of threads starts its counts from zero.
            many = {};
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, BackupStagesTest, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<Encoding>& info) { return info.param.name; });

// The file is a hole up to 8 MiB, data of 0xA5 up to 9 MiB, and a hole again up to its end at 16
// MiB.
TEST(RawVolumeTest, HolesOfASparseFileAreFoundAndReadAsZeros) {
    TempFolder dir;
    const std::string path = dir / "sparse.img";
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> data(1 << 20, 0xA5);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 8 << 20), static_cast<ssize_t>(data.size()));
    // Lengthens the file without writing, which makes the hole behind the data.
    ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
    close(fd);
    host::CRawVolume volume;
    ASSERT_EQ(ResultCode(volume.Open(path)), RC_OK);
    // Walked from the start, as a backup walks it.
    EXPECT_TRUE(volume.InHole(0, 1 << 20));
    // Ends exactly where the data begin: the end of the range is not part of it.
    EXPECT_TRUE(volume.InHole(7 << 20, 1 << 20));
    EXPECT_FALSE(volume.InHole((7 << 20) + 4096, 1 << 20)) << "ends inside the data";
    EXPECT_FALSE(volume.InHole(8 << 20, 64 * 1024));
    EXPECT_FALSE(volume.InHole((9 << 20) - 4096, 8192)) << "begins inside the data";
    EXPECT_TRUE(volume.InHole(9 << 20, 7 << 20)) << "the hole up to the end";
    EXPECT_TRUE(volume.InHole(16 << 20, 4096)) << "beyond the end";
    EXPECT_TRUE(volume.InHole(0, 4096)) << "a step back asks again";
    // Filled with 0xFF, so zeros found later were put there by the read.
    std::vector<uint8_t> read(2 << 20, 0xFF);
    ASSERT_EQ(ResultCode(volume.Read(7 << 20, read.data(), 2 << 20)), RC_OK);
    EXPECT_EQ(std::count(read.begin(), read.begin() + (1 << 20), 0), 1 << 20);
    EXPECT_EQ(std::count(read.begin() + (1 << 20), read.end(), 0xA5), 1 << 20);
    uint64_t from = 0, to = 0;
    volume.DataExtent(0, &from, &to);
    EXPECT_EQ(from, 8u << 20);
    EXPECT_EQ(to, 9u << 20);
    // With no data left, the extent begins at the file's size.
    volume.DataExtent(9 << 20, &from, &to);
    EXPECT_EQ(from, 16u << 20) << "a hole up to the end";
}

TEST(RawVolumeTest, AReadIntoSeveralPlacesFillsThemInOrderAndReadsZerosBeyondTheEnd) {
    TempFolder dir;
    const std::string path = dir / "short.img";
    std::vector<uint8_t> data(10000);
    // The pattern repeats only every 256 bytes, so bytes taken from a slightly wrong offset do not
    // match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(WriteWholeFile(path, std::string(data.begin(), data.end())));
    host::CRawVolume volume;
    ASSERT_EQ(ResultCode(volume.Open(path)), RC_OK);
    // Together 8500 bytes, read from offset 3000 up to 11500. The file ends at 10000, so the last
    // 1500 bytes of c lie beyond it.
    std::vector<uint8_t> a(3000, 0xFF), b(2500, 0xFF), c(3000, 0xFF);
    iovec parts[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    std::string problem;
    ASSERT_EQ(ResultCode(volume.ReadInto(3000, parts, 3, &problem)), RC_OK);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), data.begin() + 3000));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 6000));
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + 1500, data.begin() + 8500));
    EXPECT_EQ(std::count(c.begin() + 1500, c.end(), 0), 1500) << "beyond the end";
}

}  // namespace
}  // namespace imgmerge::test
