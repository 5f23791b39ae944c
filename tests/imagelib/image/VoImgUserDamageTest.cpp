// Damaged image sets: a file missing from the middle of a version, a flipped
// byte in a block, in a data index, in the data entry or in a head, and a
// truncated last file.  Each fails with its code, and nothing else breaks.
#include "imagelib/image/VoImgUser.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "support/MemoryBound.h"
#include "support/TailPatch.h"
#include "support/TestImage.h"
#include "tests/imagelib/ImgUserTestSupport.h"

namespace imgmerge::test {
namespace {

// A small cap on file size makes the builder spread a version over several files, so that a
// version has a middle file to lose. MakeChain checks that version 0 really got at least three.
constexpr uint64_t kFileSizeLimit = 32 * 1024;

// What the file callback saw; it answers every call with `answer`.
struct CallbackLog {
    // Kinds in the order of the calls, repeats included, so a test can tell how often the host was
    // asked as well as what for.
    std::vector<uint32_t> kinds;
    // Code and path stay at their defaults until a CRC mismatch is reported, and a later report
    // overwrites an earlier one.
    uint32_t reportCode = 0;
    std::string reportPath;
    Result answer = RC_OK;
};
// The context is the address of a CallbackLog, which has to outlive the calls. The data block is
// read for a CRC mismatch alone: a little-endian code at byte 4 and a zero-terminated UTF-16 path
// from byte 8. For a supply request no path is filled in, so such a test should answer with a
// failure.
Result LogCallback(uintptr_t context, uint32_t kind, void* data) {
    auto* log = reinterpret_cast<CallbackLog*>(context);
    log->kinds.push_back(kind);
    if (kind == kImgCallbackCrcMismatch) {
        const auto* report = static_cast<const uint8_t*>(data);
        log->reportCode = LoadLe32(report + 4);
        log->reportPath = plat::Utf16ToUtf8(reinterpret_cast<const char16_t*>(report + 8));
    }
    return log->answer;
}

// Each test builds its own chain in its own folder, because the tests write into the files and
// must not spoil them for one another. The usual course is to find a spot through an intact user,
// release that user, damage the file, and open a second user over the result.
class DamagedSet : public testing::Test {
protected:
    // The defaults give an uncompressed chain without a password in the fixture's folder. A second
    // call replaces the builder, so the paths and contents asked of it afterwards are those of the
    // new chain.
    void MakeChain(uint32_t compression = 0, std::u16string password = {}, const TempFolder* in = nullptr) {
        ImageChainOptions options;
        options.name = u"damaged";
        options.compression = compression;
        options.password = std::move(password);
        options.fileSizeLimit = kFileSizeLimit;
        chain = std::make_unique<CImageChainBuilder>((in ? *in : dir).Path(), options);
        ASSERT_EQ(BuildSampleChain(*chain), RC_OK);
        // With three files, the one numbered first + 1 is neither the first nor the last of
        // version 0.
        ASSERT_GE(chain->FilesOfVersion(0).size(), 3u) << "version 0 needs a middle file";
    }
    // The file number serves as an index into Files(), which must therefore be in file number
    // order. It has to be below the number of files, since erasing at the end is undefined.
    std::vector<std::string> FilesWithout(uint32_t fileNumber) const {
        std::vector<std::string> files = chain->Files();
        files.erase(files.begin() + fileNumber);
        return files;
    }
    // A block of volume 0, zone 0 stored by version 0 and still shown by version 3.
    VoDataIndexRecord BlockOfVersion0(CVoImgUser* user) {
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user, 0);
        // The zones returned are dropped; the call is made for its effect on the accessor.
        // Wherever these tests list records, such a call on the same accessor comes first.
        ZonesOf(accessor.Get());
        // Origin 0 means that version 3 still takes this block from version 0, so damage in an old
        // file shows up when the newest version is read.
        for (const VoDataIndexRecord& record : RecordsOf(accessor.Get(), 0))
            if (chain->BlockOrigin(3, 0, 0, record.blockNumber) == 0) return record;
        // This marks the test as failed without leaving it, and the caller goes on with a zeroed
        // record.
        ADD_FAILURE() << "no block of version 0 left";
        return {};
    }

    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
};

// Takes one file out of the middle of version 0 and reads each listed block of the three volumes.
// Where the record's position lies decides the expected answer, so blocks in the other files must
// still read.
TEST_F(DamagedSet, AMissingMiddleFileIsNotPresentForTheBlocksInIt) {
    MakeChain();
    const uint32_t missing = chain->FirstFileOfVersion(0) + 1;
    ComPtr<CVoImgUser> user = UserOver(*chain, FilesWithout(missing));
    ASSERT_TRUE(user->IsOpen()) << "the newest version's own files are all there";
    uint32_t notPresent = 0, readable = 0;
    for (uint32_t v = 0; v < 3; ++v) {
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), v);
        // ReadStoredBlock is called on the concrete class, as the test holds only the interface
        // pointer. It gives one block as it is stored, which ties the result to one record and one
        // file.
        auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
        const auto zones = ZonesOf(accessor.Get());
        for (uint32_t z = 0; z < zones.size(); ++z) {
            for (const VoDataIndexRecord& record : RecordsOf(accessor.Get(), z)) {
                std::vector<uint8_t> stored(record.storedSize);
                uint32_t crc = 0, plainSize = 0, storedSize = 0;
                const Result r = plain->ReadStoredBlock(z, record.blockNumber, stored.data(), record.storedSize, &crc,
                                                        &plainSize, &storedSize);
                // SpotOf turns the record's position into a file and an offset, independently of
                // the user under test.
                if (SpotOf(*chain, record.position).fileNumber == missing) {
                    // Only the code is compared: a Result also carries a number and a module
                    // telling where it was made, and those are not part of what is promised here.
                    EXPECT_EQ(ResultCode(r), RC_NOT_PRESENT) << "volume " << v << " block " << record.blockNumber;
                    ++notPresent;
                    // The sectors of such a block cannot be read either.
                    const uint64_t sector = zones[z].firstSector +
                                            uint64_t{record.blockNumber} * (zones[z].blockSize / zones[z].sectorSize);
                    // One whole block is read, from its first sector. With 32768-byte blocks and
                    // 512-byte sectors, for example, that is 64 sectors, and block 3 starts 192
                    // sectors after the zone's first.
                    std::vector<uint8_t> buffer(zones[z].blockSize);
                    uint32_t found = 0;
                    EXPECT_EQ(ResultCode(accessor->ReadSectors(sector, buffer.data(),
                                                               zones[z].blockSize / zones[z].sectorSize, &found)),
                              RC_NOT_PRESENT);
                } else {
                    EXPECT_EQ(r, RC_OK) << "volume " << v << " block " << record.blockNumber;
                    ++readable;
                }
            }
        }
    }
    // Both counts must be above zero, or the loop could pass without having met a block of the
    // missing file, or without having met a readable one.
    EXPECT_GT(notPresent, 0u);
    EXPECT_GT(readable, 0u);
    EXPECT_EQ(ResultCode(user->CheckImage(nullptr)), RC_NOT_PRESENT);
}

