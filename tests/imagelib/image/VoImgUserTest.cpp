// The image user reading back what the maker wrote: a chain of full,
// incremental and differential versions of several volumes, each version cut
// into several files, with every compression and with and without a
// password.  Every version is read back through the volume accessors.
#include "imagelib/image/VoImgUser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "support/ImageChainBuilder.h"
#include "tests/imagelib/ImgUserTestSupport.h"

namespace imgmerge::test {
namespace {

// Kept small so that the sample volumes spill over into several files;
// EveryVersionReadsBackAsWritten fails if version 0 takes fewer than two.
constexpr uint64_t kFileSizeLimit = 32 * 1024;
// Has to equal the number of volumes BuildSampleChain makes, since ExpectVersion asserts it before
// it walks them.
constexpr uint32_t kVolumes = 3;

// One run of the suite. A null password means an image without encryption.
struct Conversion {
    uint32_t compression;
    const char16_t* password;
};

// The compression number is used directly as an index, so it must lie in 0 to 9. The "?" slots
// belong to values the suite does not use; gtest accepts only letters, digits and underscores in
// such names. Compression 3 with a password gives "Lz4Encrypted".
std::string NameOf(const testing::TestParamInfo<Conversion>& info) {
    static const char* const kNames[] = {"Stored", "FastLz", "?", "Lz4", "?", "Zlib", "?", "?", "?", "ZlibLevel3"};
    return std::string(kNames[info.param.compression]) + (info.param.password ? "Encrypted" : "Plain");
}

// Blocks CheckImage reported through its progress callback.
uint64_t g_progressCalls = 0;
uint64_t g_lastDone = 0, g_lastTotal = 0;
// CheckImage takes a bare function pointer here, so the counts live in globals. ExpectVersion
// zeroes the call counter before each check; the other two are simply overwritten by every call.
Result CountProgress(uint64_t done, uint64_t total) {
    ++g_progressCalls;
    g_lastDone = done;
    g_lastTotal = total;
    return RC_OK;
}

// Each test gets a chain of its own, built anew in its own folder, and compares what the user
// returns with the builder's model of the contents.
class ImageUserRoundTrip : public testing::TestWithParam<Conversion> {
protected:
    void SetUp() override {
        ImageChainOptions options;
        options.name = u"roundtrip";
        options.compression = GetParam().compression;
        // The option is a string and cannot be built from a null pointer, so no password is passed
        // on as an empty one.
        options.password = GetParam().password ? GetParam().password : u"";
        options.fileSizeLimit = kFileSizeLimit;
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        // A fatal failure here keeps the test body from running on a half-built chain.
        ASSERT_EQ(BuildSampleChain(*chain), RC_OK);
    }

    // Checks what the user shows against what version `version` was made of.
    void ExpectVersion(CVoImgUser* user, uint32_t version);
    void ExpectRecords(CVoImgUser* user, uint32_t version);
    void ExpectVolume(CVoImgUser* user, uint32_t version, uint32_t volume);

