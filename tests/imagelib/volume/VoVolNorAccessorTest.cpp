// The plain volume accessor: what Init accepts, the size-query patterns,
// the calling order, walks and their misuse, the argument checks of the
// block reads, and sector reads over gaps, partial blocks and overlapping
// zones.
#include "imagelib/volume/VoVolNorAccessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoItemSet.h"
#include "imagelib/volume/VoVolFatAccessor.h"
#include "imagelib/volume/VoVolNtfsAccessor.h"
#include "support/TestImage.h"
#include "tests/imagelib/ImgUserTestSupport.h"

namespace imgmerge::test {
namespace {

// Packs the items into an item set and serialises it under the given magic and version, so a test
// can put a deliberately wrong magic or version in front of sound items. The checks are EXPECT
// because gtest's ASSERT macros return without a value and so cannot be used here.
std::vector<uint8_t> Blob(uint32_t magic, uint32_t version, const std::vector<TestItem>& items) {
    CVoItemSet set;
    EXPECT_EQ(set.Init(true), RC_OK);
    for (const TestItem& item : items)
        EXPECT_EQ(set.Add(item.identifier, item.payload.data(), static_cast<uint32_t>(item.payload.size())), RC_OK);
    std::vector<uint8_t> blob;
    EXPECT_EQ(CVoItemSet::BuildBlob(magic, version, set, blob), RC_OK);
    return blob;
}

// Copies the records' memory as it stands, so T must be trivially copyable and laid out as the
// image stores it. An empty list gives an empty vector.
template <class T>
std::vector<uint8_t> BytesOf(const std::vector<T>& records) {
    const auto* p = reinterpret_cast<const uint8_t*>(records.data());
    return std::vector<uint8_t>(p, p + records.size() * sizeof(T));
}

// The zone has four units a block, one sector a unit and a one-byte header. Block count, highest
// block and everything about the index stay 0, so it is a zone with no index at all. A sector size
// of 0 also makes the block and unit sizes 0.
VoBlockZoneRecord EmptyZone(uint32_t number, uint32_t sectorSize, uint64_t first, uint64_t last) {
    VoBlockZoneRecord record{};
    record.zoneNumber = number;
    record.info = {4 * sectorSize, sectorSize, 1, sectorSize, first, last, 0, 0};
    return record;
}

// One image file whose data entry holds volume data exts laid out by hand.
class HandMadeVolumes : public testing::Test {
protected:
    void SetUp() override {
        const std::vector<TestItem> info{{kItemVolumeInfo, std::vector<uint8_t>(kVolumeInfoSize, 1)}};
        std::vector<uint8_t> damaged = Blob(kMagicVolDataExt, kVolDataExtVersionNor, info);
        // Flips one bit after the blob is built, so the CRC stored in it no longer fits. Magic and
        // version are the good ones passed to Blob, which leaves the CRC as the reason for
        // refusal.
        damaged[60] ^= 1;
        const std::vector<VoBlockZoneRecord> badGeometry{EmptyZone(0, 0, 0, 10)};
        // The zones touch but do not overlap (0..63, then 64..127), so the differing sector sizes
        // are the one thing unusual about this volume.
        const std::vector<VoBlockZoneRecord> twoSectorSizes{EmptyZone(0, 512, 0, 63), EmptyZone(1, 4096, 64, 127)};
        // The first number of each pair is the volume number the tests ask for. Number 6 is left
        // out on purpose: a test uses it as the volume that does not exist.
        std::vector<TestItem> volumes{
            {0, Blob(MakeMagic("XMGF"), kVolDataExtVersionNor, info)},
            {1, Blob(kMagicVolDataExt, 0x02000000, info)},
            {2, Blob(kMagicVolDataExt, kVolDataExtVersionNor, info)},
            {3, damaged},
            {4, Blob(kMagicVolDataExt, kVolDataExtVersionNor, {info[0], {kItemBlockZones, BytesOf(badGeometry)}})},
            {5, Blob(kMagicVolDataExt, kVolDataExtVersionFat, {info[0], {kItemBlockZones, BytesOf(twoSectorSizes)}})},
        };
        TestImage image;
        image.head = {{kItemImageSet, Pattern(176, 9)}};
        image.data = Pattern(512, 1);
        ASSERT_TRUE(AddDataEntry(image, volumes, TestConversion{}));
        // Taken after AddDataEntry, because the tail has to record the length of the finished data
        // area. Anything added to image.data later would make this item wrong.
        const uint64_t length = image.data.size();
        const VoVersionRecord version{};
        image.tail.push_back({kItemFileLengths, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&length),
                                                                     reinterpret_cast<const uint8_t*>(&length) + 8)});
        image.tail.push_back(
            {kItemVersionRecords, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&version),
                                                       reinterpret_cast<const uint8_t*>(&version) + 32)});
        const std::vector<uint8_t> bytes = image.Build();
        ASSERT_FALSE(bytes.empty());
        path = dir / "hand.kzi";
        ASSERT_TRUE(WriteWholeFile(path, std::string(bytes.begin(), bytes.end())));
        user.Reset(new CVoImgUser());
        ASSERT_EQ(user->AddImageFile(U16(path).c_str()), RC_OK);
        // Opening succeeds although volumes 0, 1 and 3 are unusable: a volume data ext is judged
        // when an accessor for it is requested, so one bad volume does not block the others.
        ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    }

    TempFolder dir;
    std::string path;
    // Declared after dir and therefore destroyed before it, so whatever the user holds of the
    // image file is let go before the folder object goes.
    ComPtr<CVoImgUser> user;
};

TEST_F(HandMadeVolumes, InitAcceptsOnlyVolumeDataExtsItCanRead) {
    struct Case {
        uint32_t volume;
        uint32_t code;
        const char* what;
    };
    // Volume 4 is missing here because its fault lies in the zone list, which this test does not
    // reach. Volume 5 shows that the version check is a lower bound: the FAT version passes for
    // the plain kind too.
    const Case cases[] = {
        {0, RC_FAILED, "another magic"},
        {1, RC_FAILED, "a version below 0x02010000"},
        {2, RC_OK, "a plain volume data ext"},
        {3, RC_FAILED, "a flipped byte: the item set's CRC"},
        {5, RC_OK, "a FAT volume data ext through the plain accessor"},
        {6, RC_FAILED, "a volume the data entry does not hold"},
    };
    for (const Case& c : cases) {
        IVoVolNorAccessor* accessor = nullptr;
        EXPECT_EQ(ResultCode(user->GetVolAccessor(c.volume, kVolKindNor, &accessor)), c.code) << c.what;
        // A successful GetVolAccessor hands over a reference that the caller must release. The
        // pointer starts as null for each case, so a refused case releases nothing.
        if (accessor) accessor->Release();
    }
}

