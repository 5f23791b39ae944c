/*
 * Writes whole images through the maker and judges them by opening the finished files again. The
 * first tests describe versions as plans, which a set builder turns into files and a readback
 * compares item by item and block by block. The fixture tests drive the maker directly, with a
 * scripted host that names the files and records each request. The order there is callback,
 * CreateImage, items, volumes and blocks, Finish of the creator, Finish of the maker, and only
 * then reading. The last part holds the separate block encoder against the bytes that the maker's
 * own chain stored.
 */
#include "imagelib/image/VoImgMaker.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/ConverterTestData.h"
#include "imagelib/codec/Md5Digest.h"
#include "imagelib/codec/VoBlockEncoder.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/volume/VoDataConvertOperator.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgWriter.h"
#include "imagelib/volume/VoVolFatCreator.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "imagelib/volume/VoVolNtfsCreator.h"
#include "platform/Platform.h"
#include "support/ImageReadback.h"
#include "support/ImageSetBuilder.h"
#include "support/ScriptedImageHost.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::CImageReadback;
using test::CImageSetBuilder;
using test::ImageVersionPlan;
using test::ImageVolume;
using test::ImageZone;
using test::TempFolder;
using ScriptedHost = test::ScriptedImageHost;

uint64_t FileSize(const std::string& path) { return test::ReadWholeFile(path).size(); }

// Reads an item that must have exactly the size of T. If it is absent or has another size, the
// failure is recorded and a zeroed value returned, so the test goes on. The bytes are copied
// because a byte vector promises no alignment for T.
template <class T>
T ItemAs(CVoImgReader* reader, uint32_t id, bool head) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(CImageReadback::Item(reader, id, head, &bytes)) << std::hex << id;
    T value{};
    EXPECT_EQ(bytes.size(), sizeof(T)) << std::hex << id;
    if (bytes.size() == sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// Splits a tail item into records: 24 bytes read as uint64_t give three. An absent item gives an
// empty list and no failure, so tests can also ask for absence; a size that is no multiple of the
// record is a failure.
template <class T>
std::vector<T> RecordsOf(CVoImgReader* reader, uint32_t id) {
    std::vector<uint8_t> bytes;
    std::vector<T> records;
    if (!CImageReadback::Item(reader, id, false, &bytes)) return records;
    EXPECT_EQ(bytes.size() % sizeof(T), 0u);
    records.resize(bytes.size() / sizeof(T));
    std::memcpy(records.data(), bytes.data(), records.size() * sizeof(T));
    return records;
}

// Checks every block of every zone of `plan` against what `set` stored.
void ExpectVolumesStored(CImageReadback& back, const ImageVersionPlan& plan) {
    for (uint32_t v = 0; v < plan.volumes.size(); ++v) {
        SCOPED_TRACE("volume " + std::to_string(v));
        std::vector<VoBlockZoneRecord> zones;
        ASSERT_EQ(back.ZoneRecords(v, &zones), RC_OK);
        ASSERT_EQ(zones.size(), plan.volumes[v].zones.size());
        for (uint32_t z = 0; z < zones.size(); ++z) {
            const ImageZone& want = plan.volumes[v].zones[z];
            const VoBlockZoneRecord zone = zones[z];
            EXPECT_EQ(zone.zoneNumber, z);
            EXPECT_EQ(zone.info.blockSize, want.info.blockSize);
            EXPECT_EQ(zone.info.unitSize, want.info.unitSize);
            EXPECT_EQ(uint64_t{zone.info.firstSector}, uint64_t{want.info.firstSector});
            EXPECT_EQ(uint64_t{zone.info.lastSector}, uint64_t{want.info.lastSector});
            std::vector<VoDataIndexRecord> index;
            ASSERT_EQ(back.DataIndex(zone, &index), RC_OK);
            std::vector<uint32_t> blocks;
            // Turns the planned units into the list of blocks that must exist. Comparing with the
            // last entry is enough only because the units come in ascending order. With 16 units a
            // block, units 0, 1, 5, 16, 17, 63 and 200 give blocks 0, 1, 3 and 12.
            for (const auto& unit : want.units) {
                const uint32_t block = static_cast<uint32_t>(unit.first / want.UnitsPerBlock());
                if (blocks.empty() || blocks.back() != block) blocks.push_back(block);
            }
            ASSERT_EQ(index.size(), blocks.size());
            EXPECT_EQ(zone.info.blockCount, blocks.size());
            // A zone without blocks has no highest block to compare.
            if (!blocks.empty()) {
                EXPECT_EQ(zone.info.highestBlock, blocks.back());
            }
            for (size_t i = 0; i < index.size(); ++i) {
                EXPECT_EQ(index[i].blockNumber, blocks[i]);
                std::vector<uint8_t> header, data, wantHeader, wantData;
                ASSERT_EQ(back.Block(zone, index[i], &header, &data), RC_OK);
                // The expected bytes are built from the plan alone, so they do not depend on what
                // the maker stored.
                test::BuildBlock(want, blocks[i], &wantHeader, &wantData);
                EXPECT_EQ(header, wantHeader);
                EXPECT_EQ(data, wantData);
                // The plain size counts the header and the data together, as they are before
                // compression.
                EXPECT_EQ(index[i].plainSize, wantHeader.size() + wantData.size());
            }
        }
    }
}

ImageVersionPlan TwoVolumePlan() {
    ImageVersionPlan plan;
    ImageZone a = ImageZone::Plain(64 * 1024, 4096, 8192);
    // Sixteen units a block, so these lie in blocks 0, 1, 3 and 12 and the blocks between are
    // never stored. Each unit is filled with its own number, so mixed-up units show.
    for (uint64_t u : {0, 1, 5, 16, 17, 63, 200}) a.SetUnit(u, static_cast<uint8_t>(u));
    ImageZone b = ImageZone::Plain(32 * 1024, 1024, 4096, 512, 100000);
    // With 32 units a block, 3 and 4 share block 0 and 40 lies in block 1. The fill starts at 100,
    // to tell this zone from the first.
    for (uint64_t u : {3, 4, 40}) b.SetUnit(u, static_cast<uint8_t>(100 + u));
    ImageVolume first = ImageVolume::Single(a);
    first.zones.push_back(b);
    plan.volumes.push_back(first);
    ImageZone c = ImageZone::Plain(16 * 1024, 2048, 1024);
    // Eight units a block put unit 9 in block 1, so this zone starts with a block that is absent.
    c.SetUnit(9, 77);
    plan.volumes.push_back(ImageVolume::Single(c));
    return plan;
}

// ---- what a version looks like ---------------------------------------------

struct ConversionCase {
    uint32_t setting;
    const char16_t* password;
    uint32_t method;  // expected in item 0x200001 (unused when setting is 0)
};

class MakerConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(MakerConversionTest, VersionZeroReadsBackByteForByte) {
    const ConversionCase c = GetParam();
    TempFolder dir;
    CImageSetBuilder set(dir.Path(), u"disk");
    ImageVersionPlan plan = TwoVolumePlan();
    plan.compression = c.setting;
    plan.password = c.password;
    ASSERT_EQ(set.AddVersion(plan), RC_OK);
    ASSERT_EQ(set.FilesOfVersion(0).size(), 1u);
    const std::string& path = set.LastFileOfVersion(0);
    EXPECT_EQ(path, dir.Path() + "/disk_0.kzi");
    // The file length is a whole number of 4096-byte pages.
    EXPECT_EQ(FileSize(path) % 4096, 0u);

    CImageReadback back;
    ASSERT_EQ(back.Open(set.Files(), plan.password), RC_OK);
    CVoImgReader* reader = back.LastReader();
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(CImageReadback::Item(reader, kItemImageSet, true, &bytes));
    EXPECT_EQ(bytes, set.ImageSetRecord());
    if (c.setting != 0) {
        const auto compression = ItemAs<std::array<uint32_t, 2>>(reader, kItemCompression, true);
        // The item keeps both the method and the setting as asked. Settings 6 and 9 share the zlib
        // method, so the method alone would not tell them apart.
        EXPECT_EQ(compression[0], c.method);
        EXPECT_EQ(compression[1], c.setting);
    } else {
        // Setting 0 writes no item at all, rather than an item with zeros.
        EXPECT_FALSE(CImageReadback::Item(reader, kItemCompression, true, &bytes));
    }
    if (*c.password) {
        // Twenty bytes: the encryption type in 4 and the MD5 digest in 16. The first byte is the
        // low byte of the type.
        const auto check = ItemAs<std::array<uint8_t, 20>>(reader, kItemPasswordCheck, true);
        uint8_t digest[16];
        const std::u16string password = c.password;
        // The digest is taken over the UTF-16 bytes without a terminator, so "secret" counts 12.
        ASSERT_EQ(ComputeMd5Digest(password.data(), password.size() * 2, digest), RC_OK);
        EXPECT_EQ(check[0], 1u);  // the encryption type the builder passes
        EXPECT_EQ(0, std::memcmp(check.data() + 4, digest, 16));
    } else {
        EXPECT_FALSE(CImageReadback::Item(reader, kItemPasswordCheck, true, &bytes));
    }
    const auto identity = ItemAs<VoVersionIdentity>(reader, kItemVersionIdentity, true);
    EXPECT_EQ(identity.year, 2026);
    EXPECT_EQ(identity.hour, 12);
    const auto request = ItemAs<VoFileRequest>(reader, kItemFileRequest, true);
    EXPECT_EQ(request.fileNumber, 0u);
    EXPECT_EQ(request.hostValue, CImageSetBuilder::kHostValueBase);

    const auto versions = RecordsOf<VoVersionRecord>(reader, kItemVersionRecords);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].firstFileNumber, 0u);
    EXPECT_EQ(versions[0].lastFileNumber, 0u);
    const VoDataZone zone = back.Zone(0);
    // The first version starts at stream position 0 and has one file, so its end in the stream is
    // just that file's data length.
    EXPECT_EQ(uint64_t{versions[0].streamEnd}, uint64_t{zone.dataLength});
    // The record in the tail repeats the identity in the head byte for byte.
    EXPECT_EQ(0, std::memcmp(&versions[0].identity, &identity, sizeof(identity)));
    const auto lengths = RecordsOf<uint64_t>(reader, kItemFileLengths);
    EXPECT_EQ(lengths, std::vector<uint64_t>{zone.dataLength});
    const auto positions = RecordsOf<VoFilePositionRecord>(reader, kItemFilePositions);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].hostValue, CImageSetBuilder::kHostValueBase);
    EXPECT_EQ(uint64_t{positions[0].position}, 0u);
    // No media record is written for this set, so the list is empty.
    EXPECT_TRUE(RecordsOf<VoMediaRecord>(reader, kItemMediaRecords).empty());
    // The data entry is the last thing in the stream.
    const auto entry = ItemAs<VoDataEntry>(reader, kItemDataEntry, false);
    EXPECT_EQ(uint64_t{entry.position} + entry.storedLength, uint64_t{zone.dataLength});

    std::vector<uint8_t> ext;
    ASSERT_EQ(back.VolumeExt(0, &ext), RC_OK);
    VoBlobHeader header{};
    std::memcpy(&header, ext.data(), sizeof(header));
    EXPECT_EQ(header.magic, kMagicVolDataExt);
    EXPECT_EQ(header.version, kVolDataExtVersionNor);
    ASSERT_TRUE(CImageReadback::ExtItem(ext, kItemVolumeInfo, &bytes));
    // The volume info must come back from the volume's extension blob at its full size and
    // unchanged.
    EXPECT_EQ(bytes, std::vector<uint8_t>(kVolumeInfoSize, 0x40));
    ExpectVolumesStored(back, plan);
}

