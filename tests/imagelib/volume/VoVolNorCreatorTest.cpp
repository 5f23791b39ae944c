/*
 * Builds small images through the volume creators for plain, FAT and NTFS volumes, then opens the
 * written files and checks the zone tables, block indexes and maps found in them. A test takes a
 * creator from the shared image maker, adds or inherits zones, writes blocks and calls the
 * creator's Finish before the maker's. A scripted host supplies the image files, and its record of
 * requests also shows when a refused call wrote nothing. Inheritance is driven by a fake source
 * volume whose index tables the test fills by hand, so the source can be inspected before and
 * after Finish.
 */
#include "imagelib/volume/VoVolNorCreator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/format/VoCrc32.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/volume/VoVolFatCreator.h"
#include "imagelib/volume/VoVolNtfsCreator.h"
#include "support/ImageReadback.h"
#include "support/ImageSetBuilder.h"
#include "support/ScriptedImageHost.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::CImageReadback;

// Blocks of 4096 bytes hold 4096 / 512 = 8 units, so the one-byte block header has one bit per
// unit. Both sector bounds are inclusive, which makes 0 to 8191 a zone of 8192 sectors. The last
// two values are results that the creator's Finish fills in, so they start at 0.
constexpr VoBlockZoneInfo kZone{4096, 512, 1, 512, 0, 8191, 0, 0};

// A source volume for InheritBlockZones: a plain accessor over given tables.
class CFakeAccessor : public CInterfaceImpl<IVoVolNorAccessor>, public IVoVolZoneTableSource {
public:
    // The id is the single one that QueryInterface will answer to. Tests pass another id to pose
    // as an NTFS volume or as an object that is no volume at all.
    explicit CFakeAccessor(uint32_t answers = kIidVolNorAccessor) : m_answers(answers) {}

    // No reference is added here, so the pointer handed out relies on the test's own ComPtr
    // keeping the object alive.
    Result QueryInterface(uint32_t id, void** out) override {
        if (!out || id != m_answers) return MakeResult(__LINE__, MODULE_MERGE, RC_FAILED);
        *out = static_cast<IVoVolNorAccessor*>(this);
        return RC_OK;
    }
    Result GetInfo(uint32_t, void*, uint32_t, uint32_t*) override { return RC_OK; }
    // Reports the number of zones in any case and copies them only when the caller's count matches
    // it exactly. A caller can therefore ask with a null array first, size its buffer, and ask
    // again.
    Result GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) override {
        *zoneCount = static_cast<uint32_t>(infos.size());
        if (zones && count == infos.size()) std::memcpy(zones, infos.data(), count * sizeof(VoBlockZoneInfo));
        return RC_OK;
    }
    // The block and sector reads report success without touching their output arguments.
    // Inheriting is about zones and index tables, so no test here depends on block contents from
    // this source.
    Result GetBlockInfo(uint32_t, uint32_t, uint32_t*, uint32_t*) override { return RC_OK; }
    Result ReadBlock(uint32_t, uint32_t, void*, uint32_t, void*, uint32_t, uint32_t*, uint32_t*) override {
        return RC_OK;
    }
    Result GetFirstBlock(uint32_t, uint32_t, uint32_t*) override { return RC_OK; }
    Result GetNextBlock(uint32_t, uint32_t, uint32_t*) override { return RC_OK; }
    Result ReadSectors(uint64_t, void*, uint32_t, uint32_t*) override { return RC_OK; }
    Result GetZoneCount(uint32_t* count) override {
        *count = static_cast<uint32_t>(infos.size());
        return RC_OK;
    }
    // Lends the table out: it stays owned by this object, and the pointer goes stale once the
    // zone's table is destroyed. The range check must come first because infos and tables are
    // indexed without one.
    Result GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) override {
        if (zone >= infos.size()) return MakeResult(__LINE__, MODULE_MERGE, RC_INVALID_ARG);
        *info = infos[zone];
        *table = tables[zone].get();
        return RC_OK;
    }
    // Moves the records out, after which the source's table counts 0 blocks while its zone info
    // stays. The inherit test uses that count to tell taking over from copying.
    Result TakeZoneTable(uint32_t zone, CDataIndexTable* into) override {
        if (zone >= infos.size()) return MakeResult(__LINE__, MODULE_MERGE, RC_INVALID_ARG);
        return into->MoveFrom(*tables[zone]);
    }

    // A zone whose data index holds the given records, loaded as from an image.
    void AddZone(const VoBlockZoneInfo& info, const std::vector<VoDataIndexRecord>& records) {
        // infos and tables run in parallel, with entry i of both describing zone i, so they must
        // grow together.
        infos.push_back(info);
        tables.push_back(std::make_unique<CDataIndexTable>());
        ASSERT_EQ(tables.back()->Init(), RC_OK);
        // An index record takes 24 bytes, and the size is passed in bytes: two records make 48.
        // The records are loaded as they stand, so callers list them by ascending block number. An
        // empty list loads 0 bytes and gives a zone without blocks.
        ASSERT_EQ(tables.back()->LoadSorted(records.data(), static_cast<uint32_t>(records.size() * 24)), RC_OK);
    }

    // Public so that a test can look at the source's tables before and after Finish.
    std::vector<VoBlockZoneInfo> infos;
    std::vector<std::unique_ptr<CDataIndexTable>> tables;