TEST_F(HandMadeVolumes, ZoneListsThatCannotBeUsedAreRefused) {
    uint32_t count = 0;
    ComPtr<IVoVolNorAccessor> noZones = AccessorOf(user.Get(), 2);
    // A size query on a sound list also fails, but with RC_FAILED and the count filled in.
    // RC_BAD_DATA is what tells a missing or broken list from that normal answer.
    EXPECT_EQ(ResultCode(noZones->GetBlockZones(nullptr, 0, &count)), RC_BAD_DATA) << "no item 0x400001";
    ComPtr<IVoVolNorAccessor> badGeometry = AccessorOf(user.Get(), 4);
    EXPECT_EQ(ResultCode(badGeometry->GetBlockZones(nullptr, 0, &count)), RC_BAD_DATA) << "sector size 0";

    // Zones of two sector sizes list fine but cannot share one sector buffer.
    ComPtr<IVoVolNorAccessor> mixed = AccessorOf(user.Get(), 5);
    // ZonesOf also loads the zone list into the accessor, which the two calls below depend on;
    // without it they would report RC_NOT_READY.
    EXPECT_EQ(ZonesOf(mixed.Get()).size(), 2u);
    std::vector<uint8_t> buffer(4096 * 4);
    uint32_t found = 0;
    // Sectors 0..3 lie wholly in zone 0, and the read is still refused: the mixture of sector
    // sizes rules out sector reads for the volume, not just for windows that touch both zones.
    EXPECT_EQ(ResultCode(mixed->ReadSectors(0, buffer.data(), 4, &found)), RC_BAD_DATA);
    uint32_t block = 0;
    // Zone 1 exists but counts no blocks, so the walk finds nothing. That is a different answer
    // from RC_INVALID_ARG, which a zone number out of range gets.
    EXPECT_EQ(ResultCode(mixed->GetFirstBlock(1, kWalkByBlock, &block)), RC_NOT_FOUND) << "a zone without an index";
}

// The sample chain, made once for the tests that only read it.
class PlainAccessor : public testing::Test {
protected:
    // Building the chain is shared by the whole suite, so tests must treat its files as read-only.
    // A test that changed them would alter what the later ones see.
    static void SetUpTestSuite() {
        folder = new TempFolder();
        ImageChainOptions options;
        options.name = u"accessor";
        options.compression = 3;
        chain = new CImageChainBuilder(folder->Path(), options);
        ASSERT_EQ(BuildSampleChain(*chain), RC_OK);
    }
    static void TearDownTestSuite() {
        // The chain goes before the folder its files were written into.
        delete chain;
        delete folder;
    }
    // Each test gets its own user over the shared files, so a zone list loaded or a walk begun in
    // one test cannot hide a missing step in another.
    void SetUp() override { user = UserOver(*chain, chain->Files()); }

    static TempFolder* folder;
    static CImageChainBuilder* chain;
    ComPtr<CVoImgUser> user;
};
// Static data members that are not inline need this definition outside the class. The pointers
// stay null until SetUpTestSuite runs.
TempFolder* PlainAccessor::folder = nullptr;
CImageChainBuilder* PlainAccessor::chain = nullptr;

TEST_F(PlainAccessor, QueryInterfaceAnswersEachKindsIdentifiers) {
    struct Case {
        uint32_t kind;
        uint32_t identifier;
        bool answered;
    };
    // A FAT or NTFS accessor answers the plain identifier as well as its own, but not the other's.
    // The creator's identifier is asked of the plain kind and must be refused.
    const Case cases[] = {
        {kVolKindNor, kIidVolNorAccessor, true},   {kVolKindNor, kIidVolFatAccessor, false},
        {kVolKindNor, kIidVolNtfsAccessor, false}, {kVolKindNor, kIidVolNorCreator, false},
        {kVolKindFat, kIidVolNorAccessor, true},   {kVolKindFat, kIidVolFatAccessor, true},
        {kVolKindFat, kIidVolNtfsAccessor, false}, {kVolKindNtfs, kIidVolNorAccessor, true},
        {kVolKindNtfs, kIidVolNtfsAccessor, true}, {kVolKindNtfs, kIidVolFatAccessor, false},
    };
    for (const Case& c : cases) {
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0, c.kind);
        void* out = nullptr;
        const Result r = accessor->QueryInterface(c.identifier, &out);
        EXPECT_EQ(Succeeded(r), c.answered) << "kind " << c.kind << " id " << c.identifier;
        if (c.answered) {
            // The cast from void* holds only if QueryInterface returns the address of the plain
            // interface whichever identifier was asked. An implementation whose FAT or NTFS
            // interface sat at another address would fail here.
            EXPECT_EQ(static_cast<IVoVolNorAccessor*>(out), accessor.Get()) << "the object itself";
        } else {
            EXPECT_EQ(ResultCode(r), RC_FAILED);
        }
        // The identifier is one that all three kinds answer, so the null output pointer is what
        // causes the refusal.
        EXPECT_EQ(ResultCode(accessor->QueryInterface(kIidVolNorAccessor, nullptr)), RC_FAILED);
    }
}

TEST_F(PlainAccessor, GetInfoCopiesOnlyAtTheItemsExactSize) {
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 1);
    // One byte larger than the item, so that the call claiming kVolumeInfoSize + 1 describes a
    // real buffer and is refused for its size alone.
    std::vector<uint8_t> info(kVolumeInfoSize + 1);
    // A marker value: if it is still there after the call, the call did not write the size.
    uint32_t size = 1234;
    EXPECT_EQ(ResultCode(accessor->GetInfo(0x400105, info.data(), 4, &size)), RC_FAILED);
    EXPECT_EQ(size, 1234u) << "an absent item leaves the size alone";
    EXPECT_EQ(ResultCode(accessor->GetInfo(kItemVolumeInfo, nullptr, 0, &size)), RC_FAILED);
    EXPECT_EQ(size, kVolumeInfoSize) << "the size query";
    // A buffer that is too large is refused like one that is too small. Callers must pass exactly
    // the size the query reported.
    EXPECT_EQ(ResultCode(accessor->GetInfo(kItemVolumeInfo, info.data(), kVolumeInfoSize + 1, &size)), RC_FAILED);
    // The size is compared before the buffer pointer. With the wrong size a null buffer gives
    // RC_FAILED, as in the size query; with the right size it gives RC_NO_MEMORY.
    EXPECT_EQ(ResultCode(accessor->GetInfo(kItemVolumeInfo, nullptr, kVolumeInfoSize, &size)), RC_NO_MEMORY);
    ASSERT_EQ(accessor->GetInfo(kItemVolumeInfo, info.data(), kVolumeInfoSize, &size), RC_OK);
    // Drops the spare byte, since vectors of different length would not compare equal.
    info.resize(kVolumeInfoSize);
    EXPECT_EQ(info, chain->VolumeInfo(1));
}