// The answer carries a number of its own, 321, and is compared whole. A user that wrapped the
// host's failure in a new Result with the same code would not pass.
TEST_F(DamagedSet, AMissingFileTheHostCannotSupplyFailsWithTheHostsAnswer) {
    MakeChain();
    const uint32_t missing = chain->FirstFileOfVersion(0) + 1;
    ComPtr<CVoImgUser> user = UserOver(*chain, FilesWithout(missing));
    CallbackLog log;
    log.answer = MakeResult(321, MODULE_MERGE, RC_STOPPED);
    ASSERT_EQ(user->SetFileCallback(&LogCallback, reinterpret_cast<uintptr_t>(&log)), RC_OK);
    EXPECT_EQ(user->CheckImage(nullptr), log.answer) << "the host's code, unchanged";
    ASSERT_FALSE(log.kinds.empty());
    // The refused request has to be the last call, so the check may not go on asking after it.
    EXPECT_EQ(log.kinds.back(), kImgCallbackSupplyFile);
}

// Damages one stored byte and follows it through block reads and sector reads, first with a host
// that refuses the block and then with one that accepts it.
TEST_F(DamagedSet, AFlippedByteInABlockIsReportedThroughTheFileCallback) {
    MakeChain();
    DiskSpot spot;
    VoDataIndexRecord record{};
    {
        // This user lives only in the inner block. It is released before the file is changed, so
        // nothing it read can stand in for the damaged bytes later.
        ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
        record = BlockOfVersion0(user.Get());
        spot = SpotOf(*chain, record.position);
    }
    // An uncompressed block is stored as its header followed by the unit data. Skipping headerSize
    // puts the flipped byte at index 100 of the data, where the last check looks for it.
    const uint32_t headerSize = chain->Content(3)[0].zones[0].info.headerSize;
    FlipByte(spot.path, spot.offset + headerSize + 100);  // in the unit data

    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    CallbackLog log;
    log.answer = MakeResult(77, MODULE_MERGE, RC_BAD_DATA);
    ASSERT_EQ(user->SetFileCallback(&LogCallback, reinterpret_cast<uintptr_t>(&log)), RC_OK);
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    const auto zones = ZonesOf(accessor.Get());
    // The record's plainSize covers header and data together, while ReadBlock fills them into
    // separate buffers.
    const uint32_t dataLength = record.plainSize - headerSize;
    std::vector<uint8_t> header(headerSize), data(dataLength);
    uint32_t gotData = 0, gotHeader = 0;
    EXPECT_EQ(accessor->ReadBlock(0, record.blockNumber, data.data(), dataLength, header.data(), headerSize, &gotData,
                                  &gotHeader),
              log.answer)
        << "the host's answer is the answer of the read";
    // Exactly one entry: the mismatch is reported once for the read, and no file is requested
    // because the whole set was added.
    ASSERT_EQ(log.kinds, std::vector<uint32_t>{kImgCallbackCrcMismatch});
    EXPECT_EQ(log.reportCode, kBlockCrcReportCode);
    EXPECT_EQ(log.reportPath, spot.path) << "the report names the file the block came from";

    // Sectors of that block fail the same way; the sectors of other blocks do not.
    const uint64_t perBlock = zones[0].blockSize / zones[0].sectorSize;
    std::vector<uint8_t> sectors(zones[0].blockSize);
    uint32_t found = 0;
    // The zone's firstSector is not added, so this counts on zone 0 starting at sector 0.
    EXPECT_EQ(accessor->ReadSectors(record.blockNumber * perBlock, sectors.data(), static_cast<uint32_t>(perBlock),
                                    &found),
              log.answer);
    // Any block but the damaged one will do: block 1 if the damaged one is block 0, otherwise
    // block 0.
    const uint32_t otherBlock = record.blockNumber == 0 ? 1 : 0;
    EXPECT_EQ(accessor->ReadSectors(otherBlock * perBlock, sectors.data(), static_cast<uint32_t>(perBlock), &found),
              RC_OK);
    EXPECT_EQ(sectors, chain->ExpectedSectors(3, 0, otherBlock * perBlock, static_cast<uint32_t>(perBlock)));

    // A host that accepts the block gets it, damage and all.
    log.answer = RC_OK;
    // The accepted read goes through a second accessor, so it does not depend on what the refused
    // reads left in the first.
    ComPtr<IVoVolNorAccessor> accepting = AccessorOf(user.Get(), 0);
    ZonesOf(accepting.Get());
    ASSERT_EQ(accepting->ReadBlock(0, record.blockNumber, data.data(), dataLength, header.data(), headerSize, &gotData,
                                   &gotHeader),
              RC_OK);
    // Version 3 still shows version 0's block, so building it from version 3's content gives the
    // bytes that were stored before the damage.
    std::vector<uint8_t> wantHeader, wantData;
    BuildBlock(chain->Content(3)[0].zones[0], record.blockNumber, &wantHeader, &wantData);
    EXPECT_NE(data, wantData);
    // FlipByte XORs with 0x5A, so an original 0x10 comes back as 0x4A.
    EXPECT_EQ(data[100], static_cast<uint8_t>(wantData[100] ^ 0x5A));
}