    // Declared before the chain that writes into it: members are destroyed in reverse order, so
    // the folder outlives the builder.
    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
};

// Derives the stream start of each file from the length table, then uses those starts as the
// reference for the version and file position records. A failed ASSERT leaves only this function;
// ExpectVersion still goes on to the volumes.
void ImageUserRoundTrip::ExpectRecords(CVoImgUser* user, uint32_t version) {
    const uint32_t lastFile = chain->LastFileOfVersion(version);

    // The file-length table lists every file of the chain so far with the
    // data length that file itself records.
    const auto lengths = RecordsIn<uint64_t>(TailItemOf(user, kItemFileLengths));
    ASSERT_EQ(lengths.size(), lastFile + 1);
    // One entry more than there are files, so that starts[n + 1] is also the end of file n.
    // Lengths 100 and 50 give starts 0, 100 and 150.
    std::vector<uint64_t> starts(lengths.size() + 1, 0);
    for (uint32_t n = 0; n <= lastFile; ++n) {
        const VoDataZone zone = DataZoneOf(chain->Files()[n]);
        EXPECT_EQ(lengths[n], zone.dataLength) << "file " << n;
        EXPECT_EQ(zone.fileNumber, n);
        // Stream positions run on through the whole chain and do not restart at zero in each file
        // or version.
        EXPECT_EQ(zone.firstPosition, starts[n]) << "file " << n << " begins where the one before ends";
        starts[n + 1] = starts[n] + lengths[n];
    }

    // One version record per version: its files, its kind, its time, its stream end.
    uint32_t count = 0;
    // With no buffer the call returns a failure code but still fills in the count, which then
    // sizes the real request.
    EXPECT_NE(user->GetVersionRecords(nullptr, 0, &count), RC_OK) << "a size query fails";
    ASSERT_EQ(count, version + 1);
    std::vector<VoVersionRecord> records(count);
    ASSERT_EQ(user->GetVersionRecords(records.data(), count, &count), RC_OK);
    for (uint32_t v = 0; v <= version; ++v) {
        SCOPED_TRACE("version record " + std::to_string(v));
        EXPECT_EQ(records[v].firstFileNumber, chain->FirstFileOfVersion(v));
        EXPECT_EQ(records[v].lastFileNumber, chain->LastFileOfVersion(v));
        EXPECT_EQ(records[v].identity.backupType, chain->BackupType(v));
        const VoVersionIdentity made = chain->IdentityOf(v);
        // Only the first 8 bytes of the identity are compared here; the backup type has its own
        // check above.
        EXPECT_EQ(std::memcmp(&records[v].identity, &made, 8), 0) << "the time the maker was given";
        // The end of a version's stream is the end of its last file, hence the entry after that
        // file's start.
        EXPECT_EQ(records[v].streamEnd, starts[chain->LastFileOfVersion(v) + 1]);
    }

    // A file position record per file: its number, the host's value, where its data begin.
    const auto positions = RecordsIn<VoFilePositionRecord>(TailItemOf(user, kItemFilePositions));
    ASSERT_EQ(positions.size(), lastFile + 1);
    for (uint32_t n = 0; n <= lastFile; ++n) {
        EXPECT_EQ(positions[n].fileNumber, n);
        EXPECT_EQ(positions[n].hostValue, n + CImageChainBuilder::kHostValueBase);
        EXPECT_EQ(positions[n].position, starts[n]);
    }

    // Media records: the host put two files on each media.
    const auto media = RecordsIn<VoMediaRecord>(TailItemOf(user, kItemMediaRecords));
    // Rebuilds the table from the host's answers by joining neighbouring requests that name the
    // same media. With two files to a media, files 0 to 4 give records starting at 0, 2 and 4 with
    // counts 2, 2 and 1.
    std::vector<VoMediaRecord> expected;
    for (const VoFileRequest& request : chain->Requests()) {
        // Files of later versions are left out, so a media shared with the next version counts
        // only the files written so far. Stopping at the first such file relies on requests being
        // in ascending file order.
        if (request.fileNumber > lastFile) break;
        if (!expected.empty() && expected.back().mediaId == request.mediaId) {
            // The count comes from the file numbers: a media that began with file 2 and now takes
            // file 3 holds 3 - 2 + 1 = 2 files.
            expected.back().fileCount = request.fileNumber - expected.back().firstFileNumber + 1;
            continue;
        }
        VoMediaRecord record{request.mediaId, request.fileNumber, 1, {}};
        std::memcpy(record.mediaDescription, request.mediaDescription, sizeof(record.mediaDescription));
        expected.push_back(record);
    }
    ASSERT_EQ(media.size(), expected.size());
    for (size_t i = 0; i < media.size(); ++i)
        EXPECT_EQ(std::memcmp(&media[i], &expected[i], sizeof(VoMediaRecord)), 0) << "media record " << i;

    // Head items the maker was given.
    uint8_t record[176] = {};
    ASSERT_EQ(user->GetItem(kItemImageSet, record, sizeof(record), nullptr), RC_OK);
    EXPECT_EQ(std::memcmp(record, chain->ImageSetRecord().data(), sizeof(record)), 0);
    uint32_t length = 0;
    EXPECT_NE(user->GetItem(kItemBackupType, nullptr, 0, &length), RC_OK) << "a size query fails";
    // A version of backup type 0 has no such item and reports length 0; the others carry a 4-byte
    // value.
    EXPECT_EQ(length, chain->BackupType(version) ? 4u : 0u);
}

// Compares one volume with the model in three passes: the zone table, then all sectors in fixed
// runs, then each stored block by number. The zone counts checked first are what the later passes
// index by.
void ImageUserRoundTrip::ExpectVolume(CVoImgUser* user, uint32_t version, uint32_t volume) {
    SCOPED_TRACE("volume " + std::to_string(volume));
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user, volume);
    ASSERT_TRUE(accessor);
    const std::vector<ImageZone>& content = chain->Content(version)[volume].zones;