TEST_F(PlainAccessor, BlockOperationsWaitForTheZoneList) {
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    // ReadStoredBlock is called through the concrete class, hence the cast. The pointer is
    // borrowed and stays valid while accessor holds the object.
    auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
    uint32_t crc = 0, length = 0, block = 0, plainSize = 0, storedSize = 0;
    std::vector<uint8_t> data(16 * 1024), header(4);
    // GetBlockInfo answers RC_FAILED before the list is loaded, whereas the three calls after it
    // answer RC_NOT_READY. Callers that test for "not ready" cannot rely on this one.
    EXPECT_EQ(ResultCode(accessor->GetBlockInfo(0, 0, &crc, &length)), RC_FAILED);
    EXPECT_EQ(ResultCode(accessor->ReadBlock(0, 0, data.data(), 16 * 1024, header.data(), 1, &length, &length)),
              RC_NOT_READY);
    EXPECT_EQ(ResultCode(accessor->GetFirstBlock(0, kWalkByBlock, &block)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(plain->ReadStoredBlock(0, 0, data.data(), 16 * 1024, &crc, &plainSize, &storedSize)),
              RC_NOT_READY);

    uint32_t count = 0;
    EXPECT_EQ(ResultCode(accessor->GetBlockZones(nullptr, 0, &count)), RC_FAILED) << "the size query fails";
    EXPECT_EQ(count, 2u) << "but reports the count";
    // Three entries for a volume of two zones. The count has to match exactly, so offering room to
    // spare fails with RC_FAILED just as offering too little does.
    std::vector<VoBlockZoneInfo> zones(3);
    EXPECT_EQ(ResultCode(accessor->GetBlockZones(zones.data(), 3, &count)), RC_FAILED) << "count off by one";
    EXPECT_EQ(ResultCode(accessor->GetBlockZones(nullptr, 2, &count)), RC_NO_MEMORY) << "no array";
    ASSERT_EQ(accessor->GetBlockZones(zones.data(), 2, &count), RC_OK);
    // The same call with the same arguments failed at the top of the test; the successful
    // GetBlockZones in between is what made it work.
    EXPECT_EQ(accessor->GetBlockInfo(0, 0, &crc, &length), RC_OK);
    // The length covers the data without the block header: 4 * 4096 = 16384 bytes.
    // ReadStoredBlock's plain size counts the header as well.
    EXPECT_EQ(length, 4u * 4096) << "block 0 holds four units";
}

TEST_F(PlainAccessor, AZoneWithoutStoredBlocksIsListedAndEmpty) {
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 2);
    const auto zones = ZonesOf(accessor.Get());
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].blockCount, 0u);
    // A highest block of 0 is ambiguous, since it also fits a zone that stores just block 0.
    // blockCount is what tells an empty zone apart.
    EXPECT_EQ(zones[0].highestBlock, 0u);
    for (const uint32_t order : {kWalkByBlock, kWalkByPositionDesc}) {
        // The marker 77 shows that a walk which finds nothing leaves the output alone, so callers
        // must look at the result and not at the block.
        uint32_t block = 77;
        EXPECT_EQ(ResultCode(accessor->GetFirstBlock(0, order, &block)), RC_NOT_FOUND);
        EXPECT_EQ(block, 77u);
    }
    uint32_t crc = 0, length = 0;
    EXPECT_EQ(ResultCode(accessor->GetBlockInfo(0, 0, &crc, &length)), RC_FAILED) << "no block stored";
    // Filled with 0xEE so that the zeros expected below can come only from ReadSectors. Likewise
    // found starts at 99 and must be set to 0, not left untouched.
    std::vector<uint8_t> sectors(512 * 64, 0xEE);
    uint32_t found = 99;
    ASSERT_EQ(accessor->ReadSectors(0, sectors.data(), 64, &found), RC_OK);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(sectors, std::vector<uint8_t>(512 * 64, 0));
}

TEST_F(PlainAccessor, WalksRefuseMisuse) {
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    // Called for its effect of loading the zone list; the returned infos are not needed. Otherwise
    // the walks would fail with RC_NOT_READY and not with the codes checked here.
    ZonesOf(accessor.Get());
    uint32_t block = 0, next = 0;
    EXPECT_EQ(ResultCode(accessor->GetNextBlock(0, 0, &next)), RC_FAILED) << "no walk begun";
    EXPECT_EQ(ResultCode(accessor->GetFirstBlock(0, 3, &block)), RC_INVALID_ARG) << "no such order";
    EXPECT_EQ(ResultCode(accessor->GetFirstBlock(5, kWalkByBlock, &block)), RC_INVALID_ARG) << "no such zone";
    ASSERT_EQ(accessor->GetFirstBlock(0, kWalkByBlock, &block), RC_OK);
    ASSERT_EQ(accessor->GetNextBlock(0, block, &next), RC_OK);
    // block is now the last but one, since next was returned after it. The refusal does not end
    // the walk: the loop below goes on from next and reaches RC_NOT_FOUND, where an ended walk
    // would give RC_FAILED.
    EXPECT_EQ(ResultCode(accessor->GetNextBlock(0, block, &next)), RC_FAILED) << "not the block returned last";
    // To the end: then 0x037, the output untouched.
    block = next;
    // Declared outside the loop so that the code which ended it can be checked. Any failure stops
    // the loop, and only RC_NOT_FOUND means the end of the zone.
    Result r = RC_OK;
    while (Succeeded(r = accessor->GetNextBlock(0, block, &next))) block = next;
    EXPECT_EQ(ResultCode(r), RC_NOT_FOUND);
    next = 0xDEAD;
    // Asking again at the end repeats RC_NOT_FOUND, so reaching the end does not discard the walk.
    EXPECT_EQ(ResultCode(accessor->GetNextBlock(0, block, &next)), RC_NOT_FOUND);
    EXPECT_EQ(next, 0xDEADu);
    // A walk in the other order ends the walk that ran.
    ASSERT_EQ(accessor->GetFirstBlock(0, kWalkByBlock, &block), RC_OK);
    uint32_t other = 0;
    ASSERT_EQ(accessor->GetFirstBlock(0, kWalkByPositionDesc, &other), RC_OK);
    // The position walk now expects other as the block returned last. Were block the same number,
    // passing it would be a valid call, so 0xFFFF stands in for it then.
    EXPECT_EQ(ResultCode(accessor->GetNextBlock(0, block == other ? 0xFFFF : block, &next)), RC_FAILED);
}