private:
    uint32_t m_answers;
};

// Gives each test a fresh image in its own folder, with the maker already created and its callback
// set, so a test can begin with NewCreator.
class CreatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.folder = dir.Path();
        // The callback must be in place before CreateImage. The zeros and the null password create
        // an image without converters, so stored blocks have the same size as plain ones; the test
        // that needs compression and a password replaces this maker.
        maker.Reset(new CVoImgMaker());
        ASSERT_EQ(maker->SetCallback(&test::ScriptedImageHost::Call, host.Context()), RC_OK);
        ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    }
    // Adds a volume and returns its creator as the interface I. The casts check nothing at run
    // time, so kind has to match I: kVolKindFat with IVoVolFatCreator, kVolKindNtfs with
    // IVoVolNtfsCreator. The path goes through IVoVolNorCreator because the FAT and NTFS
    // interfaces are reached from there.
    template <class I = IVoVolNorCreator>
    ComPtr<I> NewCreator(uint32_t kind = kVolKindNor) {
        uint32_t volume = 0;
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_EQ(maker->AddVolume(&volume), RC_OK);
        IVOCommon* object = nullptr;
        EXPECT_EQ(maker->GetVolCreator(volume, kind, &object), RC_OK);
        return ComPtr<I>(static_cast<I*>(static_cast<IVoVolNorCreator*>(object)));
    }
    // Writes a block whose first units are present and filled with one byte value. The CRC covers
    // the data without the header, which is why tests compare an index record's dataCrc with the
    // CRC of the plain fill.
    static Result WriteUnits(IVoVolNorCreator* creator, uint32_t zone, uint32_t block, uint8_t fill,
                             uint32_t units = 8) {
        // Sets the lowest bits, one per unit: 3 units give (1 << 3) - 1 = 0x07 and 8 give 0xFF.
        // The header is a single byte, so units must not exceed 8.
        const uint8_t header = static_cast<uint8_t>((1u << units) - 1);
        std::vector<uint8_t> data(512 * units, fill);
        return creator->WriteBlock(zone, block, VoCrc32(data.data(), data.size()), data.data(),
                                   static_cast<uint32_t>(data.size()), &header, 1);
    }
    // Finishes the image and opens it for reading back.
    void FinishAndOpen(CImageReadback* back) {
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and its next read of the image reports the follow-up failure.
        ASSERT_EQ(maker->Finish(), RC_OK);
        ASSERT_EQ(back->Open(host.Files()), RC_OK);
    }

    // Members are destroyed in reverse order, so the maker goes first, while the host it calls
    // back and the folder with the image files still exist. Keep this order.
    test::TempFolder dir;
    test::ScriptedImageHost host;
    ComPtr<CVoImgMaker> maker;
};

// Checks the geometry rules one row at a time: sizes must not be zero, the sector and the unit are
// multiples of 512, the unit is a multiple of the sector, the block is a multiple of the unit, and
// the first sector does not lie above the last. A zone may be one sector long, as in 7 to 7. In
// the row with unit 1536 and sector 1024, 6144 = 4 * 1536 and 1536 = 3 * 512 both hold, so the
// sector rule alone decides.
TEST(BlockZoneInfoTest, ValidationTable) {
    struct Case {
        const char* what;
        VoBlockZoneInfo info;
        bool valid;
    };
    const Case cases[] = {
        {"usual", {4096, 512, 1, 512, 0, 100, 0, 0}, true},
        {"4K sectors", {65536, 4096, 2, 4096, 8, 8, 9, 9}, true},
        {"one-sector zone", {512, 512, 1, 512, 7, 7, 0, 0}, true},
        {"no block size", {0, 512, 1, 512, 0, 100, 0, 0}, false},
        {"no unit size", {4096, 0, 1, 512, 0, 100, 0, 0}, false},
        {"no sector size", {4096, 512, 1, 0, 0, 100, 0, 0}, false},
        {"sector not a multiple of 512", {4096, 1024, 1, 256, 0, 100, 0, 0}, false},
        {"unit not a multiple of 512", {4608, 768, 1, 256, 0, 100, 0, 0}, false},
        {"unit not a multiple of the sector", {6144, 1536, 1, 1024, 0, 100, 0, 0}, false},
        {"block not a multiple of the unit", {6144, 4096, 1, 512, 0, 100, 0, 0}, false},
        {"first above last", {4096, 512, 1, 512, 101, 100, 0, 0}, false},
    };
    // The row's text is added to a failure message, since the values alone would not say which
    // rule went wrong.
    for (const Case& c : cases) EXPECT_EQ(IsValidBlockZoneInfo(c.info), c.valid) << c.what;
}