// With no host to accept or refuse the block, the mismatch itself becomes the failure of the
// check.
TEST_F(DamagedSet, WithoutACallbackTheCheckFindsTheFlippedByte) {
    MakeChain();
    VoDataIndexRecord record{};
    DiskSpot spot;
    {
        ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
        record = BlockOfVersion0(user.Get());
        spot = SpotOf(*chain, record.position);
    }
    FlipByte(spot.path, spot.offset + chain->Content(3)[0].zones[0].info.headerSize + 7);
    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    EXPECT_EQ(ResultCode(user->CheckImage(nullptr)), RC_BAD_DATA);
}

// The index is found through the zone record of the intact set and then damaged on disk. Volume 0
// must fail in each call that needs the index, while volume 1, which has its own, must read as
// before.
TEST_F(DamagedSet, AFlippedByteInADataIndexFailsItsVolumeOnly) {
    MakeChain();
    VoBlockZoneRecord zoneRecord{};
    {
        ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
        std::vector<VoBlockZoneRecord> records(2);
        ASSERT_EQ(user->GetVolumeItem(0, kItemBlockZones, records.data(), 2 * sizeof(VoBlockZoneRecord), nullptr),
                  RC_OK);
        zoneRecord = records[0];
    }
    // A size of zero would mean there is no index to damage, and the flip would hit something
    // else.
    ASSERT_GT(zoneRecord.indexPlainSize, 0u);
    const DiskSpot spot = SpotOf(*chain, zoneRecord.indexPosition);
    FlipByte(spot.path, spot.offset + 3);

    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    ComPtr<IVoVolNorAccessor> damaged = AccessorOf(user.Get(), 0);
    uint32_t count = 0;
    // Even a query for the mere number of zones fails, because it has to get through the index
    // first.
    EXPECT_EQ(ResultCode(damaged->GetBlockZones(nullptr, 0, &count)), RC_BAD_DATA);
    std::vector<uint8_t> buffer(512 * 8);
    uint32_t found = 0;
    EXPECT_EQ(ResultCode(damaged->ReadSectors(0, buffer.data(), 8, &found)), RC_BAD_DATA);
    EXPECT_EQ(ResultCode(damaged->GetBlockZones(nullptr, 0, &count)), RC_BAD_DATA) << "and again: nothing was kept";
    EXPECT_EQ(ResultCode(user->CheckImage(nullptr)), RC_BAD_DATA);

    // The same user serves the intact volume after the failures, so they must leave no error
    // behind in it.
    ComPtr<IVoVolNorAccessor> intact = AccessorOf(user.Get(), 1);
    std::vector<uint8_t> sectors(4096 * 4);
    ASSERT_EQ(intact->ReadSectors(0, sectors.data(), 4, &found), RC_OK);
    EXPECT_EQ(sectors, chain->ExpectedSectors(3, 1, 0, 4));
}