TEST_F(PlainAccessor, ReadBlockChecksItsArgumentsBeforeReading) {
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    const auto zones = ZonesOf(accessor.Get());
    const VoBlockZoneInfo& a = zones[0];  // 16 KiB blocks of 4 KiB units, header 1 byte
    // Both buffers are larger than any size the cases claim (16896 data bytes and two header bytes
    // at most), so a check that wrongly let a case through could not write past them.
    std::vector<uint8_t> data(64 * 1024), header(8);
    uint32_t dataLength = 0, headerLength = 0;
    struct Case {
        uint32_t zone, block, dataSize, headerSize;
        uint32_t code;
        const char* what;
    };
    // Each bad case breaks one rule. 16 KiB + 512 is larger than the block but not a multiple of
    // 4096; 8 KiB is a multiple but too small. A zone out of range gives RC_BAD_DATA here, while
    // GetFirstBlock answers RC_INVALID_ARG.
    const Case cases[] = {
        {0, 0, 16 * 1024, a.headerSize, RC_OK, "block 0, buffers of the zone's sizes"},
        {0, 0, 16 * 1024 + 512, a.headerSize, RC_BAD_DATA, "data size not a multiple of the unit size"},
        {0, 0, 16 * 1024, a.headerSize + 1, RC_BAD_DATA, "header size other than the zone's"},
        {0, 0, 8 * 1024, a.headerSize, RC_BAD_DATA, "data buffer smaller than the block"},
        {0, 4, 16 * 1024, a.headerSize, RC_BAD_DATA, "block 4 is not stored"},
        {0, a.highestBlock + 1, 16 * 1024, a.headerSize, RC_BAD_DATA, "beyond the highest stored block"},
        {2, 0, 16 * 1024, a.headerSize, RC_BAD_DATA, "no such zone"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResultCode(accessor->ReadBlock(c.zone, c.block, data.data(), c.dataSize, header.data(), c.headerSize,
                                                 &dataLength, &headerLength)),
                  c.code)
            << c.what;
    }
    auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
    uint32_t crc = 0, plainSize = 0, storedSize = 0;
    // This first call also supplies storedSize, which the next one needs to offer a buffer exactly
    // one byte too short.
    ASSERT_EQ(plain->ReadStoredBlock(0, 0, data.data(), static_cast<uint32_t>(data.size()), &crc, &plainSize,
                                     &storedSize),
              RC_OK);
    // The plain size includes the header: 1 + 16384 = 16385 bytes.
    EXPECT_EQ(plainSize, a.headerSize + 16u * 1024);
    // storedSize - 1 is passed by value, so it is fixed before the call can write to storedSize
    // through the pointer.
    EXPECT_EQ(ResultCode(plain->ReadStoredBlock(0, 0, data.data(), storedSize - 1, &crc, &plainSize, &storedSize)),
              RC_NO_MEMORY)
        << "a buffer below the stored size";
    EXPECT_EQ(ResultCode(plain->ReadStoredBlock(0, 4, data.data(), 64 * 1024, &crc, &plainSize, &storedSize)),
              RC_BAD_DATA)
        << "not stored";
}

TEST_F(PlainAccessor, ReadSectorsZeroFillsWhatNoUnitCovers) {
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    struct Case {
        uint64_t first;
        uint32_t count;
        uint32_t found;
        const char* what;
    };
    // With eight sectors a unit, sectors 24..31 are unit 3 and 32..39 are unit 4, so 8 of 16 are
    // found: found counts sectors, not units. The last case starts two below the end of the 64-bit
    // range; sector numbers that wrapped would reach sectors 0 and 1, which are stored, and give 2
    // in place of 0.
    const Case cases[] = {
        {1024, 1024, 0, "the gap between the two zones"},
        {24, 16, 8, "unit 3 (stored), then unit 4 (absent)"},
        {5 * 8 + 3, 2, 2, "the middle of unit 5"},
        {2559, 4, 1, "the last sector of zone 1 and beyond the volume"},
        {~uint64_t{0} - 1, 4, 0, "the end of the sector numbers"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(uint64_t{c.count} * 512, 0xEE);
        // Starts at a value no case expects, so a count that was not written shows up.
        uint32_t found = 12345;
        ASSERT_EQ(accessor->ReadSectors(c.first, buffer.data(), c.count, &found), RC_OK) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
        // The chain's own model supplies the expected bytes for windows near the volume, using
        // version 3, the state that all the files together show. The window at the end of the
        // number range is compared with zeros directly.
        if (c.first < 4096) {
            EXPECT_EQ(buffer, chain->ExpectedSectors(3, 0, c.first, c.count)) << c.what;
        } else {
            EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0)) << c.what;
        }
    }
    uint32_t found = 0;
    EXPECT_EQ(ResultCode(accessor->ReadSectors(0, nullptr, 1, &found)), RC_INVALID_ARG);
}

// One plain volume laid out by hand: blocks of 512-byte units stored plain
// (no converter), their data index, and a zone record whose counts and
// CRCs a case may get wrong.
struct HandBlock {
    // Blocks must be given in ascending number, because HandMadeVolume takes the last one's number
    // as the zone's highest block. The number also seeds the block's data pattern.
    uint32_t number;
    // A bit map of the units the block holds, lowest bit first: 0x03 marks units 0 and 1, 0xF0
    // marks units 4 to 7. A sound block has as many bits set as it has units of data.
    uint8_t header;
    uint32_t units;  // units of data stored behind the header
    bool wrongCrc = false;
};
std::string HandMadeVolume(const TempFolder& dir, const std::string& name, const std::vector<HandBlock>& blocks,
                           uint32_t countedBlocks) {
    // Lays out the data area in order: the blocks, then their index, then the volume data ext that
    // points at the index. Every position is taken from the current size of image.data, so nothing
    // may be inserted before bytes already placed.
    TestImage image;
    image.head = {{kItemImageSet, Pattern(176, 9)}};
    std::vector<VoDataIndexRecord> index;
    for (const HandBlock& block : blocks) {
        const std::vector<uint8_t> data = Pattern(block.units * 512, static_cast<uint8_t>(block.number));
        // The CRC covers the units without the header byte in front of them. Flipping one bit of
        // the result is enough to make it mismatch while the data stays intact.
        const uint32_t crc = VoCrc32(data.data(), data.size()) ^ (block.wrongCrc ? 1u : 0u);
        // The position is read before the block is appended, so it points at the header byte.
        // Stored and plain sizes are equal as nothing is converted: two units take 1 + 1024 = 1025
        // bytes, so the next block starts 1025 bytes further on.
        index.push_back({block.number, 1 + block.units * 512, 1 + block.units * 512, crc, image.data.size()});
        image.data.push_back(block.header);
        image.data.insert(image.data.end(), data.begin(), data.end());
    }
    VoBlockZoneRecord zone{};
    // The index is stored plain as well, so both sizes are the number of records times the record
    // size.
    zone.indexPlainSize = zone.indexStoredSize = static_cast<uint32_t>(index.size() * sizeof(VoDataIndexRecord));
    zone.indexPosition = image.data.size();
    zone.indexCrc = VoCrc32(index.data(), zone.indexPlainSize);
    // Eight units of 512 bytes make a block, so sectors 0..63 give room for blocks 0 to 7.
    // countedBlocks goes in unchecked, which lets a case disagree with the index.
    zone.info = {4096, 512, 1, 512, 0, 63, countedBlocks, blocks.empty() ? 0 : blocks.back().number};
    const std::vector<uint8_t> indexBytes = BytesOf(index);
    image.data.insert(image.data.end(), indexBytes.begin(), indexBytes.end());
    const std::vector<TestItem> ext{{kItemVolumeInfo, std::vector<uint8_t>(kVolumeInfoSize, 1)},
                                    {kItemBlockZones, BytesOf(std::vector<VoBlockZoneRecord>{zone})}};
    EXPECT_TRUE(AddDataEntry(image, {{0, Blob(kMagicVolDataExt, kVolDataExtVersionNor, ext)}}, TestConversion{}));
    // Read after AddDataEntry, so that the recorded length covers the blocks, the index and the
    // volume data ext.
    const uint64_t length = image.data.size();
    const VoVersionRecord version{};
    image.tail.push_back({kItemFileLengths, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&length),
                                                                 reinterpret_cast<const uint8_t*>(&length) + 8)});
    image.tail.push_back({kItemVersionRecords, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&version),
                                                                    reinterpret_cast<const uint8_t*>(&version) + 32)});
    const std::vector<uint8_t> bytes = image.Build();
    const std::string path = dir / name;
    EXPECT_TRUE(WriteWholeFile(path, std::string(bytes.begin(), bytes.end())));
    return path;
}

