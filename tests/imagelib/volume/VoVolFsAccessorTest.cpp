// The FAT and NTFS volume accessors over volumes the FAT and NTFS creators
// wrote: their table lookups, the block work they hand to the plain
// accessor, and damaged maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imagelib/format/VoCrc32.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/volume/VoVolFatAccessor.h"
#include "imagelib/volume/VoVolFatCreator.h"
#include "imagelib/volume/VoVolNtfsAccessor.h"
#include "imagelib/volume/VoVolNtfsCreator.h"
#include "support/ScriptedImageHost.h"
#include "tests/imagelib/ImgUserTestSupport.h"

namespace imgmerge::test {
namespace {

// The second number is given as 0 and comes back as the table's entry count; the others are
// expected to pass through unchanged.
constexpr uint32_t kFatSummary[5] = {8, 0, 0xAAAA, 0xBBBB, 0xCCCC};
constexpr uint32_t kNtfsSummary[5] = {4, 0, 100, 0x1111, 0x2222};

struct FatPair {
    uint32_t first, second;
};
// The pairs are chosen to be confusable: several share the low half 0x0005, one first number
// appears with two seconds that are not in order, and one ends in 0xFFFF.
const std::vector<FatPair> kTable0{{0x00010005, 7}, {0x00020005, 9}, {0x00020005, 3}, {0x1234FFFF, 1}, {0, 0}};
const std::vector<FatPair> kTable1{{5, 5}};
struct NtfsRecord {
    uint32_t number, value;
};
// Each value is its number plus 10, which the lookups rely on. Numbers ascend and stay below the
// 100 given in the summary, with 99 as the last possible one.
const std::vector<NtfsRecord> kRecords{{0, 10}, {3, 13}, {8, 18}, {9, 19}, {64, 74}, {99, 109}};

// One block in a zone of 4 KiB blocks of 512-byte units, through any creator.
Result WriteOneBlock(IVoVolNorCreator* creator, uint8_t seed) {
    // A block of 4096 bytes holds 8 units of 512, so a one-byte header has one bit for each unit.
    // Sectors 0 to 63 make room for 8 blocks, of which only block 0 is written.
    const VoBlockZoneInfo info{4096, 512, 1, 512, 0, 63, 0, 0};
    uint32_t zone = 0, written = 0;
    const std::vector<uint8_t> volumeInfo(kVolumeInfoSize, seed);
    Result r = creator->SetInfo(kItemVolumeInfo, volumeInfo.data(), kVolumeInfoSize, &written);
    if (Succeeded(r)) r = creator->AddBlockZone(&info, &zone);
    // Only the units that are present carry data: three of them, 1536 bytes. The seed makes the
    // blocks of the two volumes differ.
    std::vector<uint8_t> data(3 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    // 0x0B is binary 1011, so bits 0, 1 and 3 are set; this has to agree with the three units of
    // data above.
    const uint8_t header = 0x0B;  // units 0, 1 and 3
    if (Succeeded(r))
        r = creator->WriteBlock(zone, 0, VoCrc32(data.data(), data.size()), data.data(), 1536, &header, 1);
    return r;
}

// Writes one image with a FAT volume at index 0 and an NTFS volume at index 1, then opens it; the
// tests rely on these indexes.
class FileSystemAccessors : public testing::Test {
protected:
    void SetUp() override {
        host.folder = dir.Path();
        ComPtr<CVoImgMaker> maker(new CVoImgMaker());
        ASSERT_EQ(maker->SetCallback(&ScriptedImageHost::Call, host.Context()), RC_OK);
        ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
        const std::vector<uint8_t> record(176, 0x3C);
        uint32_t written = 0, volume = 0;
        ASSERT_EQ(maker->SetImgItem(kItemImageSet, record.data(), 176, &written), RC_OK);

        ASSERT_EQ(maker->AddVolume(&volume), RC_OK);
        IVOCommon* object = nullptr;
        ASSERT_EQ(maker->GetVolCreator(volume, kVolKindFat, &object), RC_OK);
        ComPtr<IVoVolFatCreator> fat(static_cast<IVoVolFatCreator*>(object));
        ASSERT_EQ(WriteOneBlock(fat.Get(), 1), RC_OK);
        uint32_t table = 0;
        ASSERT_EQ(fat->AddFatTable(kFatSummary, &table), RC_OK);
        // Entries go to the table number that AddFatTable has just returned. FinishFat follows
        // once both tables are filled, and Finish then closes the volume.
        for (const FatPair& pair : kTable0) ASSERT_EQ(fat->AddFatEntry(table, pair.first, pair.second), RC_OK);
        ASSERT_EQ(fat->AddFatTable(kFatSummary, &table), RC_OK);
        for (const FatPair& pair : kTable1) ASSERT_EQ(fat->AddFatEntry(table, pair.first, pair.second), RC_OK);
        ASSERT_EQ(fat->FinishFat(), RC_OK);
        ASSERT_EQ(fat->Finish(), RC_OK);

        ASSERT_EQ(maker->AddVolume(&volume), RC_OK);
        ASSERT_EQ(maker->GetVolCreator(volume, kVolKindNtfs, &object), RC_OK);
        ComPtr<IVoVolNtfsCreator> ntfs(static_cast<IVoVolNtfsCreator*>(object));
        ASSERT_EQ(WriteOneBlock(ntfs.Get(), 2), RC_OK);
        ASSERT_EQ(ntfs->SetNtfsInfo(kNtfsSummary), RC_OK);
        for (const NtfsRecord& r : kRecords) ASSERT_EQ(ntfs->AddNtfsRecord(r.number, r.value), RC_OK);
        ASSERT_EQ(ntfs->FinishNtfs(), RC_OK);
        ASSERT_EQ(ntfs->Finish(), RC_OK);
        ASSERT_EQ(maker->Finish(), RC_OK);
        files = host.Files();
        // Open and DamageMap use only the first file, so the image must fit into one.
        ASSERT_EQ(files.size(), 1u);
        Open();
    }
    // Replaces any earlier user, so it also serves to read the file afresh after DamageMap has
    // changed it.
    void Open() {
        user.Reset(new CVoImgUser());
        ASSERT_EQ(user->AddImageFile(U16(files[0]).c_str()), RC_OK);
        ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    }
    // The caller's ComPtr holds the accessor; the returned raw pointer is valid only as long as
    // that one is. The cast is sound because the FAT kind was asked for.
    IVoVolFatAccessor* Fat(ComPtr<IVoVolNorAccessor>& held) {
        held = AccessorOf(user.Get(), 0, kVolKindFat);
        return static_cast<IVoVolFatAccessor*>(held.Get());
    }
    IVoVolNtfsAccessor* Ntfs(ComPtr<IVoVolNorAccessor>& held) {
        held = AccessorOf(user.Get(), 1, kVolKindNtfs);
        return static_cast<IVoVolNtfsAccessor*>(held.Get());
    }
    // Flips a byte of the map a descriptor item of a volume points at.
    void DamageMap(uint32_t volume, uint32_t item) {
        // The plain accessor is enough to fetch the descriptors, as no map has to be opened for
        // that.
        ComPtr<IVoVolNorAccessor> plain = AccessorOf(user.Get(), volume);
        uint32_t size = 0;
        // The result is ignored because a size query fails even when it works; a size left at 0 is
        // caught by the check for an empty list.
        plain->GetInfo(item, nullptr, 0, &size);
        std::vector<VoVolMapDescriptor> descriptors(size / sizeof(VoVolMapDescriptor));
        ASSERT_FALSE(descriptors.empty());
        ASSERT_EQ(plain->GetInfo(item, descriptors.data(), size, nullptr), RC_OK);
        const VoVolMapDescriptor descriptor = descriptors[0];
        const VoDataZone zone = DataZoneOf(files[0]);
        // The accessor and the user are let go before the file changes, and Open starts over, so
        // nothing read earlier can hide the damage.
        plain.Reset();
        user.Reset();
        // Turns a stream position into a file offset and picks the third byte from the map's end.
        // With data at offset 512, a first position of 0 and a 40-byte map at 1000, that is byte
        // 1549. This relies on the map being stored at its plain size.
        FlipByte(files[0], zone.dataOffset + descriptor.position - zone.firstPosition + descriptor.plainSize - 3);
        Open();
    }

    // The folder and the host are declared before the user, so they are destroyed after it.
    TempFolder dir;
    ScriptedImageHost host;
    std::vector<std::string> files;
    ComPtr<CVoImgUser> user;
};

TEST_F(FileSystemAccessors, FatTablesListTheirSummariesAndFindTheirPairs) {
    ComPtr<IVoVolNorAccessor> held;
    IVoVolFatAccessor* fat = Fat(held);
    uint32_t count = 0;
    EXPECT_EQ(ResultCode(fat->GetFatTables(nullptr, 0, &count)), RC_FAILED) << "the size query";
    ASSERT_EQ(count, 2u);
    uint32_t summaries[2][5] = {};
    ASSERT_EQ(fat->GetFatTables(summaries, 2, &count), RC_OK);
    EXPECT_EQ(summaries[0][0], 8u);
    EXPECT_EQ(summaries[0][1], kTable0.size()) << "the entry count";
    EXPECT_EQ(summaries[1][1], kTable1.size());
    EXPECT_EQ(summaries[1][4], 0xCCCCu) << "the rest passed through";

    // The misses each differ from a real pair in one respect: a known first with an unknown
    // second, an unknown first with a familiar low half, or a pair that only the other table
    // holds.
    struct Case {
        uint32_t table, first, second, found;
    };
    const Case cases[] = {
        {0, 0x00010005, 7, 1}, {0, 0x00020005, 3, 1}, {0, 0x00020005, 9, 1}, {0, 0x1234FFFF, 1, 1},
        {0, 0, 0, 1},          {0, 0x00020005, 4, 0}, {0, 0x00030005, 3, 0}, {0, 0x0001FFFF, 1, 0},
        {0, 5, 5, 0},          {1, 5, 5, 1},          {1, 0x00010005, 7, 0},
    };
    for (const Case& c : cases) {
        // Starts at 9, which is neither answer, so a lookup that leaves it unset shows up.
        uint32_t found = 9;
        ASSERT_EQ(fat->FindFatEntry(c.table, c.first, c.second, &found), RC_OK);
        EXPECT_EQ(found, c.found) << "table " << c.table << " pair " << std::hex << c.first << "," << c.second;
    }
    uint32_t found = 0;
    // A pair missing from an existing table is a success with found set to 0; only a table number
    // out of range is an error.
    EXPECT_EQ(ResultCode(fat->FindFatEntry(2, 5, 5, &found)), RC_INVALID_ARG) << "no such table";
}

TEST_F(FileSystemAccessors, TheNtfsRecordMapGivesEachSetRecordItsValue) {
    ComPtr<IVoVolNorAccessor> held;
    IVoVolNtfsAccessor* ntfs = Ntfs(held);
    uint32_t summary[5] = {};
    ASSERT_EQ(ntfs->GetNtfsInfo(summary), RC_OK);
    EXPECT_EQ(summary[0], 4u);
    EXPECT_EQ(summary[1], kRecords.size());
    EXPECT_EQ(summary[2], 100u);
    EXPECT_EQ(summary[4], 0x2222u);
    // Forwards, backwards and in between: counting on or from the start gives the same values.
    for (const uint32_t n : {0u, 3u, 8u, 9u, 64u, 99u, 64u, 3u, 99u, 0u}) {
        uint32_t value = 0, found = 0;
        ASSERT_EQ(ntfs->FindNtfsRecord(n, &value, &found), RC_OK);
        EXPECT_EQ(found, 1u) << n;
        EXPECT_EQ(value, n + 10) << n;
    }
    // Numbers 1 and 50 are in range but not set. For 100 records the bitmap takes 13 bytes, or 104
    // bits, so 100 to 103 still count as not found while 104 is refused.
    for (const uint32_t n : {1u, 50u, 100u, 103u}) {
        uint32_t value = 0xABC, found = 1;
        ASSERT_EQ(ntfs->FindNtfsRecord(n, &value, &found), RC_OK) << n;
        EXPECT_EQ(found, 0u) << n;
        // On a miss the caller's value must stay as it was.
        EXPECT_EQ(value, 0xABCu) << n;
    }
    uint32_t value = 0, found = 0;
    EXPECT_EQ(ResultCode(ntfs->FindNtfsRecord(104, &value, &found)), RC_INVALID_ARG) << "beyond the bitmap";
}

TEST_F(FileSystemAccessors, BlockWorkIsThePlainAccessorsAndTheMapsAreChecked) {
    ComPtr<IVoVolNorAccessor> fatHeld, plain = AccessorOf(user.Get(), 0);
    IVoVolFatAccessor* fat = Fat(fatHeld);
    std::vector<uint8_t> viaFat(512 * 8), viaPlain(512 * 8);
    uint32_t foundFat = 0, foundPlain = 0;
    ASSERT_EQ(fat->ReadSectors(0, viaFat.data(), 8, &foundFat), RC_OK);
    ASSERT_EQ(plain->ReadSectors(0, viaPlain.data(), 8, &foundPlain), RC_OK);
    EXPECT_EQ(viaFat, viaPlain);
    // One block of 8 sectors was asked for, and only units 0, 1 and 3 are stored, each one sector
    // long.
    EXPECT_EQ(foundFat, 3u);
    EXPECT_EQ(ZonesOf(fat).size(), 1u);
    EXPECT_EQ(user->CheckImage(nullptr), RC_OK);

    // The other kind's tables are not there.
    ComPtr<IVoVolNorAccessor> wrongFat = AccessorOf(user.Get(), 1, kVolKindFat);
    // An accessor of the wrong kind can still be had; the mismatch appears only when its tables
    // are asked for.
    uint32_t count = 0;
    EXPECT_EQ(ResultCode(static_cast<IVoVolFatAccessor*>(wrongFat.Get())->GetFatTables(nullptr, 0, &count)),
              RC_BAD_DATA);
    ComPtr<IVoVolNorAccessor> wrongNtfs = AccessorOf(user.Get(), 0, kVolKindNtfs);
    uint32_t summary[5] = {};
    EXPECT_EQ(ResultCode(static_cast<IVoVolNtfsAccessor*>(wrongNtfs.Get())->GetNtfsInfo(summary)), RC_BAD_DATA);
}

// The zones come from an image that is still open while a second maker, with its own host and
// folder, writes another. A plain creator must accept the FAT accessor as a source of zones.
TEST_F(FileSystemAccessors, ACreatorInheritsTheZonesOfAFatAccessor) {
    ComPtr<IVoVolNorAccessor> held;
    IVoVolFatAccessor* fat = Fat(held);
    ScriptedImageHost other;
    TempFolder otherDir;
    other.folder = otherDir.Path();
    ComPtr<CVoImgMaker> maker(new CVoImgMaker());
    ASSERT_EQ(maker->SetCallback(&ScriptedImageHost::Call, other.Context()), RC_OK);
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    uint32_t volume = 0;
    ASSERT_EQ(maker->AddVolume(&volume), RC_OK);
    IVOCommon* object = nullptr;
    ASSERT_EQ(maker->GetVolCreator(volume, kVolKindNor, &object), RC_OK);
    ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
    EXPECT_EQ(creator->InheritBlockZones(fat), RC_OK);
}

TEST_F(FileSystemAccessors, ADamagedFatMapFailsItsLookupsAndTheCheck) {
    DamageMap(0, kItemFatTableMaps);
    ComPtr<IVoVolNorAccessor> held;
    IVoVolFatAccessor* fat = Fat(held);
    uint32_t found = 0;
    // Table 0 does not hold this pair, and with an intact map the answer would be success with
    // found 0. The error therefore comes from the damage, not from the miss.
    EXPECT_EQ(ResultCode(fat->FindFatEntry(0, 5, 5, &found)), RC_BAD_DATA);
    EXPECT_EQ(fat->FindFatEntry(1, 5, 5, &found), RC_OK) << "the other table is intact";
    EXPECT_EQ(found, 1u);
    // The full check has to notice the map as well, though the stored block itself is unharmed.
    EXPECT_EQ(ResultCode(user->CheckImage(nullptr)), RC_BAD_DATA);
}

TEST_F(FileSystemAccessors, ADamagedNtfsMapFailsItsLookupsAndTheCheck) {
    DamageMap(1, kItemNtfsRecordMap);
    ComPtr<IVoVolNorAccessor> held;
    IVoVolNtfsAccessor* ntfs = Ntfs(held);
    uint32_t value = 0, found = 0;
    // Record 3 is set and is found with value 13 when the map is intact, so the failure here is
    // due to the flipped byte alone.
    EXPECT_EQ(ResultCode(ntfs->FindNtfsRecord(3, &value, &found)), RC_BAD_DATA);
    EXPECT_EQ(ResultCode(user->CheckImage(nullptr)), RC_BAD_DATA);
}

}  // namespace
}  // namespace imgmerge::test