// A listing reads the zone records alone: a damaged data index leaves the
// volume's shape to show, and stays the block reads' failure to report.
TEST_F(DamagedSet, AFlippedByteInADataIndexLeavesTheGeometry) {
    MakeChain();
    std::vector<VoBlockZoneInfo> intact;
    VoBlockZoneRecord zoneRecord{};
    {
        ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
        // The temporary ComPtr lives to the end of the full expression, so the raw pointer is
        // valid while ZonesOf runs.
        intact = ZonesOf(AccessorOf(user.Get(), 0).Get());
        std::vector<VoBlockZoneRecord> records(2);
        ASSERT_EQ(user->GetVolumeItem(0, kItemBlockZones, records.data(), 2 * sizeof(VoBlockZoneRecord), nullptr),
                  RC_OK);
        zoneRecord = records[0];
    }
    const DiskSpot spot = SpotOf(*chain, zoneRecord.indexPosition);
    FlipByte(spot.path, spot.offset + 3);

    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    ComPtr<IVoVolNorAccessor> damaged = AccessorOf(user.Get(), 0);
    std::vector<VoBlockZoneInfo> geometry;
    // GetZoneGeometry is the path that does without the data index; GetBlockZones, called on the
    // same accessor further down, is the one that needs it.
    ASSERT_EQ(dynamic_cast<CVoVolNorAccessor*>(damaged.Get())->GetZoneGeometry(&geometry), RC_OK);
    ASSERT_EQ(geometry.size(), intact.size());
    for (size_t z = 0; z < intact.size(); ++z)
        EXPECT_EQ(std::memcmp(&geometry[z], &intact[z], sizeof(VoBlockZoneInfo)), 0) << "zone " << z;
    uint32_t count = 0;
    EXPECT_EQ(ResultCode(damaged->GetBlockZones(nullptr, 0, &count)), RC_BAD_DATA) << "the zone list still refuses";
}