TEST(CheckImageOfHandMadeVolumes, EveryCountedBlockIsReadAndChecked) {
    TempFolder dir;
    // The set bits match the units stored: two for 0x03, one for 0x01, four for 0xF0. Blocks 2 to
    // 4 are absent, so the index has a hole as well.
    const std::vector<HandBlock> good{{0, 0x03, 2}, {1, 0x01, 1}, {5, 0xF0, 4}};
    struct Case {
        std::vector<HandBlock> blocks;
        uint32_t counted;
        uint32_t code;
        const char* what;
    };
    const Case cases[] = {
        {good, 3, RC_OK, "three blocks, counted right"},
        {good, 4, RC_BAD_DATA, "the zone counts a block its index does not hold"},
        {good, 2, RC_BAD_DATA, "the index holds a block the zone does not count"},
        {{{0, 0x03, 2}, {1, 0x03, 1}}, 2, RC_BAD_DATA, "a header that marks two units over one unit of data"},
        {{{0, 0x03, 2}, {1, 0x01, 1, true}}, 2, RC_BAD_DATA, "a data CRC that does not match"},
    };
    // Names the files v0, v1 and so on in the order of the cases. The reads below reopen v0 and v3
    // by name, so a case inserted or moved must keep the good volume first and the bad header
    // fourth.
    int n = 0;
    for (const Case& c : cases) {
        ComPtr<CVoImgUser> user(new CVoImgUser());
        ASSERT_EQ(user->AddImageFile(
                      U16(HandMadeVolume(dir, std::string("v").append(std::to_string(n++)), c.blocks, c.counted))
                          .c_str()),
                  RC_OK);
        // Open succeeds for the damaged volumes too; miscounted blocks, a wrong header and a wrong
        // CRC come to light when CheckImage reads the blocks.
        ASSERT_EQ(user->Open(nullptr, 0), RC_OK) << c.what;
        EXPECT_EQ(ResultCode(user->CheckImage(nullptr)), c.code) << c.what;
    }
    // Sector reads of the good volume: block 5 holds units 4..7, i.e. sectors 44..47.
    ComPtr<CVoImgUser> user(new CVoImgUser());
    ASSERT_EQ(user->AddImageFile(U16(dir / "v0").c_str()), RC_OK);
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    // 48 sectors are blocks 0 to 5 at eight sectors a block, so the window ends exactly where
    // block 5 does.
    std::vector<uint8_t> sectors(512 * 48);
    uint32_t found = 0;
    ASSERT_EQ(accessor->ReadSectors(0, sectors.data(), 48, &found), RC_OK);
    // One term for each stored block, in order. The absent blocks 2 to 4 and the unmarked units
    // are zero-filled and not counted.
    EXPECT_EQ(found, 2u + 1u + 4u);
    const std::vector<uint8_t> block5 = Pattern(4 * 512, 5);
    // Block 5 starts at sector 5 * 8 = 40. Its header 0xF0 leaves out units 0 to 3, so the first
    // stored unit belongs at sector 44: data is packed in storage and spread out by the header
    // bits when read.
    EXPECT_EQ(std::vector<uint8_t>(sectors.begin() + 44 * 512, sectors.end()), block5);
    EXPECT_EQ(std::vector<uint8_t>(sectors.begin() + 40 * 512, sectors.begin() + 44 * 512),
              std::vector<uint8_t>(4 * 512, 0));
    // A header that marks more units than its data holds fails the sector read, not only the check.
    ComPtr<CVoImgUser> bad(new CVoImgUser());
    ASSERT_EQ(bad->AddImageFile(U16(dir / "v3").c_str()), RC_OK);
    ASSERT_EQ(bad->Open(nullptr, 0), RC_OK);
    ComPtr<IVoVolNorAccessor> badAccessor = AccessorOf(bad.Get(), 0);
    // Sectors 8..15 are block 1, whose header marks two units over 512 bytes of data.
    EXPECT_EQ(ResultCode(badAccessor->ReadSectors(8, sectors.data(), 8, &found)), RC_BAD_DATA);
    // The failed read leaves the accessor usable, and a bad block spoils only the windows that
    // need it.
    EXPECT_EQ(badAccessor->ReadSectors(0, sectors.data(), 8, &found), RC_OK) << "block 0 is sound";
}

TEST(OverlappingZones, TheZoneThatBeginsLastHoldsTheSectorsTheyShare) {
    TempFolder dir;
    ImageChainOptions options;
    options.name = u"overlap";
    CImageChainBuilder chain(dir.Path(), options);
    std::vector<ImageVolume> volumes(1);
    // Zone 1 (sectors 32..95) begins inside zone 0 (0..63); only zone 0 stores unit 5 (sectors 40..47).
    volumes[0].zones = {ZoneWithUnits(ImageZone::Plain(4096, 4096, 64), {0, 5}, 1),
                        ZoneWithUnits(ImageZone::Plain(4096, 4096, 64, 512, 32), {0}, 50)};
    ASSERT_EQ(chain.AddVersion(kBackupFull, volumes), RC_OK);
    ComPtr<CVoImgUser> user = UserOver(chain, chain.Files());
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    std::vector<uint8_t> buffer(512 * 96);
    uint32_t found = 0;
    ASSERT_EQ(accessor->ReadSectors(0, buffer.data(), 96, &found), RC_OK);
    // The builder's own record of the units, keyed by unit number within the zone. Zone 1's unit 0
    // is therefore sector 32 of the volume.
    const auto& zone0 = chain.Content(0)[0].zones[0].units;
    const auto& zone1 = chain.Content(0)[0].zones[1].units;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4096), zone0.at(0));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 32 * 512, buffer.begin() + 40 * 512), zone1.at(0));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 40 * 512, buffer.begin() + 48 * 512), std::vector<uint8_t>(4096, 0))
        << "zone 1 stores nothing there; zone 0's unit 5 is hidden";
    // Eight sectors from zone 0's unit 0 and eight from zone 1's unit 0. The hidden unit 5 does
    // not count as found.
    EXPECT_EQ(found, 16u);
}

