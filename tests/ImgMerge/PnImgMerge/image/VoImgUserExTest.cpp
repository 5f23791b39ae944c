// The image user's merge queries over a two-version chain of three volumes:
// a plain one and two dynamic ones.
#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

// The specific fields are stored after the fill, so they override it. The differing fill bytes
// make each volume's information unique as a whole, even where disk and start values agree.
std::vector<uint8_t> VolumeInfoWith(uint8_t fill, bool dynamic, uint32_t diskValue, uint64_t startValue) {
    std::vector<uint8_t> info(kVolumeInfoSize, fill);
    info[326] = dynamic ? 0x04 : 0x00;
    StoreLe32(info.data() + 16, diskValue);
    StoreLe64(info.data() + 288, startValue);
    return info;
}
const std::vector<uint8_t> kGuid1(16, 0x61), kGuid2(16, 0x62);

// Builds the chain on disk and opens it through CVoImgUserEx before each test. Version 1 lists one
// volume with a single zone, yet the tests expect three volumes, and two zones in volume 0: the
// merged view keeps what the earlier version holds.
class ImageUserEx : public testing::Test {
protected:
    void SetUp() override {
        ImageChainOptions options;
        options.name = u"ex";
        options.compression = 5;
        // The small limit splits the chain into more files than it has versions;
        // VersionAndFileQueries needs at least three files for its two versions.
        options.fileSizeLimit = 24 * 1024;
        // Identifiers go to volumes 1 and 2 alone, so asking volume 0 for one must fail.
        options.volumeItems = {{1, kItemDynamicVolumeId, kGuid1}, {2, kItemDynamicVolumeId, kGuid2}};
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        std::vector<ImageVolume> v0(3);
        // A block of 16 KiB holds four units of 4 KiB, so unit u lies in block u / 4: units 0 and
        // 1 in block 0, 5 in 1, 9 in 2, 30 and 31 in 7, 60 in 15.
        v0[0].zones = {ZoneWithUnits(ImageZone::Plain(16 * 1024, 4096, 512), {0, 1, 5, 9, 30, 31, 60}, 1),
                       ImageZone::Plain(4096, 4096, 64, 512, 1024)};
        v0[0].volumeInfo = VolumeInfoWith(0x21, false, 0x11, 0x2000);
        v0[1].zones = {ZoneWithUnits(ImageZone::Plain(4096, 4096, 64), {2}, 40)};
        // Same disk and start values as volume 0. A lookup by those two values has to tell the
        // volumes apart by the rest of the information.
        v0[1].volumeInfo = VolumeInfoWith(0x22, true, 0x11, 0x2000);
        v0[2].zones = {ZoneWithUnits(ImageZone::Plain(4096, 4096, 64), {3}, 50)};
        v0[2].volumeInfo = VolumeInfoWith(0x23, true, 0x12, 0x3000);
        ASSERT_EQ(chain->AddVersion(kBackupFull, v0), RC_OK);
        std::vector<ImageVolume> v1(1);
        // Units 2 and 61 fall in blocks 0 and 15, which version 0 already uses, so the merged
        // index still has five blocks.
        v1[0].zones = {ZoneWithUnits(ImageZone::Plain(16 * 1024, 4096, 512), {2, 61}, 70)};
        ASSERT_EQ(chain->AddVersion(kBackupIncremental, v1), RC_OK);

        user.Reset(new CVoImgUserEx());
        // Files are added in chain order, and before Open.
        for (const std::string& file : chain->Files())
            ASSERT_EQ(user->AddImageFile(plat::Utf8ToUtf16(file).c_str()), RC_OK);
        ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    }

    // Members are destroyed in reverse order: the user and the chain go first, while the folder
    // they work in still exists.
    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
    ComPtr<CVoImgUserEx> user;
};