TEST_F(DamagedSet, DamagedCompressedOrEncryptedDataFailsCleanly) {
    // Whatever a flipped byte does to a decoder, the read fails and nothing else does.
    for (const uint32_t compression : {1u, 3u, 5u}) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        // Every chain here is named "damaged", so each round gets a folder of its own to keep the
        // files apart.
        TempFolder own;
        MakeChain(compression, u"pw-123", &own);
        VoDataIndexRecord record{};
        {
            ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
            record = BlockOfVersion0(user.Get());
        }
        const DiskSpot spot = SpotOf(*chain, record.position);
        // Half of the stored size is inside the block whatever it was compressed to: a block
        // stored in 1000 bytes is hit at offset 500.
        FlipByte(spot.path, spot.offset + record.storedSize / 2);
        ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
        // Any failure will do, since the compressors need not notice the damage in the same way or
        // with the same code.
        EXPECT_TRUE(Failed(user->CheckImage(nullptr)));
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 1);
        std::vector<uint8_t> sectors(4096 * 4);
        uint32_t found = 0;
        ASSERT_EQ(accessor->ReadSectors(0, sectors.data(), 4, &found), RC_OK) << "another volume still reads";
        EXPECT_EQ(sectors, chain->ExpectedSectors(3, 1, 0, 4));
    }
}

// The newest version's data entry is needed to open the set, so damage there stops Open as a
// whole, unlike a damaged index or block. Selecting an older version is the way out.
TEST_F(DamagedSet, AFlippedByteInTheDataEntryFailsOpen) {
    MakeChain();
    const std::string last = chain->Files().back();
    VoDataEntry entry{};
    {
        ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
        // The entry's place is read from the tail of the intact set, as the position in it is what
        // leads to the bytes to damage.
        const auto bytes = TailItemOf(user.Get(), kItemDataEntry);
        ASSERT_EQ(bytes.size(), sizeof(entry));
        std::memcpy(&entry, bytes.data(), sizeof(entry));
    }
    const DiskSpot spot = SpotOf(*chain, entry.position);
    FlipByte(spot.path, spot.offset + 50);
    Result opened = RC_OK;
    // The third argument brings back the result of Open, which is expected to fail here; the user
    // is still returned and keeps its files.
    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files(), &opened);
    EXPECT_EQ(ResultCode(opened), RC_FAILED);
    EXPECT_FALSE(user->IsOpen());
    uint32_t volumes = 0;
    EXPECT_EQ(ResultCode(user->GetVolumeCount(&volumes)), RC_FAILED);
    // The version before is still there to be shown.
    ASSERT_EQ(user->SelectLastFile(chain->LastFileOfVersion(2)), RC_OK);
    // Selecting a file does not open the set after a failed Open, so Open is called again. The
    // files need not be added again.
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    ASSERT_EQ(user->GetVolumeCount(&volumes), RC_OK);
    EXPECT_EQ(volumes, 3u);
}

// The head is checked when a file is added, before any Open, and a refused file leaves no entry
// behind.
TEST_F(DamagedSet, AFileWithADamagedHeadIsRefused) {
    MakeChain();
    const std::string file = chain->FilesOfVersion(1)[0];
    FlipByte(file, 60);
    ComPtr<CVoImgUser> user(new CVoImgUser());
    EXPECT_EQ(ResultCode(user->AddImageFile(U16(file).c_str())), RC_FAILED);
    EXPECT_EQ(user->FileCount(), 0u);
}