// What ReadSectors must show of one sector: the last zone in first-sector
// order (zone order among equal first sectors) that encloses it decides,
// with its stored unit or zeros.
std::vector<uint8_t> ModelSector(const std::vector<ImageZone>& zones, uint64_t sector, bool* stored) {
    std::vector<uint32_t> order(zones.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable: zones with the same first sector keep their zone order, so the
    // backward walk below meets the later one first.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return zones[a].info.firstSector < zones[b].info.firstSector; });
    *stored = false;
    // Runs from the zone that begins last to the one that begins first, so the first zone
    // enclosing the sector is the deciding one.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const VoBlockZoneInfo& info = zones[*it].info;
        if (sector < info.firstSector || sector > info.lastSector) continue;
        // Fixed to 512-byte sectors, so this model cannot serve zones of another sector size.
        const uint64_t perUnit = info.unitSize / 512;
        const auto unit = zones[*it].units.find((sector - info.firstSector) / perUnit);
        // Leaves the loop and does not try the next zone: a deciding zone without the unit shows
        // zeros, even where a zone beneath it has data.
        if (unit == zones[*it].units.end()) break;
        *stored = true;
        // Offset of the sector inside its unit. In the overlapping volume, sector 55 falls to zone
        // 1 (first sector 44, two sectors a unit): 11 / 2 is unit 5 with remainder 1, so its bytes
        // start at 512.
        const auto from = unit->second.begin() + static_cast<long>((sector - info.firstSector) % perUnit * 512);
        return std::vector<uint8_t>(from, from + 512);
    }
    return std::vector<uint8_t>(512, 0);
}

// Four zones of different geometry that overlap one another and the gaps between them.
std::vector<ImageVolume> OverlappingVolume() {
    std::vector<ImageVolume> volumes(1);
    // The overlaps hide stored data on purpose. Zone 0's unit 31 (248..255) lies under zone 2's
    // unit 6, which is not stored, and zone 1's units 0 and 1 (44..47) lie under zone 3's absent
    // unit 0; both places must read as zeros. Changing a unit list can remove such a case without
    // failing a test.
    volumes[0].zones = {
        // 0..255: four 4 KiB units a block.
        ZoneWithUnits(ImageZone::Plain(16 * 1024, 4096, 256), {0, 1, 2, 4, 6, 7, 9, 10, 11, 20, 31}, 1),
        // 44..91, inside zone 0 and beginning in the middle of its unit 5: 1 KiB units.
        ZoneWithUnits(ImageZone::Plain(8 * 1024, 1024, 48, 512, 44), {0, 1, 2, 5, 9, 10, 11, 12, 23}, 40),
        // 200..263, over zone 0's end and beyond it.
        ZoneWithUnits(ImageZone::Plain(4096, 4096, 64, 512, 200), {0, 2, 3, 7}, 80),
        // 44..51, beginning with zone 1: later in zone order, so it wins there.
        ZoneWithUnits(ImageZone::Plain(4096, 2048, 8, 512, 44), {1}, 120),
    };
    return volumes;
}

TEST(OverlappingZones, EveryWindowOfSectorsReadsAsSectorBySectorLookups) {
    TempFolder dir;
    ImageChainOptions options;
    options.name = u"windows";
    options.compression = 3;
    CImageChainBuilder chain(dir.Path(), options);
    ASSERT_EQ(chain.AddVersion(kBackupFull, OverlappingVolume()), RC_OK);
    ComPtr<CVoImgUser> user = UserOver(chain, chain.Files());
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    const std::vector<ImageZone>& zones = chain.Content(0)[0].zones;

    // The highest zone ends at sector 263, so sectors 264..269 belong to no zone.
    constexpr uint64_t kEnd = 270;  // a few sectors beyond every zone
    std::vector<uint8_t> want;
    std::vector<bool> stored;
    // The expected bytes of the whole range are worked out once, sector by sector. A window is
    // then compared with a slice of them, so any dependence of ReadSectors on where a window
    // starts or ends shows up.
    for (uint64_t sector = 0; sector < kEnd; ++sector) {
        bool isStored = false;
        const std::vector<uint8_t> bytes = ModelSector(zones, sector, &isStored);
        want.insert(want.end(), bytes.begin(), bytes.end());
        stored.push_back(isStored);
    }
    // Lengths from a single sector to the whole range make windows begin and end inside units,
    // blocks and zones. The 270-sector length fits just once, at sector 0.
    for (const uint32_t count : {1u, 5u, 17u, 40u, 270u}) {
        for (uint64_t first = 0; first + count <= kEnd; ++first) {
            std::vector<uint8_t> buffer(uint64_t{count} * 512, 0xEE);
            uint32_t found = 0;
            ASSERT_EQ(accessor->ReadSectors(first, buffer.data(), count, &found), RC_OK) << first << "+" << count;
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), want.begin() + static_cast<long>(first * 512)))
                << "sectors " << first << "+" << count;
            // found must equal the number of sectors in the window that the model took from a
            // stored unit. A unit hidden by a later zone does not count.
            EXPECT_EQ(found, std::count(stored.begin() + static_cast<long>(first),
                                        stored.begin() + static_cast<long>(first + count), true))
                << "sectors " << first << "+" << count;
        }
    }
}

// The overlapping volume as a plain accessor shows it, for what maps sectors onto blocks.
class OverlappingZonesMap : public testing::Test {
protected:
    // Static because it is called while the member chain is being initialised, before the fixture
    // object is complete.
    static ImageChainOptions Options() {
        ImageChainOptions options;
        options.name = u"pieces";
        return options;
    }
    void SetUp() override {
        ASSERT_EQ(chain.AddVersion(kBackupFull, OverlappingVolume()), RC_OK);
        user = UserOver(chain, chain.Files());
        accessor = AccessorOf(user.Get(), 0);
        plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
        ASSERT_NE(plain, nullptr);
    }

    TempFolder dir;
    // Depends on dir, so it has to be declared after it: members are initialised in order of
    // declaration.
    CImageChainBuilder chain{dir.Path(), Options()};
    ComPtr<CVoImgUser> user;
    ComPtr<IVoVolNorAccessor> accessor;
    // Borrowed from accessor and not released on its own; it is valid for as long as accessor
    // holds the object.
    CVoVolNorAccessor* plain = nullptr;
};