TEST_F(CreatorTest, AddBlockZoneRefusesBadGeometryAndNumbersZones) {
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    // 99 is a marker: the refused calls below must leave the output as it was.
    uint32_t index = 99;
    VoBlockZoneInfo bad = kZone;
    // 768 is neither a multiple of 512 nor a divisor of 4096.
    bad.unitSize = 768;
    EXPECT_EQ(ResultCode(creator->AddBlockZone(&bad, &index)), RC_FAILED);
    EXPECT_EQ(ResultCode(creator->AddBlockZone(nullptr, &index)), RC_FAILED);
    EXPECT_EQ(index, 99u);
    ASSERT_EQ(creator->AddBlockZone(&kZone, &index), RC_OK);
    EXPECT_EQ(index, 0u);
    // The same zone is accepted a second time under the next number, so adding does not compare
    // zones with one another.
    ASSERT_EQ(creator->AddBlockZone(&kZone, &index), RC_OK);
    EXPECT_EQ(index, 1u);
}

TEST_F(CreatorTest, WriteBlockChecksZoneAndSizes) {
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    uint32_t index = 0;
    ASSERT_EQ(creator->AddBlockZone(&kZone, &index), RC_OK);
    // The array has two bytes so that a header size of 2 can be passed below without reading past
    // its end; the zone itself asks for 1.
    const uint8_t header[2] = {0xFF, 0};
    const std::vector<uint8_t> data(4096, 1);
    // The refused calls differ from a good one in a single argument: a zone that was not added,
    // 4000 bytes where the header announces 8 * 512 = 4096, a header size of 2, and null data.
    EXPECT_EQ(ResultCode(creator->WriteBlock(1, 0, 0, data.data(), 4096, header, 1)), RC_FAILED);
    EXPECT_EQ(ResultCode(creator->WriteBlock(0, 0, 0, data.data(), 4000, header, 1)), RC_FAILED);
    EXPECT_EQ(ResultCode(creator->WriteBlock(0, 0, 0, data.data(), 4096, header, 2)), RC_FAILED);
    EXPECT_EQ(ResultCode(creator->WriteBlock(0, 0, 0, nullptr, 4096, header, 1)), RC_FAILED);
    EXPECT_TRUE(host.asked.empty());  // nothing reached the data stream
    // Stored bytes shorter than the plain ones (100 against 4097) need a converter, which this
    // image was created without. Zone 1 does not exist either, yet the answer is the converter's
    // code, so that check comes before the zone is looked at.
    EXPECT_EQ(ResultCode(creator->WriteStoredBlock(1, 0, 0, data.data(), 4097, 100)), RC_BAD_CONVERTER);
}

TEST_F(CreatorTest, VolumeDataExtDescribesZonesAndBlocks) {
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    const uint8_t info[kVolumeInfoSize] = {1, 2, 3};
    uint32_t written = 0, zone = 0;
    ASSERT_EQ(creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written), RC_OK);
    EXPECT_EQ(written, sizeof(info));
    // An item can be set once; a second value is refused rather than replacing the first.
    EXPECT_EQ(ResultCode(creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written)), RC_FAILED);
    ASSERT_EQ(creator->AddBlockZone(&kZone, &zone), RC_OK);
    VoBlockZoneInfo second = kZone;
    second.firstSector = 10000;
    second.lastSector = 20000;
    second.blockCount = 77;  // overwritten by Finish
    ASSERT_EQ(creator->AddBlockZone(&second, &zone), RC_OK);
    ASSERT_EQ(creator->AddBlockZone(&kZone, &zone), RC_OK);  // stays empty
    // Written out of order; the index comes out sorted.
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 9, 0x11), RC_OK);
    // Three units, so the header is 0x07 and the plain block has 1 + 3 * 512 = 1537 bytes, which
    // the checks on the index expect below.
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 2, 0x22, 3), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 1, 5, 0x33), RC_OK);
    ASSERT_EQ(creator->Finish(), RC_OK);
    // Finish closes the creator: a second Finish, a new zone and a further block are all refused.
    EXPECT_EQ(ResultCode(creator->Finish()), RC_FAILED);
    EXPECT_EQ(ResultCode(creator->AddBlockZone(&kZone, &zone)), RC_FAILED);
    EXPECT_EQ(ResultCode(WriteUnits(creator.Get(), 0, 1, 0x44)), RC_FAILED);

    CImageReadback back;
    FinishAndOpen(&back);
    std::vector<uint8_t> ext, bytes;
    ASSERT_EQ(back.VolumeExt(0, &ext), RC_OK);
    ASSERT_TRUE(CImageReadback::ExtItem(ext, kItemVolumeInfo, &bytes));
    EXPECT_EQ(0, std::memcmp(bytes.data(), info, sizeof(info)));
    std::vector<VoBlockZoneRecord> zones;
    ASSERT_EQ(back.ZoneRecords(0, &zones), RC_OK);
    ASSERT_EQ(zones.size(), 3u);
    // The count and the highest block come from the writes: blocks 9 and 2 give a count of 2 and a
    // highest block of 9.
    EXPECT_EQ(zones[0].info.blockCount, 2u);
    EXPECT_EQ(zones[0].info.highestBlock, 9u);
    // Two index records of 24 bytes.
    EXPECT_EQ(zones[0].indexPlainSize, 48u);
    EXPECT_EQ(zones[1].zoneNumber, 1u);
    // The 77 put into the zone before adding it is gone: the one block written counts.
    EXPECT_EQ(zones[1].info.blockCount, 1u);
    EXPECT_EQ(uint64_t{zones[1].info.firstSector}, 10000u);
    // A zone without blocks: plain size 0 and no stored index.
    EXPECT_EQ(zones[2].zoneNumber, 2u);
    EXPECT_EQ(zones[2].indexPlainSize, 0u);
    EXPECT_EQ(zones[2].indexStoredSize, 0u);
    EXPECT_EQ(uint64_t{zones[2].indexPosition}, 0u);
    EXPECT_EQ(zones[2].indexCrc, 0u);
    EXPECT_EQ(zones[2].info.blockCount, 0u);
    EXPECT_EQ(zones[2].info.highestBlock, 0u);

    std::vector<VoDataIndexRecord> index;
    ASSERT_EQ(back.DataIndex(zones[0], &index), RC_OK);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].blockNumber, 2u);
    EXPECT_EQ(index[0].plainSize, 1u + 3 * 512);
    EXPECT_EQ(index[1].blockNumber, 9u);
    std::vector<uint8_t> header, data;
    // Reads block 2 back through its record, which ties the sorted index to the right data even
    // though block 9 was written first.
    ASSERT_EQ(back.Block(zones[0], index[0], &header, &data), RC_OK);
    EXPECT_EQ(header, std::vector<uint8_t>{0x07});
    EXPECT_EQ(data, std::vector<uint8_t>(3 * 512, 0x22));
}