    // The zones as the first version laid them out, with this version's counts.
    const std::vector<VoBlockZoneInfo> zones = ZonesOf(accessor.Get());
    ASSERT_EQ(zones.size(), content.size());
    for (uint32_t z = 0; z < zones.size(); ++z) {
        // The model keys its data by unit, so unit numbers are divided down to block numbers and
        // the set drops repeats. With 8 units to a block, units 3, 5 and 9 give blocks 0 and 1: a
        // count of 2 and a highest block of 1.
        std::set<uint64_t> blocks;
        for (const auto& unit : content[z].units) blocks.insert(unit.first / content[z].UnitsPerBlock());
        EXPECT_EQ(zones[z].blockSize, content[z].info.blockSize);
        EXPECT_EQ(zones[z].unitSize, content[z].info.unitSize);
        EXPECT_EQ(zones[z].headerSize, content[z].info.headerSize);
        EXPECT_EQ(zones[z].sectorSize, content[z].info.sectorSize);
        EXPECT_EQ(zones[z].firstSector, content[z].info.firstSector);
        EXPECT_EQ(zones[z].lastSector, content[z].info.lastSector);
        EXPECT_EQ(zones[z].blockCount, blocks.size()) << "zone " << z;
        // An empty zone reports 0, just as a zone holding only block 0 does; the block count tells
        // the two apart.
        EXPECT_EQ(zones[z].highestBlock, blocks.empty() ? 0 : *blocks.rbegin()) << "zone " << z;
    }

    // Every sector of the volume, read in runs that start inside blocks and
    // cross block and zone ends.
    uint64_t first = 0, last = 0;
    chain->SectorRange(volume, &first, &last);
    // The first zone's sector size serves the whole volume, so the sample zones have to agree on
    // it.
    const uint32_t sectorSize = zones[0].sectorSize;
    uint64_t storedSectors = 0;
    // A unit may span several sectors: one of 4096 bytes with 512-byte sectors adds 8.
    for (const ImageZone& zone : content) storedSectors += zone.units.size() * (zone.info.unitSize / sectorSize);
    uint64_t found = 0;
    // The step of 37 sectors matches no power-of-two block size, so run starts drift through the
    // blocks. The bound makes the last run reach at least three sectors past the volume's end,
    // where the read must still succeed.
    for (uint64_t sector = first; sector <= last + 3; sector += 37) {
        std::vector<uint8_t> buffer(37 * sectorSize, 0xEE);
        uint32_t got = 0;
        ASSERT_EQ(accessor->ReadSectors(sector, buffer.data(), 37, &got), RC_OK) << "sector " << sector;
        ASSERT_EQ(buffer, chain->ExpectedSectors(version, volume, sector, 37)) << "sectors from " << sector;
        // ReadSectors reports how many sectors came from stored units; the runs do not overlap, so
        // their sum must equal the model's total.
        found += got;
    }
    EXPECT_EQ(found, storedSectors) << "sectors taken from stored units";