// MapSectors tells, without reading, which block serves each sector: the
// block it names, read and decoded, must hold exactly what the model shows
// there, and a sector the model shows as zeros must lie in no stored unit.
TEST_F(OverlappingZonesMap, EveryWindowMapsOntoTheBlocksThatServeIt) {
    const std::vector<ImageZone>& zones = chain.Content(0)[0].zones;
    const std::vector<VoBlockZoneInfo> infos = ZonesOf(accessor.Get());

    constexpr uint64_t kEnd = 270;
    for (const uint32_t count : {1u, 7u, 40u, 270u}) {
        // Steps by three to limit the work, since each stored piece costs a block read. Three
        // shares no factor with the unit sizes of 2, 4 and 8 sectors, so the starts still fall on
        // varied offsets within a unit.
        for (uint64_t first = 0; first + count <= kEnd; first += 3) {
            std::vector<VoSectorPiece> pieces;
            ASSERT_EQ(plain->MapSectors(first, count, &pieces), RC_OK);
            uint64_t next = first;
            for (const VoSectorPiece& piece : pieces) {
                ASSERT_EQ(piece.firstSector, next) << "the pieces follow one another";
                ASSERT_GT(piece.sectorCount, 0u);
                next += piece.sectorCount;
                std::vector<uint8_t> header, data;
                uint32_t sectorsPerUnit = 1;
                // A piece that is not stored names no usable block, so its zone and record are
                // left alone and its sectors are expected to be zeros.
                if (piece.stored) {
                    const VoBlockZoneInfo& info = infos.at(piece.zone);
                    // sectorInBlock counts from the block's start, not from the start of the piece
                    // or the zone. A piece that ran past the block would index beyond the data
                    // read below.
                    ASSERT_LE(piece.sectorInBlock + piece.sectorCount, info.blockSize / 512) << "one block a piece";
                    sectorsPerUnit = info.unitSize / 512;
                    header.resize(info.headerSize);
                    data.resize(info.blockSize);
                    uint32_t dataLength = 0, headerLength = 0;
                    ASSERT_EQ(accessor->ReadBlock(piece.zone, piece.record.blockNumber, data.data(), info.blockSize,
                                                  header.data(), info.headerSize, &dataLength, &headerLength),
                              RC_OK);
                }
                for (uint32_t k = 0; k < piece.sectorCount; ++k) {
                    bool stored = false;
                    const std::vector<uint8_t> want = ModelSector(zones, piece.firstSector + k, &stored);
                    bool inUnit = false;
                    std::vector<uint8_t> got(512, 0);
                    if (piece.stored) {
                        const uint32_t sector = piece.sectorInBlock + k;
                        const uint32_t unit = sector / sectorsPerUnit;
                        // Bit unit % 8 of header byte unit / 8, lowest bit first, tells whether
                        // the unit is stored. The size comparison comes first to keep the header
                        // index in range.
                        inUnit = unit < header.size() * 8 && (header[unit / 8] >> (unit % 8) & 1);
                        uint32_t rank = 0;
                        // Units are packed without gaps, so a unit's place is the number of marked
                        // units before it. For sector 92, unit 11 of zone 0 is unit 3 of its
                        // block, behind units 1 and 2: rank 2, eight sectors a unit and remainder
                        // 4 give byte 20 * 512 = 10240.
                        for (uint32_t u = 0; u < unit; ++u) rank += header[u / 8] >> (u % 8) & 1;
                        const size_t at = (size_t{rank} * sectorsPerUnit + sector % sectorsPerUnit) * 512;
                        if (inUnit)
                            got.assign(data.begin() + static_cast<long>(at),
                                       data.begin() + static_cast<long>(at + 512));
                    }
                    // Checked apart from the bytes, because a stored block may lack this
                    // particular unit. The piece then counts as stored while the sector must still
                    // read as zeros.
                    ASSERT_EQ(inUnit, stored) << "sector " << piece.firstSector + k;
                    ASSERT_EQ(got, want) << "sector " << piece.firstSector + k;
                }
            }
            // Together with the check that each piece starts where the last one ended, this shows
            // there is no gap, no overlap and nothing beyond the request.
            EXPECT_EQ(next, first + count) << "the pieces cover the request";
        }
    }
}

// The next stored sector of every sector is the first one at or after it
// whose piece MapSectors calls stored, and none past the last stored block.
TEST_F(OverlappingZonesMap, TheNextStoredSectorIsTheFirstThatMapsOntoAStoredBlock) {
    constexpr uint64_t kEnd = 270;
    std::vector<VoSectorPiece> pieces;
    ASSERT_EQ(plain->MapSectors(0, kEnd, &pieces), RC_OK);
    // One entry more than there are sectors: the last sector looks at want[sector + 1], and the
    // loop below also asks from kEnd itself. Both need the "none" value there.
    std::vector<uint64_t> want(kEnd + 1, CVoVolNorAccessor::kNoStoredSector);
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
        for (uint64_t k = piece->sectorCount; k-- > 0;) {
            // Filled from the last sector down, so want[sector + 1] is already final when it is
            // copied. A sector without a stored block thus inherits the nearest stored one after
            // it.
            const uint64_t sector = piece->firstSector + k;
            want[sector] = piece->stored ? sector : want[sector + 1];
        }
    for (uint64_t first = 0; first < kEnd + 1; ++first) {
        uint64_t next = 0;
        ASSERT_EQ(plain->NextStoredSector(first, &next), RC_OK);
        EXPECT_EQ(next, want[first]) << "from sector " << first;
    }
    uint64_t next = 0;
    // The largest sector number must give "none" and not wrap around to the start of the volume,
    // where stored blocks exist.
    ASSERT_EQ(plain->NextStoredSector(UINT64_MAX, &next), RC_OK);
    EXPECT_EQ(next, CVoVolNorAccessor::kNoStoredSector);
}