// Both ways of inheriting give the same index: a copy of the source's that
// takes every write, or only the writes laid onto the source's own at Finish.
class InheritModeTest : public CreatorTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter selects the way. Taking over at Finish is called on the concrete class, so the
    // cast is valid only for creators that really are a CVoVolNorCreator, such as those NewCreator
    // returns for the default kind.
    Result Inherit(IVoVolNorCreator* creator, IVoVolNorAccessor* source) {
        if (!GetParam()) return creator->InheritBlockZones(source);
        return static_cast<CVoVolNorCreator*>(creator)->InheritBlockZonesTakenAtFinish(source);
    }
};

TEST_P(InheritModeTest, RewriteOfAnInheritedBlockReplacesItsRecord) {
    ComPtr<CFakeAccessor> source(new CFakeAccessor());
    // The records are made up: their positions follow one another (0, then 4097), and the CRCs are
    // easy markers, so an inherited record can be told from a rewritten one without any data
    // behind it.
    source->AddZone(kZone,
                    {VoDataIndexRecord{1, 4097, 4097, 0xAAAA, 0}, VoDataIndexRecord{4, 4097, 4097, 0xBBBB, 4097}});
    VoBlockZoneInfo second = kZone;
    second.firstSector = 10000;
    second.lastSector = 20000;
    source->AddZone(second, {VoDataIndexRecord{3, 4097, 4097, 0xCCCC, 8194}});
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    ASSERT_EQ(Inherit(creator.Get(), source.Get()), RC_OK);
    // Block 4 twice (the last write counts), a new block 7 before an
    // earlier new block 6, and the second zone left as it was.
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 4, 0x44), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 7, 0x66), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 4, 0x55), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 6, 0x77, 2), RC_OK);
    // Until Finish the source reads as it did.
    EXPECT_EQ(source->tables[0]->Count(), 2u);
    EXPECT_EQ(source->tables[1]->Count(), 1u);
    // In the taken mode the source's tables are read here and not earlier, so the source must stay
    // alive until Finish has returned.
    ASSERT_EQ(creator->Finish(), RC_OK);
    if (GetParam()) {
        // Taken over, not copied: the source holds no block any more.
        EXPECT_EQ(source->tables[0]->Count(), 0u);
        EXPECT_EQ(source->tables[1]->Count(), 0u);
    } else {
        // The source's own table is untouched by the rewrite.
        EXPECT_EQ(source->tables[0]->Count(), 2u);
        EXPECT_EQ(source->tables[0]->Records()[1].dataCrc, 0xBBBBu);
    }

    CImageReadback back;
    FinishAndOpen(&back);
    std::vector<VoBlockZoneRecord> zones;
    ASSERT_EQ(back.ZoneRecords(0, &zones), RC_OK);
    ASSERT_EQ(zones.size(), 2u);
    std::vector<VoDataIndexRecord> index;
    ASSERT_EQ(back.DataIndex(zones[0], &index), RC_OK);
    // Inherited blocks 1 and 4 plus new blocks 6 and 7; both writes of block 4 went into the one
    // inherited record instead of adding new ones.
    ASSERT_EQ(index.size(), 4u);
    EXPECT_EQ(index[0].blockNumber, 1u);
    EXPECT_EQ(index[0].dataCrc, 0xAAAAu);  // inherited, still pointing at the source's data
    EXPECT_EQ(index[1].blockNumber, 4u);
    // The temporary vector lives until the end of the full expression, so the pointer from data()
    // is still good while the CRC is computed.
    EXPECT_EQ(index[1].dataCrc, VoCrc32(std::vector<uint8_t>(4096, 0x55).data(), 4096));
    EXPECT_EQ(index[2].blockNumber, 6u);
    // Block 6 was written with two units: one header byte and 1024 data bytes.
    EXPECT_EQ(index[2].plainSize, 1u + 2 * 512);
    EXPECT_EQ(index[3].blockNumber, 7u);
    EXPECT_EQ(zones[0].info.highestBlock, 7u);
    // Zone 1 got no writes, so its index must come through with the source's record unchanged in
    // both modes.
    ASSERT_EQ(back.DataIndex(zones[1], &index), RC_OK);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].dataCrc, 0xCCCCu);
    EXPECT_EQ(uint64_t{zones[1].info.firstSector}, 10000u);
}