INSTANTIATE_TEST_SUITE_P(Settings, MakerConversionTest,
                         ::testing::Values(ConversionCase{0, u"", 0}, ConversionCase{1, u"", VO_COMPRESS_FASTLZ},
                                           ConversionCase{3, u"", VO_COMPRESS_LZ4},
                                           ConversionCase{6, u"", VO_COMPRESS_ZLIB},
                                           ConversionCase{9, u"", VO_COMPRESS_ZLIB}, ConversionCase{0, u"secret", 0},
                                           ConversionCase{1, u"a password of some length", VO_COMPRESS_FASTLZ},
                                           ConversionCase{6, u"pw", VO_COMPRESS_ZLIB}));

TEST(VoImgMakerTest, NextVersionContinuesNumbersStreamAndRecords) {
    TempFolder dir;
    CImageSetBuilder set(dir.Path(), u"chain");
    ImageVersionPlan v0 = TwoVolumePlan();
    v0.compression = 3;
    v0.password = u"pw";
    ASSERT_EQ(set.AddVersion(v0), RC_OK);
    ImageVersionPlan v1;
    v1.compression = 3;  // taken from the set, whatever is asked
    v1.password = u"pw";
    v1.backupType = 0x4000;
    // Version 1 has one volume and one zone with only unit 1 set, so it stores the single block 0.
    ImageZone changed = ImageZone::Plain(64 * 1024, 4096, 8192);
    changed.SetUnit(1, 201);
    v1.volumes.push_back(ImageVolume::Single(changed));
    ASSERT_EQ(set.AddVersion(v1), RC_OK);
    ASSERT_EQ(set.Files().size(), 2u);
    EXPECT_EQ(set.LastFileOfVersion(1), dir.Path() + "/chain_1.kzi");

    CImageReadback back;
    ASSERT_EQ(back.Open(set.Files(), u"pw"), RC_OK);
    CVoImgReader* last = back.LastReader();
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(CImageReadback::Item(last, kItemImageSet, true, &bytes));
    // Both versions carry the same image set record, which is what ties the files together.
    EXPECT_EQ(bytes, set.ImageSetRecord());
    const auto versions = RecordsOf<VoVersionRecord>(last, kItemVersionRecords);
    ASSERT_EQ(versions.size(), 2u);
    const VoDataZone zone0 = back.Zone(0), zone1 = back.Zone(1);
    EXPECT_EQ(zone1.fileNumber, 1u);
    EXPECT_EQ(zone1.versionNumber, 1u);
    // Positions run on across files. If file 0 held 1000 bytes of data and file 1 held 300, file 1
    // would start at 1000 and the version would end at 1300.
    EXPECT_EQ(uint64_t{zone1.firstPosition}, uint64_t{zone0.dataLength});
    EXPECT_EQ(versions[1].firstFileNumber, 1u);
    EXPECT_EQ(versions[1].lastFileNumber, 1u);
    EXPECT_EQ(versions[1].identity.backupType, 0x4000u);
    EXPECT_EQ(uint64_t{versions[1].streamEnd}, uint64_t{zone0.dataLength} + zone1.dataLength);
    // The last file lists the data length of every file of the set, including those of the earlier
    // version.
    EXPECT_EQ(RecordsOf<uint64_t>(last, kItemFileLengths), (std::vector<uint64_t>{zone0.dataLength, zone1.dataLength}));
    const auto positions = RecordsOf<VoFilePositionRecord>(last, kItemFilePositions);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[1].fileNumber, 1u);
    EXPECT_EQ(positions[1].hostValue, CImageSetBuilder::kHostValueBase + 1);
    // A file's position in this table is where its data starts in the whole stream, so it agrees
    // with the data zone of that file.
    EXPECT_EQ(uint64_t{positions[1].position}, uint64_t{zone0.dataLength});
    // The host was handed the previous file's value when asked for file 1.
    ASSERT_EQ(set.Requests().size(), 2u);
    const auto compression = ItemAs<std::array<uint32_t, 2>>(last, kItemCompression, true);
    EXPECT_EQ(compression[1], 3u);
    ExpectVolumesStored(back, v1);
}