// Along a chain the next stored sector follows what each version shows:
// holes at the start and the end of the full, a block an incremental stores
// inside the full's hole, a differential that does not see it, and an
// incremental on the differential that fills the first hole.
TEST(NextStoredSector, FollowsTheBlocksEachVersionOfAChainShows) {
    TempFolder dir;
    ImageChainOptions options;
    options.name = u"holes";
    options.compression = 3;
    CImageChainBuilder chain(dir.Path(), options);
    constexpr uint32_t kBlock = 16 * 1024, kUnit = 4096, kBlocks = 32;
    // 32 sectors and 4 units a block, so the 32 blocks cover sectors 0 to 1023.
    constexpr uint64_t kSectorsPerBlock = kBlock / 512, kUnitsPerBlock = kBlock / kUnit;
    std::vector<ImageVolume> full(1);
    // Units 13, 17 and 81 fall into blocks 3, 4 and 20 (13 / 4 = 3, 17 / 4 = 4, 81 / 4 = 20).
    full[0].zones = {ZoneWithUnits(ImageZone::Plain(kBlock, kUnit, kBlocks * kSectorsPerBlock), {13, 17, 81}, 1)};
    ASSERT_EQ(chain.AddVersion(kBackupFull, full), RC_OK);
    // The changes land in blocks 10 (unit 42), 30 (unit 120) and 0 (unit 1). Order matters: the
    // differential refers to the full and so drops block 10, and the last incremental builds on
    // the differential.
    const std::pair<uint32_t, uint64_t> later[] = {{kBackupIncremental, 10 * kUnitsPerBlock + 2},
                                                   {kBackupDifferential, 30 * kUnitsPerBlock},
                                                   {kBackupIncremental, 1}};
    for (const auto& [kind, unit] : later) {
        std::vector<ImageVolume> change(1);
        change[0].zones = {ZoneWithUnits(ImageZone::Plain(kBlock, kUnit, kBlocks * kSectorsPerBlock), {unit}, 9)};
        ASSERT_EQ(chain.AddVersion(kind, change), RC_OK);
    }
    // version -> the blocks it shows stored
    const std::vector<std::vector<uint64_t>> stored = {{3, 4, 20}, {3, 4, 10, 20}, {3, 4, 20, 30}, {0, 3, 4, 20, 30}};
    for (uint32_t version = 0; version < chain.VersionCount(); ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::vector<uint64_t> blocks;
        for (const auto& unit : chain.Content(version)[0].zones[0].units) blocks.push_back(unit.first / kUnitsPerBlock);
        // std::unique removes equal neighbours only, so this relies on the units coming in
        // ascending order. The searches below need the sorted list too.
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        ASSERT_EQ(blocks, stored[version]) << "the chain shows what the test means";
        std::vector<std::string> files;
        // Opening the files up to this version makes the accessor show that version. The range
        // takes begin and end from two calls, which works only while FilesOfVersion returns a
        // reference to the same list.
        for (uint32_t v = 0; v <= version; ++v)
            files.insert(files.end(), chain.FilesOfVersion(v).begin(), chain.FilesOfVersion(v).end());
        ComPtr<CVoImgUser> user = UserOver(chain, files);
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
        auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
        ASSERT_NE(plain, nullptr);
        // A step of 5 has no factor in common with the 32 sectors of a block, so the starts move
        // through different offsets in a block.
        for (uint64_t first = 0; first <= kBlocks * kSectorsPerBlock; first += 5) {
            // Rounds first up to a block start and looks for the first stored block from there on.
            // In version 0, sector 165 gives (165 + 31) / 32 = 6, the next stored block is 20, and
            // the answer is sector 640.
            const auto block =
                std::lower_bound(blocks.begin(), blocks.end(), (first + kSectorsPerBlock - 1) / kSectorsPerBlock);
            uint64_t want = CVoVolNorAccessor::kNoStoredSector;
            // A start inside a stored block is its own answer: sector 100 lies in block 3
            // (96..127) and stays 100. Stored means the block, not the unit: from sector 0 the
            // answer in version 0 is 96, although unit 13 begins at sector 104.
            if (first % kSectorsPerBlock != 0 &&
                std::binary_search(blocks.begin(), blocks.end(), first / kSectorsPerBlock))
                want = first;  // inside a stored block
            else if (block != blocks.end()) want = *block * kSectorsPerBlock;
            uint64_t next = 0;
            ASSERT_EQ(plain->NextStoredSector(first, &next), RC_OK);
            EXPECT_EQ(next, want) << "from sector " << first;
        }
    }
}

// The geometry alone (what a listing shows) is the zone list's infos, field
// for field, for every shape a zone list takes; and reading it loads no zone
// list, so the block operations still wait for one.
TEST(ZoneGeometry, IsTheZoneListsInfosWithoutLoadingIt) {
    ImageZone dense = ImageZone::Plain(4096, 1024, 256);
    // Fills 32 units of 1 KiB, which makes eight full blocks in a row from the start of the zone.
    for (uint64_t unit = 0; unit < 32; ++unit) dense.SetUnit(unit, static_cast<uint8_t>(unit));
    std::vector<ImageVolume> several = OverlappingVolume();
    // Lies far beyond the other zones, at sectors 4096..4159, and checks that a zone storing
    // nothing is still listed.
    several[0].zones.push_back(ImageZone::Plain(8192, 4096, 64, 512, 4096));  // no block stored
    struct Case {
        const char* what;
        std::vector<ImageVolume> volumes;
        uint32_t compression;
    };
    // The sparse zone has 2^24 sectors, or 2097152 units of eight, so unit 2097151 is its very
    // last. In the final case a sector is as large as a unit.
    const Case cases[] = {
        {"one dense zone", {ImageVolume::Single(dense)}, 0},
        {"one sparse zone over a large range",
         {ImageVolume::Single(
             ZoneWithUnits(ImageZone::Plain(16384, 4096, uint64_t{1} << 24), {3, 1000001, 2097151}, 7))},
         3},
        {"several zones that overlap, with gaps and an empty zone", several, 0},
        {"4 KiB sectors", {ImageVolume::Single(ZoneWithUnits(ImageZone::Plain(16384, 4096, 128, 4096), {0, 9}, 2))}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        ImageChainOptions options;
        options.compression = c.compression;
        CImageChainBuilder chain(dir.Path(), options);
        ASSERT_EQ(chain.AddVersion(kBackupFull, c.volumes), RC_OK);
        ComPtr<CVoImgUser> user = UserOver(chain, chain.Files());
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
        auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
        ASSERT_NE(plain, nullptr);
        std::vector<VoBlockZoneInfo> geometry;
        // Has to come before ZonesOf, which loads the zone list. With the order reversed, the
        // check for RC_NOT_READY below would prove nothing.
        ASSERT_EQ(plain->GetZoneGeometry(&geometry), RC_OK);
        uint32_t block = 0;
        EXPECT_EQ(ResultCode(accessor->GetFirstBlock(0, kWalkByBlock, &block)), RC_NOT_READY)
            << "the geometry loaded no zone list";
        // Loads the list at last, to compare it with the geometry read without it.
        const std::vector<VoBlockZoneInfo> zones = ZonesOf(accessor.Get());
        ASSERT_EQ(geometry.size(), c.volumes[0].zones.size());
        ASSERT_EQ(geometry.size(), zones.size());
        // memcmp compares whole records, so a field added to VoBlockZoneInfo is covered without a
        // change here, but any padding in it would have to match as well.
        for (size_t z = 0; z < zones.size(); ++z)
            EXPECT_EQ(std::memcmp(&geometry[z], &zones[z], sizeof(VoBlockZoneInfo)), 0) << "zone " << z;
    }
}

TEST_F(HandMadeVolumes, TheGeometryRefusesWhatTheZoneListRefuses) {
    struct Case {
        uint32_t volume;
        uint32_t code;
        size_t zones;
        const char* what;
    };
    // Mixed sector sizes are fine for a listing, although ReadSectors refuses the same volume.
    const Case cases[] = {
        {2, RC_BAD_DATA, 0, "no item 0x400001"},
        {4, RC_BAD_DATA, 0, "sector size 0"},
        {5, RC_OK, 2, "zones of two sector sizes"},
    };
    for (const Case& c : cases) {
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), c.volume);
        // Starts with three entries so that leftovers show: a refusal must empty the vector, and
        // success must replace its content with the two zones, not append to it.
        std::vector<VoBlockZoneInfo> geometry(3);
        EXPECT_EQ(ResultCode(dynamic_cast<CVoVolNorAccessor*>(accessor.Get())->GetZoneGeometry(&geometry)), c.code)
            << c.what;
        EXPECT_EQ(geometry.size(), c.zones) << c.what;
        uint32_t count = 0;
        // The size query of a sound list answers RC_FAILED while reporting the count, so that is
        // the code to expect where the geometry gives RC_OK. For a refused list both calls give
        // the same code.
        EXPECT_EQ(ResultCode(accessor->GetBlockZones(nullptr, 0, &count)), c.code == RC_OK ? RC_FAILED : c.code)
            << c.what << ": the zone list's size query agrees";
    }
}

}  // namespace
}  // namespace imgmerge::test