// Rewriting is allowed for inherited blocks alone. Block 3 is not in the source, so its two writes
// make two new records with one number. The writes themselves succeed, and the clash comes out at
// Finish, where the new records are brought into order.
TEST_P(InheritModeTest, NewBlockWrittenTwiceFailsFinishWithDuplicate) {
    ComPtr<CFakeAccessor> source(new CFakeAccessor());
    source->AddZone(kZone, {VoDataIndexRecord{1, 4097, 4097, 0xAAAA, 0}});
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    ASSERT_EQ(Inherit(creator.Get(), source.Get()), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 3, 0x01), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 3, 0x02), RC_OK);
    EXPECT_EQ(ResultCode(creator->Finish()), RC_DUPLICATE);
}

// Bool() runs the suite with false and then true; the lambda turns these into readable test names.
// Such names must be unique and may not contain spaces.
INSTANTIATE_TEST_SUITE_P(CopiedAndTaken, InheritModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("TakenAtFinish") : std::string("Copied");
                         });

// The same rule without any inheritance: a block of a zone that was added, not inherited, can be
// written once, and a repeat is reported by Finish rather than by the second write.
TEST_F(CreatorTest, TwoAppendsOfOneNewBlockFailFinishWithDuplicate) {
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    uint32_t zone = 0;
    ASSERT_EQ(creator->AddBlockZone(&kZone, &zone), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 3, 0x01), RC_OK);
    ASSERT_EQ(WriteUnits(creator.Get(), 0, 3, 0x02), RC_OK);
    EXPECT_EQ(ResultCode(creator->Finish()), RC_DUPLICATE);
}

TEST_F(CreatorTest, FinishWithoutZonesWritesNothing) {
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    const uint8_t info[kVolumeInfoSize] = {};
    uint32_t written = 0;
    // Volume info alone does not make a volume: with an item set but no zone, Finish still
    // succeeds without asking the host for anything.
    ASSERT_EQ(creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written), RC_OK);
    ASSERT_EQ(creator->Finish(), RC_OK);
    EXPECT_TRUE(host.asked.empty());
    // No volume data ext: the version has nothing to describe, so it cannot be finished.
    EXPECT_TRUE(Failed(maker->Finish()));
}

TEST_F(CreatorTest, BlockZoneItemSetByTheCallerFailsFinish) {
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    uint32_t zone = 0, written = 0;
    ASSERT_EQ(creator->AddBlockZone(&kZone, &zone), RC_OK);
    const VoBlockZoneRecord fake{};
    // SetInfo accepts the item, as it does not know it to be special. Finish has to store the zone
    // table under this same number, and an item cannot be set twice, so the clash appears there.
    ASSERT_EQ(creator->SetInfo(kItemBlockZones, &fake, sizeof(fake), &written), RC_OK);
    EXPECT_EQ(ResultCode(creator->Finish()), RC_FAILED);
}

TEST_F(CreatorTest, VolumesFinishInAscendingOrder) {
    ComPtr<IVoVolNorCreator> first = NewCreator();
    ComPtr<IVoVolNorCreator> second = NewCreator();
    uint32_t zone = 0;
    ASSERT_EQ(first->AddBlockZone(&kZone, &zone), RC_OK);
    ASSERT_EQ(second->AddBlockZone(&kZone, &zone), RC_OK);
    // The second volume is refused as long as the first is unfinished, and the refusal does not
    // keep the first from finishing afterwards.
    EXPECT_EQ(ResultCode(second->Finish()), RC_FAILED);
    ASSERT_EQ(first->Finish(), RC_OK);
}