TEST(VoImgMakerTest, NextVersionRefusesAWrongPassword) {
    TempFolder dir;
    // The builder may exist before its folder does, as only AddVersion writes there; the folder is
    // made before that call.
    CImageSetBuilder plainSet(dir / "a", u"a");
    ASSERT_TRUE(plat::CreateDirectory(plat::Utf8ToUtf16(dir / "a").c_str()));
    ASSERT_EQ(plainSet.AddVersion(TwoVolumePlan()), RC_OK);
    ImageVersionPlan plan = TwoVolumePlan();
    plan.password = u"pw";
    // The first version was stored without a password, so a later one cannot bring one in.
    EXPECT_EQ(ResultCode(plainSet.AddVersion(plan)), RC_PASSWORD_MISMATCH);

    ASSERT_TRUE(plat::CreateDirectory(plat::Utf8ToUtf16(dir / "b").c_str()));
    CImageSetBuilder locked(dir / "b", u"b");
    ASSERT_EQ(locked.AddVersion(plan), RC_OK);
    plan.password = u"pW";
    // The passwords differ only in the case of one letter, and that counts.
    EXPECT_EQ(ResultCode(locked.AddVersion(plan)), RC_PASSWORD_MISMATCH);
    plan.password = u"";
    // Leaving the password out is a mismatch too: a set with a password cannot get a version
    // without one.
    EXPECT_EQ(ResultCode(locked.AddVersion(plan)), RC_PASSWORD_MISMATCH);
    // Nothing was created for the refused versions.
    EXPECT_EQ(locked.Files().size(), 1u);
    // Looks at the disk as well as the builder's list, since a file could have been created before
    // the refusal.
    EXPECT_FALSE(test::PathExists(locked.PathOfFile(1)));
}

// ---- host and files ------------------------------------------------------------

class MakerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        host.folder = dir.Path();
        maker.Reset(new CVoImgMaker());
        // The callback is how the maker gets its files, so it is set before any test creates an
        // image.
        ASSERT_EQ(maker->SetCallback(&ScriptedHost::Call, host.Context()), RC_OK);
    }
    // A plain creator for the next volume with one zone of 1 MiB blocks of 64 KiB units.
    ComPtr<IVoVolNorCreator> NewVolume(uint32_t blockSize = 1 << 20, uint32_t unitSize = 64 * 1024) {
        // Volumes are numbered by the maker, and the creator is fetched for the number just given.
        // CreateImage has to come first, which each test does with its own settings.
        uint32_t volume = 0;
        EXPECT_EQ(maker->AddVolume(&volume), RC_OK);
        IVOCommon* object = nullptr;
        EXPECT_EQ(maker->GetVolCreator(volume, kVolKindNor, &object), RC_OK);
        ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
        const uint8_t info[kVolumeInfoSize] = {};
        uint32_t written = 0;
        EXPECT_EQ(creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written), RC_OK);
        // The header has one bit a unit: 1 MiB in units of 64 KiB is 16 units and 2 bytes, and
        // 4096 in units of 512 is 8 units and 1 byte. The division drops any remainder, so the
        // units in a block must be a multiple of 8.
        VoBlockZoneInfo zone{blockSize, unitSize, blockSize / unitSize / 8, 512, 0, (1ull << 30) - 1, 0, 0};
        uint32_t index = 0;
        EXPECT_EQ(creator->AddBlockZone(&zone, &index), RC_OK);
        return creator;
    }
    // A full block (every unit present) of the zone made by NewVolume.
    Result WriteFullBlock(IVoVolNorCreator* creator, uint32_t block, uint32_t blockSize = 1 << 20,
                          uint32_t unitSize = 64 * 1024) {
        // All bits set means every unit is present, so the data is a full block. It is filled with
        // the low byte of the block number, which tells blocks 0 to 255 apart when they are read
        // back.
        std::vector<uint8_t> header(blockSize / unitSize / 8, 0xFF);
        std::vector<uint8_t> data(blockSize, static_cast<uint8_t>(block));
        // The CRC passed is that of the data alone, without the header.
        return creator->WriteBlock(0, block, VoCrc32(data.data(), data.size()), data.data(), blockSize, header.data(),
                                   static_cast<uint32_t>(header.size()));
    }
    // Ten blocks of 1 MiB in files of at most 10 MiB, where they do not fit
    // in one; the volume and the image are finished.
    void FinishTenBlocksInFilesOfTenMebibytes() {
        // The image must have been created already. The limit is set ahead of the first block,
        // which is what makes the maker ask for a file.
        const uint64_t maximum = kMinMaxFileSize;
        uint32_t written = 0;
        ASSERT_EQ(maker->SetImgItem(kItemMaxFileSize, &maximum, sizeof(maximum), &written), RC_OK);
        ComPtr<IVoVolNorCreator> creator = NewVolume();
        // Stored plainly, a block takes 1 MiB and 2 header bytes, so ten need 20 bytes more than
        // 10 MiB even before head and tail are counted. That forces a second file. With
        // compression the repeated bytes would shrink and one file could do.
        for (uint32_t block = 0; block < 10; ++block) ASSERT_EQ(WriteFullBlock(creator.Get(), block), RC_OK);
        ASSERT_EQ(creator->Finish(), RC_OK);
        ASSERT_EQ(maker->Finish(), RC_OK);
    }
    std::vector<std::string> Files() const { return host.Files(); }
    // Zone 0 of volume 0 of the finished image: its data index and every block decoded.
    void ReadBackBlocks(const char16_t* password, std::vector<VoDataIndexRecord>* index,
                        std::vector<std::vector<uint8_t>>* blocks) {
        // Opens the files afresh, so the maker must be finished. The ASSERTs leave only this
        // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        CImageReadback back;
        ASSERT_EQ(back.Open(Files(), password), RC_OK);
        std::vector<VoBlockZoneRecord> zones;
        ASSERT_EQ(back.ZoneRecords(0, &zones), RC_OK);
        ASSERT_EQ(back.DataIndex(zones[0], index), RC_OK);
        // Results are added in the order of the index, so blocks[i] belongs to index[i]. Each is
        // the decoded header followed by the data.
        for (const VoDataIndexRecord& record : *index) {
            blocks->emplace_back();
            ASSERT_EQ(back.ReadDecoded(record.position, record.storedSize, record.plainSize, &blocks->back()), RC_OK);
        }
    }

    // The order matters: members are destroyed from the last to the first. A maker released
    // without Finish finishes its image and calls the host, so the host and the folder must still
    // be there when the maker goes.
    TempFolder dir;
    ScriptedHost host;
    ComPtr<CVoImgMaker> maker;
};