// Cuts the last file at three lengths. Each time the cut file is refused when added, and the
// remaining files must then open as version 2.
TEST_F(DamagedSet, ATruncatedLastFileIsRefusedAndTheVersionBeforeIsShown) {
    MakeChain();
    const std::string last = chain->Files().back();
    const uint64_t size = ReadWholeFile(last).size();
    struct Cut {
        uint64_t size;
        uint32_t code;
    };
    // A code of 0 means that any failure is accepted. The other two cuts must give exactly the
    // code listed.
    for (const Cut cut : {Cut{size - 100, RC_BAD_FILE_SIZE}, Cut{size - 4096, 0}, Cut{1000, RC_BAD_DATA}}) {
        SCOPED_TRACE("cut to " + std::to_string(cut.size));
        // The whole content is kept and written back at the end of the round, so each cut starts
        // from the full file and not from the one before.
        const std::string saved = ReadWholeFile(last);
        Truncate(last, cut.size);
        ComPtr<CVoImgUser> user(new CVoImgUser());
        const Result added = user->AddImageFile(U16(last).c_str());
        EXPECT_TRUE(Failed(added));
        if (cut.code) {
            EXPECT_EQ(ResultCode(added), cut.code);
        }
        // Adds all files but the last. Writing n + 1 on the left keeps the unsigned comparison
        // right even for an empty list, where size() - 1 would wrap.
        for (size_t n = 0; n + 1 < chain->Files().size(); ++n)
            ASSERT_EQ(user->AddImageFile(U16(chain->Files()[n]).c_str()), RC_OK);
        ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
        uint32_t count = 0;
        user->GetVersionRecords(nullptr, 0, &count);
        EXPECT_EQ(count, 3u) << "version 2 is the newest left";
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
        std::vector<uint8_t> sectors(512 * 64);
        uint32_t found = 0;
        ASSERT_EQ(accessor->ReadSectors(0, sectors.data(), 64, &found), RC_OK);
        EXPECT_EQ(sectors, chain->ExpectedSectors(2, 0, 0, 64));
        ASSERT_TRUE(WriteWholeFile(last, saved));
    }
}