TEST_F(CreatorTest, InheritPreconditions) {
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    EXPECT_EQ(ResultCode(creator->InheritBlockZones(nullptr)), RC_NO_OBJECT);
    ComPtr<CFakeAccessor> empty(new CFakeAccessor());
    // A source without zones gives nothing to inherit and counts as bad data, unlike a null
    // source, which has its own code.
    EXPECT_EQ(ResultCode(creator->InheritBlockZones(empty.Get())), RC_BAD_DATA);
    // This source does have a zone, so the refusal can come only from its not answering to a known
    // interface id.
    ComPtr<CFakeAccessor> stranger(new CFakeAccessor(99));
    stranger->AddZone(kZone, {});
    EXPECT_EQ(ResultCode(creator->InheritBlockZones(stranger.Get())), RC_BAD_DATA);
    // An NTFS accessor answers 8 and is taken as it is.
    ComPtr<CFakeAccessor> ntfs(new CFakeAccessor(kIidVolNtfsAccessor));
    ntfs->AddZone(kZone, {VoDataIndexRecord{2, 10, 10, 0, 0}});
    ASSERT_EQ(creator->InheritBlockZones(ntfs.Get()), RC_OK);
    // The creator already has a zone from the first call, and inheriting needs one without zones.
    // Adding zones afterwards is fine and continues the numbering, hence zone 1 below.
    EXPECT_EQ(ResultCode(creator->InheritBlockZones(ntfs.Get())), RC_BAD_DATA);
    uint32_t zone = 0;
    ASSERT_EQ(creator->AddBlockZone(&kZone, &zone), RC_OK);
    EXPECT_EQ(zone, 1u);
}

// Follows FAT entries into the stored map. The low 16 bits of an entry's first number select its
// bucket, and within a bucket entries are ordered by the high 16 bits and then by the second
// number. Entries are therefore added out of order here, two of them with the same first number.
TEST_F(CreatorTest, FatTableMapsAreBucketedAndSorted) {
    ComPtr<IVoVolFatCreator> fat = NewCreator<IVoVolFatCreator>(kVolKindFat);
    uint32_t zone = 0, table = 9;
    ASSERT_EQ(fat->AddBlockZone(&kZone, &zone), RC_OK);
    // The volume needs a zone, because Finish writes no volume data ext without one.
    ASSERT_EQ(WriteUnits(fat.Get(), 0, 0, 0x77), RC_OK);
    // The first word must be 8 for a FAT table. The second is passed as 0 and comes back as the
    // number of entries.
    uint32_t summary[5] = {8, 0, 0xABC, 0xDEF, 1};
    uint32_t wrongTag[5] = {4, 0, 0, 0, 0};
    EXPECT_EQ(ResultCode(fat->AddFatTable(wrongTag, &table)), RC_FAILED);
    EXPECT_EQ(ResultCode(fat->FinishFat()), RC_BAD_DATA);  // no table yet
    ASSERT_EQ(fat->AddFatTable(summary, &table), RC_OK);
    EXPECT_EQ(table, 0u);
    // Bucket 0x0001: (0x00020001, 5), (0x00010001, 9), (0x00010001, 3); bucket 0x0000: (0x00050000, 1).
    ASSERT_EQ(fat->AddFatEntry(0, 0x00020001, 5), RC_OK);
    ASSERT_EQ(fat->AddFatEntry(0, 0x00010001, 9), RC_OK);
    ASSERT_EQ(fat->AddFatEntry(0, 0x00050000, 1), RC_OK);
    ASSERT_EQ(fat->AddFatEntry(0, 0x00010001, 3), RC_OK);
    // Table 1 was not added, so it has no place for an entry.
    EXPECT_EQ(ResultCode(fat->AddFatEntry(1, 1, 1)), RC_FAILED);
    // FinishFat must come after the last entry and before Finish; entries are refused from then
    // on.
    ASSERT_EQ(fat->FinishFat(), RC_OK);
    EXPECT_EQ(ResultCode(fat->AddFatEntry(0, 1, 1)), RC_FAILED);
    ASSERT_EQ(fat->Finish(), RC_OK);

    CImageReadback back;
    FinishAndOpen(&back);
    std::vector<uint8_t> ext, bytes;
    ASSERT_EQ(back.VolumeExt(0, &ext), RC_OK);
    VoBlobHeader header{};
    std::memcpy(&header, ext.data(), sizeof(header));
    EXPECT_EQ(header.version, kVolDataExtVersionFat);
    ASSERT_TRUE(CImageReadback::ExtItem(ext, kItemFatTableMaps, &bytes));
    ASSERT_EQ(bytes.size(), sizeof(VoVolMapDescriptor));
    VoVolMapDescriptor d{};
    std::memcpy(&d, bytes.data(), sizeof(d));
    EXPECT_EQ(d.number, 0u);
    EXPECT_EQ(d.summary[0], 8u);
    EXPECT_EQ(d.summary[1], 4u);  // entries
    EXPECT_EQ(d.summary[2], 0xABCu);
    // 65536 bucket starts of 4 bytes make 262144 bytes, followed by four entries of 6 bytes.
    ASSERT_EQ(d.plainSize, 262144u + 4 * 6);
    std::vector<uint8_t> map;
    ASSERT_EQ(back.ReadDecoded(d.position, d.storedSize, d.plainSize, &map), RC_OK);
    EXPECT_EQ(VoCrc32(map.data(), map.size()), d.crc);
    auto bucket = [&](uint32_t b) {
        uint32_t v;
        std::memcpy(&v, map.data() + 4 * b, 4);
        return v;
    };
    // A bucket start counts the entries in the buckets before it, so bucket b runs from start b up
    // to start b + 1. Bucket 0 holds entry 0, bucket 1 holds entries 1 to 3, and from bucket 2 on
    // the starts stay at the total of 4.
    EXPECT_EQ(bucket(0), 0u);
    EXPECT_EQ(bucket(1), 1u);
    EXPECT_EQ(bucket(2), 4u);
    EXPECT_EQ(bucket(65535), 4u);
    // Two bytes with the high half of the first number, then the second number in four bytes, both
    // little-endian. For example 0x00050000 with 1 becomes 05 00 01 00 00 00; the low half is not
    // stored, since the bucket implies it.
    const uint8_t entries[4][6] = {{0x05, 0x00, 1, 0, 0, 0},
                                   {0x01, 0x00, 3, 0, 0, 0},
                                   {0x01, 0x00, 9, 0, 0, 0},
                                   {0x02, 0x00, 5, 0, 0, 0}};
    EXPECT_EQ(0, std::memcmp(map.data() + 262144, entries, sizeof(entries)));
}