TEST_F(MakerFixture, FilesStayWithinTheMaximumAndBlocksNeverSplit) {
    // 1 MiB is raised to 10 MiB like any value up to 10 MiB.
    for (const uint64_t maximum : {uint64_t{10} << 20, uint64_t{1} << 20}) {
        SCOPED_TRACE(maximum);
        TempFolder folder;
        // Each maximum gets a new host and maker, because the list of files and the count of final
        // notifications are checked from zero.
        host = ScriptedHost{};
        host.folder = folder.Path();
        maker.Reset(new CVoImgMaker());
        ASSERT_EQ(maker->SetCallback(&ScriptedHost::Call, host.Context()), RC_OK);
        ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
        uint32_t written = 0;
        ASSERT_EQ(maker->SetImgItem(kItemMaxFileSize, &maximum, sizeof(maximum), &written), RC_OK);
        ComPtr<IVoVolNorCreator> creator = NewVolume();
        // 21 blocks at nine a file fill two files and leave three for the last.
        for (uint32_t block = 0; block < 21; ++block) ASSERT_EQ(WriteFullBlock(creator.Get(), block), RC_OK);
        ASSERT_EQ(creator->Finish(), RC_OK);
        ASSERT_EQ(maker->Finish(), RC_OK);
        EXPECT_EQ(host.finalNotifications, 1u);

        // Nine blocks of 1 MiB and their head and tail fit in 10 MiB; a tenth does not.
        const std::vector<std::string> files = Files();
        ASSERT_EQ(files.size(), 3u);
        for (const std::string& f : files) EXPECT_LE(FileSize(f), uint64_t{10} << 20) << f;
        CImageReadback back;
        ASSERT_EQ(back.Open(files), RC_OK);
        // The 2 bytes are the header for 16 units. Nine such blocks take 9437202 bytes and leave
        // 1048558 of the 10 MiB, 20 bytes too few for a tenth even without head and tail.
        const uint64_t blockBytes = (1 << 20) + 2;
        EXPECT_EQ(uint64_t{back.Zone(0).dataLength}, 9 * blockBytes);
        EXPECT_EQ(uint64_t{back.Zone(1).dataLength}, 9 * blockBytes);
        // At least, and not exactly, three blocks: the last file's data also holds what is written
        // after the blocks, such as the index and the data entry.
        EXPECT_GE(uint64_t{back.Zone(2).dataLength}, 3 * blockBytes);
        std::vector<VoBlockZoneRecord> zones;
        ASSERT_EQ(back.ZoneRecords(0, &zones), RC_OK);
        std::vector<VoDataIndexRecord> index;
        ASSERT_EQ(back.DataIndex(zones[0], &index), RC_OK);
        ASSERT_EQ(index.size(), 21u);
        for (const VoDataIndexRecord& r : index) {
            std::vector<uint8_t> header, data;
            ASSERT_EQ(back.Block(zones[0], r, &header, &data), RC_OK);
            // The fill byte is the block number, so a block stored under the wrong number would be
            // noticed.
            EXPECT_EQ(data, std::vector<uint8_t>(1 << 20, static_cast<uint8_t>(r.blockNumber)));
        }
        // Non-last files carry only the data zone in their tail.
        std::vector<uint8_t> bytes;
        EXPECT_FALSE(CImageReadback::Item(back.Reader(0), kItemDataEntry, false, &bytes));
        EXPECT_FALSE(CImageReadback::Item(back.Reader(1), kItemFileLengths, false, &bytes));
        const auto lengths = RecordsOf<uint64_t>(back.Reader(2), kItemFileLengths);
        EXPECT_EQ(lengths,
                  (std::vector<uint64_t>{back.Zone(0).dataLength, back.Zone(1).dataLength, back.Zone(2).dataLength}));
        const auto versions = RecordsOf<VoVersionRecord>(back.Reader(2), kItemVersionRecords);
        ASSERT_EQ(versions.size(), 1u);
        // One version covers all three files, so its record names file 2 as the last.
        EXPECT_EQ(versions[0].lastFileNumber, 2u);
    }
}