// A last file whose data entry record claims lengths its data cannot hold.
// `declared` is the file's own entry in its file-length table (0: the data it holds).
std::string FileWithDataEntry(const TempFolder& dir, const VoDataEntry& entry, int compression, uint64_t declared = 0) {
    TestImage image;
    image.head = {{kItemImageSet, Pattern(176, 9)}};
    // A negative value leaves the compression item out of the head altogether, which differs from
    // an item that says 0.
    if (compression >= 0) {
        std::vector<uint8_t> item(8, 0);
        StoreLe32(item.data(), static_cast<uint32_t>(compression));
        StoreLe32(item.data() + 4, compression == 2 ? 3 : 1);
        image.head.push_back({kItemCompression, item});
    }
    // The 3000 bytes are the measure for the test cases: positions and lengths in an entry are
    // right or wrong against this number.
    image.data = Pattern(3000, 4);
    const uint64_t length = declared ? declared : image.data.size();
    const VoVersionRecord version{};
    const auto bytesOf = [](const void* p, size_t n) {
        return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    // One length, one version record and one data entry make a set of a single file and a single
    // version, which can be opened alone.
    image.tail = {{kItemFileLengths, bytesOf(&length, 8)},
                  {kItemVersionRecords, bytesOf(&version, 32)},
                  {kItemDataEntry, bytesOf(&entry, 16)}};
    const std::vector<uint8_t> bytes = image.Build();
    // The name leaves out position and stored length, so {2900, 1000, 200} and {5000, 1000, 200}
    // with compression 0 both become entry1000_0_0. The later file replaces the earlier one, whose
    // user has been released by then.
    const std::string path = dir / ("entry" + std::to_string(entry.plainLength) + "_" + std::to_string(compression) +
                                    "_" + std::to_string(declared));
    EXPECT_TRUE(WriteWholeFile(path, std::string(bytes.begin(), bytes.end())));
    return path;
}

// Each case is a file that can be added but not opened, so the refusal comes from reading the data
// entry.
TEST(DamagedDataEntry, LengthsThatCannotBelongTogetherAreRefusedBeforeAnythingIsTaken) {
    TempFolder dir;
    struct Case {
        VoDataEntry entry;
        int compression;
        uint32_t code;
        const char* what;
        uint64_t declared = 0;
    };
    // Entries are position, plain length, stored length, against 3000 bytes of data. 2900 + 200 =
    // 3100 runs past the end, while 5000 begins beyond it, hence the two codes. 3000 bytes from 0
    // fit exactly and fail only as content. The last case fits the declared 2^40 bytes, so the
    // real data has to be looked at as well.
    const Case cases[] = {
        {{0, 0xFFFFFF00u, 100}, 2, RC_BAD_DATA, "4 GiB from 100 stored bytes"},
        {{0, 200, 100}, -1, RC_BAD_DATA, "more plain than stored bytes without a compressor"},
        {{2900, 1000, 200}, 0, RC_BAD_DATA, "stored bytes that run past the file's data"},
        {{5000, 1000, 200}, 0, RC_POSITION_NOT_FOUND, "a position past every file"},
        {{0, 40, 40}, -1, RC_FAILED, "shorter than a blob's header"},
        {{0, 3000, 3000}, -1, RC_FAILED, "bytes that are no data entry blob"},
        {{0, 0xF0000000u, 0xF0000000u},
         -1,
         RC_BAD_DATA,
         "4 GiB the length table gives the file, not its data zone",
         uint64_t{1} << 40},
    };
    for (const Case& c : cases) {
        ComPtr<CVoImgUser> user(new CVoImgUser());
        ASSERT_EQ(user->AddImageFile(U16(FileWithDataEntry(dir, c.entry, c.compression, c.declared)).c_str()), RC_OK)
            << c.what;
        EXPECT_EQ(ResultCode(user->Open(nullptr, 0)), c.code) << c.what;
        EXPECT_FALSE(user->IsOpen()) << c.what;
    }
}

// 0xF0000000 bytes are 3840 MiB, 60 times this limit, so an allocation of the declared size cannot
// pass unnoticed.
constexpr size_t kBombLimit = 64u << 20;  // far above what these small sets need, far below what they declare

// Lengths a file declares but cannot back: the data entry and a zone's data
// index, each as large as a u32 allows, in a file whose own entry of the
// length table claims a TiB.  Refused before anything is allocated for them.
TEST_F(DamagedSet, DeclaredLengthsThatTheFilesCannotBackTakeNoMemory) {
    const VoDataEntry entry{0, 0xF0000000u, 0xF0000000u};
    const std::string entryBomb = FileWithDataEntry(dir, entry, -1, uint64_t{1} << 40);
    // The lambda returns its verdict as a bool, so one answer covers both the memory bound and the
    // expected code.
    EXPECT_TRUE(MemoryBound::Within(kBombLimit, [&] {
        ComPtr<CVoImgUser> user(new CVoImgUser());
        return Succeeded(user->AddImageFile(U16(entryBomb).c_str())) &&
               ResultCode(user->Open(nullptr, 0)) == RC_BAD_DATA;
    })) << "the data entry";

    MakeChain();
    const std::string last = chain->Files().back();
    const VoDataZone zone = DataZoneOf(last);
    // The table holds eight bytes for each file, so the entry of file 5, for example, starts at
    // byte 40. Raising it to 2^40 keeps the length table from being what refuses the index.
    ASSERT_TRUE(PatchTailItem(last, kItemFileLengths, [&](std::vector<uint8_t>& lengths) {
        StoreLe64(lengths.data() + 8 * size_t{zone.fileNumber}, uint64_t{1} << 40);
    }));
    ASSERT_TRUE(PatchVolumeItem(last, 0, kItemBlockZones, [&](std::vector<uint8_t>& zones) {
        VoBlockZoneRecord record{};
        std::memcpy(&record, zones.data(), sizeof record);
        record.indexPlainSize = record.indexStoredSize = 0xFFFFFFE8u;  // a multiple of 24
        // The index is moved to the start of the last file's data, so the claimed range begins in
        // the file whose table entry was raised.
        record.indexPosition = zone.firstPosition;
        std::memcpy(zones.data(), &record, sizeof record);
    }));
    // The set itself still opens, as its data entry is untouched; the false index lengths come
    // into play with the first query for zones.
    EXPECT_TRUE(MemoryBound::Within(kBombLimit, [&] {
        ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
        ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
        uint32_t count = 0;
        return ResultCode(accessor->GetBlockZones(nullptr, 0, &count)) == RC_BAD_DATA;
    })) << "the data index";
}

}  // namespace
}  // namespace imgmerge::test