TEST_F(CreatorTest, NtfsRecordsMustAscendAndLandInTheMap) {
    ComPtr<IVoVolNtfsCreator> ntfs = NewCreator<IVoVolNtfsCreator>(kVolKindNtfs);
    uint32_t zone = 0;
    ASSERT_EQ(ntfs->AddBlockZone(&kZone, &zone), RC_OK);
    ASSERT_EQ(WriteUnits(ntfs.Get(), 0, 0, 0x12), RC_OK);
    EXPECT_EQ(ResultCode(ntfs->AddNtfsRecord(0, 1)), RC_FAILED);  // no summary yet
    const uint32_t wrongTag[5] = {8, 0, 20, 0, 0};
    EXPECT_EQ(ResultCode(ntfs->SetNtfsInfo(wrongTag)), RC_FAILED);
    // The first word must be 4 here. The third, 20, is the number of records and bounds the record
    // numbers to 0 through 19; the second comes back as the number of values.
    const uint32_t summary[5] = {4, 0, 20, 0x5151, 0};
    ASSERT_EQ(ntfs->SetNtfsInfo(summary), RC_OK);
    EXPECT_EQ(ResultCode(ntfs->FinishNtfs()), RC_BAD_DATA);  // no value yet
    struct Step {
        uint32_t record;
        bool accepted;
    };
    // A record must lie above the last accepted one and below 20. A repeat of 3 and the steps back
    // to 2 and 0 are refused, and so are 20 and 25. Refused steps leave nothing behind, as the
    // following 9 is still accepted and the map ends up with four values.
    const Step steps[] = {{0, true}, {3, true},  {3, false},  {2, false}, {0, false},
                          {9, true}, {19, true}, {20, false}, {25, false}};
    for (const Step& s : steps)
        EXPECT_EQ(Succeeded(ntfs->AddNtfsRecord(s.record, 1000 + s.record)), s.accepted) << s.record;
    ASSERT_EQ(ntfs->FinishNtfs(), RC_OK);
    ASSERT_EQ(ntfs->Finish(), RC_OK);

    CImageReadback back;
    FinishAndOpen(&back);
    std::vector<uint8_t> ext, bytes;
    ASSERT_EQ(back.VolumeExt(0, &ext), RC_OK);
    VoBlobHeader header{};
    std::memcpy(&header, ext.data(), sizeof(header));
    EXPECT_EQ(header.version, kVolDataExtVersionNtfs);
    ASSERT_TRUE(CImageReadback::ExtItem(ext, kItemNtfsRecordMap, &bytes));
    VoVolMapDescriptor d{};
    ASSERT_EQ(bytes.size(), sizeof(d));
    std::memcpy(&d, bytes.data(), sizeof(d));
    EXPECT_EQ(d.number, 0u);
    EXPECT_EQ(d.summary[1], 4u);
    EXPECT_EQ(d.summary[3], 0x5151u);
    // Bitmap of 20 / 8 + 1 = 3 bytes, then the four values in record order.
    ASSERT_EQ(d.plainSize, 3u + 16);
    std::vector<uint8_t> map;
    ASSERT_EQ(back.ReadDecoded(d.position, d.storedSize, d.plainSize, &map), RC_OK);
    EXPECT_EQ(VoCrc32(map.data(), map.size()), d.crc);
    // Record r is bit r % 8 of byte r / 8, lowest bit first: 0 and 3 give 0x01 + 0x08 = 0x09 in
    // byte 0, 9 is bit 1 of byte 1, and 19 is bit 3 of byte 2.
    EXPECT_EQ(map[0], 0x09);  // records 0 and 3
    EXPECT_EQ(map[1], 0x02);  // record 9
    EXPECT_EQ(map[2], 0x08);  // record 19
    uint32_t values[4];
    // The values start at offset 3, which is not aligned for a uint32_t, so they are copied out
    // instead of being read through a cast pointer.
    std::memcpy(values, map.data() + 3, 16);
    EXPECT_EQ(values[0], 1000u);
    EXPECT_EQ(values[1], 1003u);
    EXPECT_EQ(values[2], 1009u);
    EXPECT_EQ(values[3], 1019u);
}