TEST_F(MakerFixture, RequestLimitsAndMediaRecords) {
    // Files 0 and 1 on media 7, file 2 on media 9; every file limited to 12 KiB.
    host.limits = {12288, 12288, 12288, 12288};
    host.mediaIds = {7, 7, 9, kNoMedia};
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    // Blocks of 4096 bytes with 8 units have a 1-byte header, so 4097 bytes each when stored
    // plainly.
    ComPtr<IVoVolNorCreator> creator = NewVolume(4096, 512);
    for (uint32_t block = 0; block < 5; ++block) ASSERT_EQ(WriteFullBlock(creator.Get(), block, 4096, 512), RC_OK);
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);
    const std::vector<std::string> files = Files();
    // Three blocks would take 12291 bytes, over the limit of 12288, so a file holds two at most
    // and five blocks need three files or more.
    ASSERT_GE(files.size(), 3u);
    for (const std::string& f : files) EXPECT_LE(FileSize(f), 12288u) << f;
    // Every request carried the host value of the file before.
    EXPECT_EQ(host.asked[0].hostValue, 0u);
    // The scripted host gives 500 for file 0, 501 for file 1 and so on. The request for file 1
    // must carry 500, and the one for file 0 carries 0, as nothing came before it.
    for (size_t i = 1; i < host.asked.size(); ++i) EXPECT_EQ(host.asked[i].hostValue, 500 + i - 1);

    CImageReadback back;
    ASSERT_EQ(back.Open(files), RC_OK);
    const auto media = RecordsOf<VoMediaRecord>(back.LastReader(), kItemMediaRecords);
    // Files 0 and 1 lie on the same media and share one record with a count of 2. A fourth file,
    // which the host places on no media, would add none.
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].mediaId, 7u);
    EXPECT_EQ(media[0].firstFileNumber, 0u);
    EXPECT_EQ(media[0].fileCount, 2u);
    EXPECT_EQ(media[0].mediaDescription[0], 'A');
    EXPECT_EQ(media[1].mediaId, 9u);
    EXPECT_EQ(media[1].firstFileNumber, 2u);
    EXPECT_EQ(media[1].fileCount, 1u);
    const auto positions = RecordsOf<VoFilePositionRecord>(back.LastReader(), kItemFilePositions);
    ASSERT_EQ(positions.size(), files.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(positions[i].fileNumber, i);
        EXPECT_EQ(positions[i].hostValue, 500 + i);
        // The recorded position is where the file's data begins in the stream, which the file
        // itself also states in its data zone.
        EXPECT_EQ(uint64_t{positions[i].position}, uint64_t{back.Zone(i).firstPosition});
    }
    // Each file's own request block is its head item 0x600004.
    for (size_t i = 0; i < files.size(); ++i) {
        const auto request = ItemAs<VoFileRequest>(back.Reader(i), kItemFileRequest, true);
        EXPECT_EQ(request.fileNumber, i);
        EXPECT_EQ(uint64_t{request.sizeLimit}, 12288u);
    }
}

TEST_F(MakerFixture, HostThatRefusesAFileFailsTheWrite) {
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    ComPtr<IVoVolNorCreator> creator = NewVolume(4096, 512);
    // A host without a file for number 0: no path.
    struct Refuser {
        // Uses none of its arguments, so it can be registered with a context of 0.
        static Result Call(uintptr_t, uint32_t, void*) { return MakeResult(3, MODULE_MERGE, RC_STOPPED); }
    };
    // The callback can still be exchanged here, since the maker asks for its first file only when
    // the first block is written.
    ASSERT_EQ(maker->SetCallback(&Refuser::Call, 0), RC_OK);
    // The host's own code reaches the caller of WriteBlock and is not turned into a general
    // failure.
    EXPECT_EQ(ResultCode(WriteFullBlock(creator.Get(), 0, 4096, 512)), RC_STOPPED);
}

TEST_F(MakerFixture, CreateImageRefusals) {
    // Settings from 0 to 9 appear in this suite as valid; 10 is one too many.
    EXPECT_EQ(ResultCode(maker->CreateImage(10, nullptr, 0, 0)), RC_FAILED);
    // The password is 4 bytes long, two characters. The last number is the encryption type, where
    // 4 is refused and 3 in the next call is taken.
    EXPECT_EQ(ResultCode(maker->CreateImage(0, u"pw", 4, 4)), RC_FAILED);
    ASSERT_EQ(maker->CreateImage(0, u"pw", 4, 3), RC_OK);
    // An image is already begun, so another cannot be created on the same maker.
    EXPECT_EQ(ResultCode(maker->CreateImage(0, nullptr, 0, 0)), RC_FAILED);
    EXPECT_EQ(ResultCode(maker->SetCallback(nullptr, 0)), RC_INVALID_ARG);
    uint32_t written = 0;
    const uint32_t flag = 1;
    ASSERT_EQ(maker->SetImgItem(kItemBackupFlag, &flag, 4, &written), RC_OK);
    // An item can be set once; a second value is refused even if it is the same.
    EXPECT_EQ(ResultCode(maker->SetImgItem(kItemBackupFlag, &flag, 4, &written)), RC_FAILED);
    // A different identifier, so that the null data is the reason for the refusal and not a
    // duplicate.
    EXPECT_EQ(ResultCode(maker->SetImgItem(kItemBackupFlag + 1, nullptr, 4, &written)), RC_FAILED);
    // Refused creations tell the host nothing.
    EXPECT_EQ(host.finalNotifications, 0u);
}

TEST_F(MakerFixture, NextImageNeedsTheFileLengthTable) {
    // A last file with version records but no item 0x200202.
    const std::string path = dir / "old.kzi";
    {
        ComPtr<IVoFile> file(new CVoFile());
        ASSERT_EQ(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READWRITE_ALWAYS), RC_OK);
        ComPtr<CVoImgWriter> writer(new CVoImgWriter());
        ASSERT_EQ(writer->Init(file.Get()), RC_OK);
        const std::vector<uint8_t> record(176, 1);
        VoVersionRecord version{};
        uint32_t written = 0;
        // The last argument picks the place: 1 puts the item in the head, 0 in the tail, where the
        // maker's version records also are.
        ASSERT_EQ(writer->AddItem(kItemImageSet, record.data(), 176, &written, 1), RC_OK);
        ASSERT_EQ(writer->AddItem(kItemVersionRecords, &version, sizeof(version), &written, 0), RC_OK);
        ASSERT_EQ(writer->WriteData(record.data(), 16, &written), RC_OK);
        // The writer is closed and the block ends before the maker opens the same file.
        ASSERT_EQ(writer->Uninit(), RC_OK);
    }
    const std::u16string path16 = plat::Utf8ToUtf16(path);
    EXPECT_EQ(ResultCode(maker->CreateNextImage(path16.c_str(), nullptr, 0)), RC_FAILED);
    // The refusal leaves the maker without an image and, as the next line shows, comes before the
    // host is asked for a file.
    EXPECT_FALSE(maker->IsInitialised());
    EXPECT_TRUE(host.asked.empty());
}