TEST_F(ImageUserEx, VersionAndFileQueries) {
    uint32_t version = 9, first = 0, last = 0;
    ASSERT_EQ(user->GetVersionNo(&version), RC_OK);
    EXPECT_EQ(version, 1u);
    ASSERT_EQ(user->GetImgFileNo(&first, &last), RC_OK);
    EXPECT_EQ(first, chain->FirstFileOfVersion(1));
    EXPECT_EQ(last, chain->LastFileOfVersion(1));

    const uint32_t files = static_cast<uint32_t>(chain->Files().size());
    ASSERT_GE(files, 3u);
    uint32_t count = 0;
    ASSERT_EQ(user->GetFileDataLen(nullptr, &count), RC_OK);
    EXPECT_EQ(count, files) << "a null buffer asks for the count";
    std::vector<uint64_t> lengths(files);
    // One entry too few: the call fails but replaces count with the number needed, so the retry
    // below can pass count on unchanged.
    count = files - 1;
    EXPECT_EQ(ResultCode(user->GetFileDataLen(lengths.data(), &count)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, files);
    ASSERT_EQ(user->GetFileDataLen(lengths.data(), &count), RC_OK);

    std::vector<VoVersionRecord> records(2);
    count = 2;
    ASSERT_EQ(user->GetImgCopyInfo(records.data(), &count), RC_OK);
    EXPECT_EQ(records[1].lastFileNumber, last);
    // A version's stream end is measured over all files laid end to end. For the newest version
    // that is the sum of every file length.
    uint64_t end = 0;
    for (const uint64_t length : lengths) end += length;
    EXPECT_EQ(records[1].streamEnd, end);

    std::vector<VoFilePositionRecord> positions(files);
    count = files;
    ASSERT_EQ(user->GetImgNameInfo(positions.data(), &count), RC_OK);
    EXPECT_EQ(count, files);
    // Each file starts where the lengths before it add up to: file 0 at 0, file 2 at lengths[0] +
    // lengths[1].
    uint64_t start = 0;
    for (uint32_t n = 0; n < files; ++n) {
        EXPECT_EQ(positions[n].fileNumber, n);
        EXPECT_EQ(positions[n].position, start);
        start += lengths[n];
    }

    // The earlier version's view: one version, its own files.
    ASSERT_EQ(user->SelectLastFile(chain->LastFileOfVersion(0)), RC_OK);
    // Selecting an earlier last file changes what the same open object answers. File numbers start
    // at 0, so the count is the last number plus one.
    ASSERT_EQ(user->GetVersionNo(&version), RC_OK);
    EXPECT_EQ(version, 0u);
    ASSERT_EQ(user->GetFileDataLen(nullptr, &count), RC_OK);
    EXPECT_EQ(count, chain->LastFileOfVersion(0) + 1);
}

TEST_F(ImageUserEx, VolumeItemQueries) {
    uint32_t zones = 0;
    ASSERT_EQ(user->GetDataZoneCount(0, &zones), RC_OK);
    EXPECT_EQ(zones, 2u);
    // Volumes are numbered 0 to 2, so 3 is the first index out of range.
    EXPECT_EQ(ResultCode(user->GetDataZoneCount(3, &zones)), RC_INVALID_ARG);
    std::vector<uint8_t> info(kVolumeInfoSize), guid(16);
    ASSERT_EQ(user->GetVoVolumeInfo(2, info.data()), RC_OK);
    EXPECT_EQ(info, VolumeInfoWith(0x23, true, 0x12, 0x3000));
    ASSERT_EQ(user->GetDynamicVolumeGuid(2, guid.data()), RC_OK);
    EXPECT_EQ(guid, kGuid2);
    EXPECT_TRUE(Failed(user->GetDynamicVolumeGuid(0, guid.data()))) << "a plain volume has no identifier";
}

// Reads the index of volume 0 through the user, then block by block through an accessor, and
// expects both routes to give the same checksums and sizes.
TEST_F(ImageUserEx, DataIndexesAreTheAccessorsRecords) {
    uint32_t size = 0;
    ASSERT_EQ(user->GetDataIndex(0, 0, nullptr, &size), RC_OK);
    EXPECT_EQ(size, 5u * sizeof(VoDataIndexRecord)) << "blocks 0, 1, 2, 7 and 15";
    std::vector<VoDataIndexRecord> records(5);
    // The size is in bytes, not records. One byte short is refused, and small is set to the full
    // size.
    uint32_t small = size - 1;
    EXPECT_EQ(ResultCode(user->GetDataIndex(0, 0, records.data(), &small)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size);
    ASSERT_EQ(user->GetDataIndex(0, 0, records.data(), &size), RC_OK);
    const uint32_t blocks[] = {0, 1, 2, 7, 15};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].blockNumber, blocks[i]);

    IVoVolNorAccessor* made = nullptr;
    ASSERT_EQ(user->GetVolAccessor(0, kVolKindNor, &made), RC_OK);
    ComPtr<IVoVolNorAccessor> accessor(made);
    for (uint32_t i = 0; i < 5; ++i) {
        uint32_t crc = 0, length = 0;
        if (i == 0) {
            uint32_t count = 0;
            accessor->GetBlockZones(nullptr, 0, &count);
        }
        ASSERT_EQ(accessor->GetBlockInfo(0, blocks[i], &crc, &length), RC_OK);
        EXPECT_EQ(crc, records[i].dataCrc);
        // GetBlockInfo gives the plain length minus one: a block of 16384 bytes would read as
        // 16383.
        EXPECT_EQ(length + 1, records[i].plainSize);
    }

    // Zone 1 exists but was built without units, so the query succeeds with size 0; zone 2 and
    // volume 3 do not exist and are errors.
    ASSERT_EQ(user->GetDataIndex(0, 1, nullptr, &size), RC_OK);
    EXPECT_EQ(size, 0u) << "a zone without blocks has no index";
    EXPECT_EQ(ResultCode(user->GetDataIndex(0, 2, nullptr, &size)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(user->GetDataIndex(3, 0, nullptr, &size)), RC_INVALID_ARG);
}

TEST_F(ImageUserEx, VolumesAreFoundByWhatIdentifiesThem) {
    // EXPECT, because ASSERT needs a function returning void. If the call fails without writing,
    // the zeros left in guid match neither identifier.
    const auto guidOf = [](IVoVolNorAccessor* accessor) {
        std::vector<uint8_t> guid(16);
        EXPECT_EQ(accessor->GetInfo(kItemDynamicVolumeId, guid.data(), 16, nullptr), RC_OK);
        return guid;
    };
    IVoVolNorAccessor* made = nullptr;
    // Rebuilt with the same arguments as in SetUp, as the lookup compares the volume information
    // too.
    const auto info1 = VolumeInfoWith(0x22, true, 0x11, 0x2000);
    const auto info2 = VolumeInfoWith(0x23, true, 0x12, 0x3000);
    ASSERT_EQ(user->GetVolAccessor(kGuid2.data(), info2.data(), &made), RC_OK);
    ComPtr<IVoVolNorAccessor> second(made);
    EXPECT_EQ(guidOf(second.Get()), kGuid2);
    EXPECT_EQ(ResultCode(user->GetVolAccessor(kGuid1.data(), info2.data(), &made)), RC_NOT_FOUND)
        << "the identifier of one volume with the information of another";
    ASSERT_EQ(user->GetVolAccessor(kGuid1.data(), info1.data(), &made), RC_OK);
    ComPtr<IVoVolNorAccessor> first(made);
    EXPECT_EQ(guidOf(first.Get()), kGuid1);

    // By disk and start values only volumes that are not dynamic qualify.
    const auto info0 = VolumeInfoWith(0x21, false, 0x11, 0x2000);
    ASSERT_EQ(user->GetVolAccessor(0x11, 0x2000, info0.data(), &made), RC_OK);
    ComPtr<IVoVolNorAccessor> plain(made);
    std::vector<uint8_t> info(kVolumeInfoSize);
    ASSERT_EQ(plain->GetInfo(kItemVolumeInfo, info.data(), kVolumeInfoSize, nullptr), RC_OK);
    EXPECT_EQ(info, info0);
    // Disk and start match volume 0 here, but info1 belongs to dynamic volume 1, so nothing
    // qualifies. The next line has the right information and a start value one too high.
    EXPECT_EQ(ResultCode(user->GetVolAccessor(0x11, 0x2000, info1.data(), &made)), RC_NOT_FOUND);
    EXPECT_EQ(ResultCode(user->GetVolAccessor(0x11, 0x2001, info0.data(), &made)), RC_NOT_FOUND);
}

}  // namespace
}  // namespace imgmerge::test