// Moves compressed and encrypted blocks from one image to another without decoding them, then
// decodes them from the second image to show that they are still readable there.
TEST_F(CreatorTest, StoredBlocksCopiedBetweenImagesOfEqualConverters) {
    // Image A, compressed and encrypted, through the builder.
    test::TempFolder other;
    test::CImageSetBuilder source(other.Path(), u"src");
    test::ImageVersionPlan plan;
    test::ImageZone zone = test::ImageZone::Plain(4096, 512, 8192);
    // With 8 units to a block, units 0 and 3 fall into block 0 and unit 9 into block 1, hence the
    // two index records below. The fill is u + 1, so no written unit is filled with zeros.
    for (uint64_t u : {0, 3, 9}) zone.SetUnit(u, static_cast<uint8_t>(u + 1));
    plan.volumes.push_back(test::ImageVolume::Single(zone));
    plan.compression = 1;
    plan.password = u"pw";
    ASSERT_EQ(source.AddVersion(plan), RC_OK);
    CImageReadback a;
    ASSERT_EQ(a.Open(source.Files(), u"pw"), RC_OK);
    std::vector<VoBlockZoneRecord> zones;
    ASSERT_EQ(a.ZoneRecords(0, &zones), RC_OK);
    std::vector<VoDataIndexRecord> index;
    ASSERT_EQ(a.DataIndex(zones[0], &index), RC_OK);
    ASSERT_EQ(index.size(), 2u);

    // Image B with the same converters takes the stored bytes unchanged.
    maker.Reset(new CVoImgMaker());
    ASSERT_EQ(maker->SetCallback(&test::ScriptedImageHost::Call, host.Context()), RC_OK);
    ASSERT_EQ(maker->CreateImage(1, u"pw", 4, 1), RC_OK);
    ComPtr<IVoVolNorCreator> creator = NewCreator();
    uint32_t zoneIndex = 0;
    // The source's zone info still carries its block count and highest block; Finish replaces them
    // with what is written here.
    ASSERT_EQ(creator->AddBlockZone(&zones[0].info, &zoneIndex), RC_OK);
    for (const VoDataIndexRecord& r : index) {
        std::vector<uint8_t> stored;
        ASSERT_EQ(a.ReadStored(r.position, r.storedSize, &stored), RC_OK);
        // The CRC and the plain size are handed over from the source's record because they cannot
        // be read off the encoded bytes. The position is not, since it is valid in image A alone.
        ASSERT_EQ(creator->WriteStoredBlock(0, r.blockNumber, r.dataCrc, stored.data(), r.plainSize, r.storedSize),
                  RC_OK);
    }
    ASSERT_EQ(creator->Finish(), RC_OK);
    ASSERT_EQ(maker->Finish(), RC_OK);
    CImageReadback b;
    // FinishAndOpen is not used here because it opens the image without a password.
    ASSERT_EQ(b.Open(host.Files(), u"pw"), RC_OK);
    std::vector<VoBlockZoneRecord> copiedZones;
    ASSERT_EQ(b.ZoneRecords(0, &copiedZones), RC_OK);
    std::vector<VoDataIndexRecord> copied;
    ASSERT_EQ(b.DataIndex(copiedZones[0], &copied), RC_OK);
    ASSERT_EQ(copied.size(), 2u);
    for (size_t i = 0; i < copied.size(); ++i) {
        EXPECT_EQ(copied[i].storedSize, index[i].storedSize);
        std::vector<uint8_t> wantHeader, wantData, header, data;
        // The expected block is built from the plan of the zone, not read from image A, so an
        // error shared by both images would still be noticed.
        test::BuildBlock(zone, index[i].blockNumber, &wantHeader, &wantData);
        ASSERT_EQ(b.Block(copiedZones[0], copied[i], &header, &data), RC_OK);
        EXPECT_EQ(header, wantHeader);
        EXPECT_EQ(data, wantData);
    }
}

}  // namespace
}  // namespace imgmerge