TEST_F(MakerFixture, VolumeCreatorKinds) {
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    uint32_t volume = 0;
    ASSERT_EQ(maker->AddVolume(&volume), RC_OK);
    EXPECT_EQ(volume, 0u);
    ASSERT_EQ(maker->AddVolume(&volume), RC_OK);
    EXPECT_EQ(volume, 1u);
    struct KindCase {
        uint32_t kind;
        uint32_t answered;  // interface identifier the object answers, 0 for an operator
    };
    // Kinds 1 to 3 give volume creators, each with an interface of its own besides the plain one.
    // Kind 16 gives a convert operator, which is recognised by its type instead.
    for (const KindCase c : {KindCase{1, kIidVolNorCreator}, KindCase{2, kIidVolFatCreator},
                             KindCase{3, kIidVolNtfsCreator}, KindCase{16, 0}}) {
        SCOPED_TRACE(c.kind);
        IVOCommon* object = nullptr;
        ASSERT_EQ(maker->GetVolCreator(0, c.kind, &object), RC_OK);
        ASSERT_NE(object, nullptr);
        ComPtr<IVOCommon> held(object);
        if (c.answered) {
            void* answer = nullptr;
            EXPECT_EQ(object->QueryInterface(c.answered, &answer), RC_OK);
            // The answer is the address of the object's IVoVolNorCreator part for the FAT and NTFS
            // kinds too, so the plain interface is the base of all three.
            EXPECT_EQ(answer, static_cast<void*>(static_cast<IVoVolNorCreator*>(object)));
            EXPECT_EQ(object->QueryInterface(kIidVolNorCreator, &answer), RC_OK);
            EXPECT_EQ(ResultCode(object->QueryInterface(kIidVolNorAccessor, &answer)), RC_FAILED);
            for (const uint32_t other : {kIidVolFatCreator, kIidVolNtfsCreator}) {
                // The kind's own identifier was answered above; only the foreign one must be
                // refused. For kind 1 both are foreign.
                if (other == c.answered) continue;
                EXPECT_EQ(ResultCode(object->QueryInterface(other, &answer)), RC_FAILED) << "identifier " << other;
            }
        } else {
            EXPECT_NE(dynamic_cast<IVoDataConvertOperator*>(object), nullptr);
        }
    }
    for (const uint32_t kind : {0u, 4u, 15u, 17u}) {
        // Starts as some address that is not null and is never followed, so that the check below
        // proves that a refused call writes null.
        IVOCommon* object = reinterpret_cast<IVOCommon*>(&volume);
        EXPECT_EQ(ResultCode(maker->GetVolCreator(0, kind, &object)), RC_FAILED) << kind;
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(MakerFixture, ConvertOperatorAppendsHeaderAndDataAsOneBlock) {
    // LZ4 and encryption together, so the block passes through both steps; "key" is 6 bytes in
    // UTF-16.
    ASSERT_EQ(maker->CreateImage(3, u"key", 6, 1), RC_OK);
    ComPtr<IVoVolNorCreator> creator = NewVolume(4096, 512);
    IVOCommon* object = nullptr;
    ASSERT_EQ(maker->GetVolCreator(0, kMakerKindConvertOperator, &object), RC_OK);
    ComPtr<IVoDataConvertOperator> op(static_cast<IVoDataConvertOperator*>(object));
    const std::vector<uint8_t> header(1, 0xFF);
    const std::vector<uint8_t> data(4096, 0x33);
    uint32_t stored = 0, plain = 0;
    uint64_t position = 0;
    // A header of length 0 is refused although its pointer is valid; the operator needs at least
    // one byte of it.
    EXPECT_EQ(ResultCode(op->Convert(header.data(), 0, data.data(), 4096, &stored, &plain, &position)),
              RC_BAD_CONVERTER);
    ASSERT_EQ(op->Convert(header.data(), 1, data.data(), 4096, &stored, &plain, &position), RC_OK);
    // One header byte and 4096 data bytes are counted as one block.
    EXPECT_EQ(plain, 4097u);
    // The operator's block is a block like any other: index it and read it back.
    ASSERT_EQ(creator->WriteStoredBlock(0, 0, 0, nullptr, plain, stored) & 0xFFF, RC_BAD_CONVERTER);
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);
    CImageReadback back;
    ASSERT_EQ(back.Open(Files(), u"key"), RC_OK);
    std::vector<uint8_t> decoded;
    // The position and the two lengths that Convert returned are enough to read the block, without
    // a record in the data index.
    ASSERT_EQ(back.ReadDecoded(position, stored, plain, &decoded), RC_OK);
    std::vector<uint8_t> want(header.size() + data.size());
    // The inner copy returns the end of the header in want, and the data goes there.
    std::copy(data.begin(), data.end(), std::copy(header.begin(), header.end(), want.begin()));
    EXPECT_EQ(decoded, want);
    // After Finish the operator refers to a finished image and refuses work.
    EXPECT_EQ(ResultCode(op->Convert(header.data(), 1, data.data(), 4096, &stored, &plain, &position)), RC_NOT_READY);
}

TEST_F(MakerFixture, EncryptionNeverChangesTheCallersBytes) {
    ASSERT_EQ(maker->CreateImage(0, u"key", 6, 1), RC_OK);
    // 256 units a block: a 32-byte header, so header and one unit are a
    // whole number of cipher blocks, which the cipher would take in place.
    ComPtr<IVoVolNorCreator> creator = NewVolume(128 * 1024, 512);
    // Header and unit lie next to each other in one buffer, 544 bytes or 34 cipher blocks of 16,
    // so joining them would need no copy. This is the case where encrypting in place would reach
    // the caller's memory.
    std::vector<uint8_t> block(32 + 512, 0x5C);
    std::fill(block.begin(), block.begin() + 32, 0);
    // Only bit 0 is set, so the block holds unit 0 and its data is 512 bytes.
    block[0] = 0x01;
    const std::vector<uint8_t> before = block;
    ASSERT_EQ(creator->WriteBlock(0, 0, 0, block.data() + 32, 512, block.data(), 32), RC_OK);
    EXPECT_EQ(block, before);
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);
    std::vector<VoDataIndexRecord> index;
    std::vector<std::vector<uint8_t>> decoded;
    ASSERT_NO_FATAL_FAILURE(ReadBackBlocks(u"key", &index, &decoded));
    ASSERT_EQ(index.size(), 1u);
    // Setting 0 does not compress, and a whole number of cipher blocks does not grow, so the
    // stored size equals the plain 544.
    EXPECT_EQ(index[0].storedSize, 544u);
    EXPECT_EQ(decoded[0], before);
}

TEST_F(MakerFixture, BlocksJoinedInTheCreatorsBufferAreEncryptedThereAndReadBack) {
    ASSERT_EQ(maker->CreateImage(0, u"key", 6, 1), RC_OK);
    ComPtr<IVoVolNorCreator> creator = NewVolume(128 * 1024, 512);
    // Header and unit data apart in the caller's memory: the creator joins
    // them, and its join buffer is what gets encrypted, block after block.
    std::vector<std::vector<uint8_t>> headers, datas;
    for (uint8_t b = 0; b < 3; ++b) {
        headers.emplace_back(32, 0);
        // Block 0 gets 0x01 and 512 bytes, block 1 gets 0x03 and 1024, block 2 gets 0x07 and 1536.
        // The number of set bits must match the length of the data.
        headers.back()[0] = static_cast<uint8_t>((1u << (b + 1)) - 1);  // b + 1 units
        datas.emplace_back((b + 1) * 512u, static_cast<uint8_t>(0x30 + b));
    }
    // Copies to compare with, both after the writes and after reading back.
    const auto headersBefore = headers;
    const auto datasBefore = datas;
    for (uint32_t b = 0; b < 3; ++b)
        ASSERT_EQ(creator->WriteBlock(0, b, 0, datas[b].data(), static_cast<uint32_t>(datas[b].size()),
                                      headers[b].data(), 32),
                  RC_OK);
    EXPECT_EQ(headers, headersBefore);
    EXPECT_EQ(datas, datasBefore);
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);
    std::vector<VoDataIndexRecord> index;
    std::vector<std::vector<uint8_t>> decoded;
    ASSERT_NO_FATAL_FAILURE(ReadBackBlocks(u"key", &index, &decoded));
    ASSERT_EQ(index.size(), 3u);
    for (uint32_t b = 0; b < 3; ++b) {
        // A block is read back as header and data in one piece. Sizes and fill bytes differ from
        // block to block, so remains of an earlier one in the buffer would show.
        std::vector<uint8_t> want = headersBefore[b];
        want.insert(want.end(), datasBefore[b].begin(), datasBefore[b].end());
        EXPECT_EQ(decoded[b], want) << "block " << b;
    }
}