    // Each stored block is read from the files of the version that wrote it.
    for (uint32_t z = 0; z < zones.size(); ++z) {
        uint32_t block = 0;
        Result walk = accessor->GetFirstBlock(z, kWalkByBlock, &block);
        uint32_t walked = 0;
        while (Succeeded(walk)) {
            // A negative origin means that no version up to this one wrote the block, so the walk
            // returned something that should not exist.
            const int origin = chain->BlockOrigin(version, volume, z, block);
            ASSERT_GE(origin, 0) << "zone " << z << " block " << block << " is not one the chain wrote";
            uint32_t crc = 0, length = 0;
            // The plain length has to be known first, because it sizes the buffer handed to
            // ReadBlock.
            ASSERT_EQ(accessor->GetBlockInfo(z, block, &crc, &length), RC_OK);
            std::vector<uint8_t> header(zones[z].headerSize), data(length);
            uint32_t gotData = 0, gotHeader = 0;
            ASSERT_EQ(accessor->ReadBlock(z, block, data.data(), length, header.data(), zones[z].headerSize, &gotData,
                                          &gotHeader),
                      RC_OK);
            std::vector<uint8_t> wantHeader, wantData;
            BuildBlock(content[z], block, &wantHeader, &wantData);
            EXPECT_EQ(header, wantHeader);
            EXPECT_EQ(data, wantData);
            EXPECT_EQ(crc, VoCrc32(wantData.data(), wantData.size()));
            const auto& files = chain->FilesOfVersion(static_cast<uint32_t>(origin));
            // Asked straight after ReadBlock, before another read can change the answer. A block
            // last written by version 0 must come from a file of version 0 even while version 3 is
            // shown.
            const std::string readFrom = LastReadFile(user);
            EXPECT_NE(std::find(files.begin(), files.end(), readFrom), files.end())
                << "zone " << z << " block " << block << " of version " << origin << " read from " << readFrom;
            ++walked;
            walk = accessor->GetNextBlock(z, block, &block);
        }
        // Any other code would mean that the walk broke off on an error instead of running out of
        // blocks. An empty zone gets here at once with none walked.
        EXPECT_EQ(ResultCode(walk), RC_NOT_FOUND);
        EXPECT_EQ(walked, zones[z].blockCount);
    }
}

// Expects the user to show the given version already; it selects nothing itself.
void ImageUserRoundTrip::ExpectVersion(CVoImgUser* user, uint32_t version) {
    SCOPED_TRACE("version " + std::to_string(version));
    uint32_t volumes = 0;
    ASSERT_EQ(user->GetVolumeCount(&volumes), RC_OK);
    ASSERT_EQ(volumes, kVolumes);
    ExpectRecords(user, version);
    for (uint32_t v = 0; v < volumes; ++v) ExpectVolume(user, version, v);

    g_progressCalls = 0;
    ASSERT_EQ(user->CheckImage(&CountProgress), RC_OK);
    // Blocks are counted over all volumes and zones, since CheckImage covers the whole image and
    // must call back once for each block, ending with done equal to total.
    uint64_t blocks = 0;
    for (const ImageVolume& volume : chain->Content(version))
        for (const ImageZone& zone : volume.zones) {
            std::set<uint64_t> stored;
            for (const auto& unit : zone.units) stored.insert(unit.first / zone.UnitsPerBlock());
            blocks += stored.size();
        }
    EXPECT_EQ(g_progressCalls, blocks);
    EXPECT_EQ(g_lastDone, blocks);
    EXPECT_EQ(g_lastTotal, blocks);
}

TEST_P(ImageUserRoundTrip, EveryVersionReadsBackAsWritten) {
    for (uint32_t v = 0; v < chain->VersionCount(); ++v)
        EXPECT_GE(chain->FilesOfVersion(v).size(), v == 0 ? 2u : 1u) << "version " << v << " spans several files";
    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    ASSERT_TRUE(user->IsOpen());
    // Opened, the user shows the newest version; then each one in turn, and back.
    ExpectVersion(user.Get(), 3);
    // Steps down to the full version and then jumps back to the newest, so anything kept from the
    // version shown before would surface in either direction.
    for (const uint32_t v : {2u, 1u, 0u, 3u}) {
        // A version is chosen by the number of its last file, not by its own number.
        ASSERT_EQ(user->SelectLastFile(chain->LastFileOfVersion(v)), RC_OK);
        ExpectVersion(user.Get(), v);
    }
    EXPECT_EQ(user->Close(), RC_OK);
}

TEST_P(ImageUserRoundTrip, AVersionNeedsOnlyItsOwnAndItsBasesFiles) {
    // Version 2 is differential on version 0: the files of version 1 play no part.
    std::vector<std::string> files = chain->FilesOfVersion(0);
    // The two iterators come from separate calls, so FilesOfVersion has to return a reference to
    // one lasting container.
    files.insert(files.end(), chain->FilesOfVersion(2).begin(), chain->FilesOfVersion(2).end());
    ComPtr<CVoImgUser> user = UserOver(*chain, files);
    // Nothing is selected here: the newest version among the added files is the one shown after
    // opening.
    ExpectVersion(user.Get(), 2);
}

TEST_P(ImageUserRoundTrip, AWalkByStreamPositionSurvivesReadingItsBlocks) {
    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    const auto zones = ZonesOf(accessor.Get());
    // ReadStoredBlock is called on the concrete class, so the interface pointer is cast down and
    // checked.
    auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());
    ASSERT_NE(plain, nullptr);
    // The merge walks newest data first and copies every block as it is stored.
    uint32_t block = 0;
    Result walk = accessor->GetFirstBlock(0, kWalkByPositionDesc, &block);
    // Starts at the largest value so that the first block passes the strict comparison, which also
    // rules out two blocks at one position.
    uint64_t previous = ~uint64_t{0};
    uint32_t walked = 0;
    // Must hold the largest stored block of the zone, as its size is passed as the limit and never
    // grown.
    std::vector<uint8_t> stored(64 * 1024);
    while (Succeeded(walk)) {
        uint32_t crc = 0, plainSize = 0, storedSize = 0;
        ASSERT_EQ(plain->ReadStoredBlock(0, block, stored.data(), static_cast<uint32_t>(stored.size()), &crc,
                                         &plainSize, &storedSize),
                  RC_OK);
        // Looked up again for every block, so the index too is read through the same accessor
        // between two steps of the walk.
        const auto records = RecordsOf(accessor.Get(), 0);
        const auto it = std::find_if(records.begin(), records.end(),
                                     [&](const VoDataIndexRecord& r) { return r.blockNumber == block; });
        ASSERT_NE(it, records.end());
        EXPECT_LT(it->position, previous) << "descending stream positions";
        previous = it->position;
        EXPECT_EQ(storedSize, it->storedSize);
        EXPECT_EQ(plainSize, it->plainSize);
        ++walked;
        walk = accessor->GetNextBlock(0, block, &block);
    }
    EXPECT_EQ(ResultCode(walk), RC_NOT_FOUND);
    EXPECT_EQ(walked, zones[0].blockCount);
}

// Compressions 0, 1 and 3 run with and without a password, 5 only without and 9 only with one. A
// new compression value also needs its entry in NameOf.
INSTANTIATE_TEST_SUITE_P(Conversions, ImageUserRoundTrip,
                         testing::Values(Conversion{0, nullptr}, Conversion{0, u"s3cret-pw"}, Conversion{1, nullptr},
                                         Conversion{1, u"s3cret-pw"}, Conversion{3, nullptr},
                                         Conversion{3, u"s3cret-pw"}, Conversion{5, nullptr},
                                         Conversion{9, u"a-rather-long-password-for-aes256"}),
                         NameOf);

}  // namespace
}  // namespace imgmerge::test