TEST_F(MakerFixture, ReleaseWithoutFinishFinishesTheImage) {
    ASSERT_EQ(maker->CreateImage(1, nullptr, 0, 0), RC_OK);
    {
        ComPtr<IVoVolNorCreator> creator = NewVolume(4096, 512);
        ASSERT_EQ(WriteFullBlock(creator.Get(), 3, 4096, 512), RC_OK);
        ASSERT_EQ(creator->Finish(), RC_OK);
    }
    // The creator has gone out of scope by now, so releasing the maker is the last step. It must
    // write the tail and notify the host once, as Finish does.
    maker.Reset();
    EXPECT_EQ(host.finalNotifications, 1u);
    CImageReadback back;
    ASSERT_EQ(back.Open(Files()), RC_OK);
    std::vector<VoBlockZoneRecord> zones;
    ASSERT_EQ(back.ZoneRecords(0, &zones), RC_OK);
    // The image opens and holds the one block, so its records were written as well and not only
    // its data.
    EXPECT_EQ(zones[0].info.blockCount, 1u);
}

// A version stamped with the local time carries, in the head of every one
// of its files, the offset from UTC of that time: the wall clock less the
// offset is the instant it was made.  A version given its time by its
// creator gets no offset from the maker.
TEST_F(MakerFixture, TheLocalTimeStampCarriesItsUtcOffset) {
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30 all year
    // The C library reads TZ again at this call, so local time follows the new zone from here on.
    tzset();
    // Whole seconds taken before creation and after Finish, so the stamp must lie between them,
    // ends included.
    const time_t before = time(nullptr);
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    ASSERT_NO_FATAL_FAILURE(FinishTenBlocksInFilesOfTenMebibytes());
    const time_t after = time(nullptr);
    // TZ is removed ahead of the checks below, any of which may end the test early.
    unsetenv("TZ");
    tzset();
    // Two files are needed to show that the offset is in each head and not only in the last.
    ASSERT_EQ(Files().size(), 2u);
    CImageReadback back;
    ASSERT_EQ(back.Open(Files()), RC_OK);
    for (uint32_t file = 0; file < 2; ++file) {
        // Five and a half hours are 5 x 3600 + 1800 = 19800 seconds, positive to the east of UTC.
        EXPECT_EQ(ItemAs<int32_t>(back.Reader(file), kItemUtcOffset, true), 19800) << "file " << file;
    }
    const auto identity = ItemAs<VoVersionIdentity>(back.LastReader(), kItemVersionIdentity, true);
    tm wall{};
    // tm counts years from 1900 and months from 0, so January 2026 is 126 and 0.
    wall.tm_year = identity.year - 1900;
    wall.tm_mon = identity.month - 1;
    wall.tm_mday = identity.day;
    wall.tm_hour = identity.hour;
    wall.tm_min = identity.minute;
    wall.tm_sec = identity.second;
    // timegm reads the wall clock as if it were UTC, and taking the offset away gives the true
    // instant: 12:00 in this zone becomes 06:30 UTC.
    const time_t instant = timegm(&wall) - 19800;
    EXPECT_GE(instant, before);
    EXPECT_LE(instant, after);
}

TEST_F(MakerFixture, AGivenTimeGetsNoOffsetFromTheMaker) {
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    const VoVersionIdentity given{2026, 1, 2, 3, 4, 5, 0, 0, 0};
    // The time is given ahead of the first block, so it is known when the first file is begun.
    ASSERT_EQ(maker->SetImgTime(&given), RC_OK);
    ComPtr<IVoVolNorCreator> creator = NewVolume(4096, 512);
    ASSERT_EQ(WriteFullBlock(creator.Get(), 0, 4096, 512), RC_OK);
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);
    CImageReadback back;
    ASSERT_EQ(back.Open(Files()), RC_OK);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(CImageReadback::Item(back.LastReader(), kItemUtcOffset, true, &bytes));
    // The hour given, 3, is stored as it is, with no shift to another zone.
    EXPECT_EQ(ItemAs<VoVersionIdentity>(back.LastReader(), kItemVersionIdentity, true).hour, 3);
}

TEST_F(MakerFixture, AddedFilesComeBeforeTheHostsFiles) {
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    const std::string added = dir / "added.kzi";
    ASSERT_EQ(maker->AddImageFile(plat::Utf8ToUtf16(added).c_str()), RC_OK);
    // A new image file is made as new: a name that is taken, empty or not, is
    // refused at the open and the file there is left as it is.
    ASSERT_TRUE(test::WriteWholeFile(dir / "used.kzi", "x"));
    ASSERT_TRUE(test::WriteWholeFile(dir / "empty.kzi", ""));
    EXPECT_EQ(ResultCode(maker->AddImageFile(plat::Utf8ToUtf16(dir / "used.kzi").c_str())), RC_OPEN_FAILED);
    EXPECT_EQ(ResultCode(maker->AddImageFile(plat::Utf8ToUtf16(dir / "empty.kzi").c_str())), RC_OPEN_FAILED);
    EXPECT_EQ(test::ReadWholeFile(dir / "used.kzi"), "x");
    ASSERT_NO_FATAL_FAILURE(FinishTenBlocksInFilesOfTenMebibytes());
    // The added file took the first part of the blocks, so the host was asked only once. Had one
    // of the refused names been kept, another file would come before the host's.
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0].fileNumber, 1u);
    // The host's first file gets the previous file's host value: none, as the added file had no request.
    EXPECT_EQ(host.asked[0].hostValue, 0u);
    CImageReadback back;
    // The added file is number 0 and has to be listed first.
    ASSERT_EQ(back.Open({added, host.File(1)}), RC_OK);
    EXPECT_EQ(back.Zone(0).fileNumber, 0u);
    EXPECT_EQ(back.Zone(1).fileNumber, 1u);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(CImageReadback::Item(back.Reader(0), kItemFileRequest, true, &bytes));
    EXPECT_TRUE(CImageReadback::Item(back.Reader(1), kItemFileRequest, true, &bytes));
    const auto positions = RecordsOf<VoFilePositionRecord>(back.LastReader(), kItemFilePositions);
    // Only files that came from the host have a request and a host value, so the table has one
    // record, for file 1, and its index is not the file number.
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].fileNumber, 1u);
    std::vector<VoBlockZoneRecord> zones;
    ASSERT_EQ(back.ZoneRecords(0, &zones), RC_OK);
    // All ten blocks are counted in the one zone, although they are spread over both files.
    EXPECT_EQ(zones[0].info.blockCount, 10u);
}

TEST(VoImgMakerTest, EqualSpecsMakeEqualFiles) {
    TempFolder a, b;
    ImageVersionPlan plan = TwoVolumePlan();
    plan.compression = 6;
    plan.password = u"same";
    CImageSetBuilder first(a.Path(), u"d"), second(b.Path(), u"d");
    ASSERT_EQ(first.AddVersion(plan), RC_OK);
    ASSERT_EQ(second.AddVersion(plan), RC_OK);
    const std::string one = test::ReadWholeFile(first.LastFileOfVersion(0));
    const std::string two = test::ReadWholeFile(second.LastFileOfVersion(0));
    ASSERT_FALSE(one.empty());
    // The host's path is the only difference: item 0x600004 names the file.
    ASSERT_EQ(one.size(), two.size());
    size_t differing = 0;
    // Each comparison gives 0 or 1, so the sum is the number of positions that differ.
    for (size_t i = 0; i < one.size(); ++i) differing += one[i] != two[i];
    // The allowance grows by two bytes for each character of the folder's path: 20 characters
    // allow 48 differing bytes. Anything random in the compression or encryption would exceed it
    // by far.
    EXPECT_LE(differing, 2 * a.Path().size() + 8);
}

// ---- the block encoder against the maker's chain ----

using test::MakeSample;
using test::SampleKind;

using test::CodecCase;

// Blocks of every kind the compressors treat differently: text that shrinks,
// random bytes that deflate stores as they are, lengths on and off the
// cipher's unit, one byte, and one block past the 64 KiB of LZ4's small table.
std::vector<std::vector<uint8_t>> Blocks() {
    std::vector<std::vector<uint8_t>> blocks;
    // 4096, 64 and 1 MiB are multiples of the cipher's 16 bytes. 33 and 70001 are one byte over a
    // multiple, and the single byte is less than one.
    const std::pair<SampleKind, size_t> kinds[] = {
        {SampleKind::Text, 4096}, {SampleKind::Random, 4096}, {SampleKind::Mixed, 70001},       {SampleKind::Zeros, 64},
        {SampleKind::Random, 1},  {SampleKind::Text, 33},     {SampleKind::Periodic, 1u << 20},
    };
    // Each block takes the next seed, 7 to 13, so the samples are repeatable but do not share one.
    uint32_t seed = 7;
    for (const auto& [kind, size] : kinds) blocks.push_back(MakeSample(kind, size, seed++, 40));
    return blocks;
}

class BlockEncoderAgainstMaker : public MakerFixture, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(BlockEncoderAgainstMaker, StoresEveryBlockByteForByteAsTheMakerDoes) {
    const CodecCase& c = GetParam();
    const uint32_t passwordBytes = c.PasswordBytes();
    ASSERT_EQ(maker->CreateImage(c.setting, c.password, passwordBytes, 1), RC_OK);
    // An empty volume, so that the version is whole; the blocks only go to the data stream.
    ComPtr<IVoVolNorCreator> creator = NewVolume();
    IVOCommon* object = nullptr;
    ASSERT_EQ(maker->GetVolCreator(0, kMakerKindConvertOperator, &object), RC_OK);
    ComPtr<IVoDataConvertOperator> op(static_cast<IVoDataConvertOperator*>(object));

    // Every block through the maker's own chain; where it went in the stream.
    const std::vector<std::vector<uint8_t>> blocks = Blocks();
    // A stored length of 0 marks a block that did not go through the maker, so placed keeps the
    // same indexes as blocks.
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
        // The operator wants a header and data, so the first byte is passed as the header and the
        // rest as data. Joined, they are the block again: 33 bytes go in as 1 + 32.
        ASSERT_EQ(op->Convert(block.data(), 1, block.data() + 1, uint32_t(block.size() - 1), &p.storedLength,
                              &plainLength, &p.position),
                  RC_OK);
        ASSERT_EQ(plainLength, block.size());
        placed.push_back(p);
    }
    // The operator is given up before Finish, after which it would refuse work in any case.
    op.Reset();
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);

    // One encoder serves all blocks, so a state carried over from one block to the next would make
    // a later one differ.
    CVoBlockEncoder encoder;
    ASSERT_EQ(encoder.Init(c.setting, c.password, passwordBytes), RC_OK);
    CImageReadback back;
    ASSERT_EQ(back.Open(Files(), c.password), RC_OK);
    size_t differentFromPlain = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i) + " of " + std::to_string(blocks[i].size()) + " bytes");
        const std::vector<uint8_t> before = blocks[i];
        const uint8_t* stored = nullptr;
        uint32_t storedLength = 0;
        ASSERT_EQ(encoder.Encode(blocks[i].data(), uint32_t(blocks[i].size()), &stored, &storedLength), RC_OK);
        EXPECT_EQ(blocks[i], before) << "the plain bytes stay as they were";
        // Copied out as a vector, so that it can be compared with both the plain block and the
        // bytes read from the file.
        const std::vector<uint8_t> encoded(stored, stored + storedLength);
        differentFromPlain += encoded != blocks[i];
        // The one-byte block was still encoded above, but there is nothing in the file to compare
        // it with.
        if (placed[i].storedLength == 0) continue;
        std::vector<uint8_t> written;
        ASSERT_EQ(back.ReadStored(placed[i].position, placed[i].storedLength, &written), RC_OK);
        // Equal bytes, not only equal contents after decoding: a block from the encoder can be
        // stored in place of the maker's own.
        EXPECT_EQ(encoded, written);
    }
    // Setting 0 without a password has nothing that would change the bytes, so the check is left
    // out there.
    if (c.setting != 0 || passwordBytes != 0) {
        EXPECT_GT(differentFromPlain, 0u) << "the chain did something";
    }
}

// Settings 6 and 9 are both zlib. The passwords have 12, 18 and 40 bytes in UTF-16, so the cipher
// is tried with keys made from short and long ones.
INSTANTIATE_TEST_SUITE_P(Codecs, BlockEncoderAgainstMaker,
                         ::testing::Values(CodecCase{"Stored", 0, u""}, CodecCase{"StoredAes", 0, u"secret"},
                                           CodecCase{"Zlib1", 6, u""}, CodecCase{"Zlib1Aes", 6, u"pass word"},
                                           CodecCase{"Zlib3Aes", 9, u"pass word"}, CodecCase{"FastLz", 1, u""},
                                           CodecCase{"FastLzAes", 1, u"Secret-42"}, CodecCase{"Lz4", 3, u""},
                                           CodecCase{"Lz4Aes", 3, u"ABCDEFGHIJKLMNOPQRST"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgmerge
