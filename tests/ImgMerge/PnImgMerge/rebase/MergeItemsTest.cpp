// The item mergers of a rewritten file: head, tail and volume data ext.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/FileIndexManager.h"
#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/rebase/MergeHead.h"
#include "ImgMerge/PnImgMerge/rebase/MergeTail.h"
#include "ImgMerge/PnImgMerge/rebase/MergeVolDataExt.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {
namespace {

// Runs the three item mergers on item sets held in memory, with no file involved. Each test fills
// an old set with items, gives the merger its new values through Init, merges into an empty set
// and reads the result back with ItemOf. Old values are chosen to differ from the new ones, so an
// item that was copied where it should be rebuilt shows up. Items with identifiers the head and
// volume mergers have no rule for must come through byte for byte. The failing cases cover an
// unmapped file number, a short item, a merger without Init and a zone without an index entry.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Returns a copy of the payload, or an empty vector when the set has no such item; the tests use
// empty to mean absent.
std::vector<uint8_t> ItemOf(const CVoItemSet& set, uint32_t id) {
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    if (!set.Find(id, &length, &payload)) return {};
    return std::vector<uint8_t>(payload, payload + length);
}

// Old head items plus the parameters for merging them. CMergeHead::Init gets pointers to params
// and request, so the fixture is declared before the merger and outlives it.
struct HeadFixture {
    MergeGlobalParams params;
    CVoItemSet old;
    VoFileRequest request{};
    HeadFixture(uint32_t baseValue, uint32_t baseLength = 4) {
        params.fileIndexManager = std::make_unique<CFileIndexManager>();
        // Old file number first, new one second: 7 becomes 3 and 2 stays 2. Any other number, such
        // as 6, has no mapping.
        params.fileIndexManager->Add(7, 3);
        params.fileIndexManager->Add(2, 2);
        old.Init(true);
        const auto setRecord = Bytes(176, 1);
        old.Add(kItemImageSet, setRecord.data(), 176);
        VoFileRequest oldRequest{};
        // Differs from the new request's 5, so a request copied from the old head would fail the
        // comparison.
        oldRequest.fileNumber = 9;
        old.Add(kItemFileRequest, &oldRequest, sizeof oldRequest);
        // The value is stored into four bytes first and cut afterwards, so StoreLe32 has room even
        // when baseLength is 3. For 7 that leaves 07 00 00.
        std::vector<uint8_t> base(4, 0);
        StoreLe32(base.data(), baseValue);
        base.resize(baseLength);
        old.Add(kItemBaseVersion, base.data(), baseLength);
        const auto unknown = Bytes(33, 9);
        old.Add(0x600099, unknown.data(), 33);
        request.fileNumber = 5;
        request.hostValue = 1005;
    }
};

TEST(MergeHead, MapsTheBaseVersionAndNamesTheFileCopyingTheRest) {
    HeadFixture f(7);
    CMergeHead head;
    ASSERT_EQ(head.Init(&f.params, &f.request), RC_OK);
    CVoItemSet merged;
    ASSERT_EQ(merged.Init(true), RC_OK);
    ASSERT_EQ(head.Merge(&merged, f.old), RC_OK);
    ASSERT_EQ(merged.Count(), f.old.Count());
    // The items must also keep their order, not only their number.
    for (uint32_t i = 0; i < merged.Count(); ++i) EXPECT_EQ(merged.GetAt(i).identifier, f.old.GetAt(i).identifier);
    EXPECT_EQ(LoadLe32(ItemOf(merged, kItemBaseVersion).data()), 3u);  // last file 7 is now 3
    const auto request = ItemOf(merged, kItemFileRequest);
    ASSERT_EQ(request.size(), sizeof(VoFileRequest));
    EXPECT_EQ(std::memcmp(request.data(), &f.request, sizeof f.request), 0);
    EXPECT_EQ(ItemOf(merged, 0x600099), ItemOf(f.old, 0x600099));
    EXPECT_EQ(ItemOf(merged, kItemImageSet), ItemOf(f.old, kItemImageSet));
}

TEST(MergeHead, RefusesAReferenceItCannotMapAndAShortItem) {
    // The value 6 has full length but no mapping. The value 7 could be mapped, so in the second
    // case only the length of 3 can be the reason for the refusal.
    for (const auto& [value, length, code] :
         std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{6, 4, RC_INVALID_ARG}, {7, 3, RC_BAD_DATA}}) {
        HeadFixture f(value, length);
        CMergeHead head;
        ASSERT_EQ(head.Init(&f.params, &f.request), RC_OK);
        CVoItemSet merged;
        ASSERT_EQ(merged.Init(true), RC_OK);
        EXPECT_EQ(ResultCode(head.Merge(&merged, f.old)), code) << value << " " << length;
    }
    // Init was not called, so Merge must refuse even with two usable sets.
    CMergeHead notReady;
    CVoItemSet a, b;
    a.Init(true);
    b.Init(true);
    EXPECT_EQ(ResultCode(notReady.Merge(&a, b)), RC_NOT_READY);
}

TEST(MergeTail, BuildsTheSetTablesForTheMergedSetAndLeavesTheDataZoneOut) {
    MergeGlobalParams params;
    // Files 0 to 2 are finished, so the file being written is number 3. It starts at 100 + 200 +
    // 300 = 600 in the data stream.
    params.lastFileNumber = 2;
    params.fileDataLengths = {100, 200, 300};
    params.imgNameRecords = {{0, 1000, 0}, {1, 1001, 100}, {2, 1002, 300}};
    params.mediaRecords = {VoMediaRecord{7, 0, 3, {}}};
    // Versions 0 and 1 are finished; the version being written gets the third record, at index 2.
    params.versionNumber = 1;
    VersionRecord v0{}, v1{};
    v0.version = 0xAA;
    v1.version = 0xBB;
    params.versionRecords = {v0, v1};
    CVoItemSet old;
    ASSERT_EQ(old.Init(true), RC_OK);
    std::vector<VoVersionRecord> oldVersions(4);
    // The last old record is the source of the new version's identity: its year must survive,
    // while its first file 8 must give way to 3.
    oldVersions[3].identity.year = 2031;
    oldVersions[3].firstFileNumber = 8;
    ASSERT_EQ(old.Add(kItemVersionRecords, oldVersions.data(), 4 * sizeof(VoVersionRecord)), RC_OK);
    VoDataEntry oldEntry{1, 2, 3};
    ASSERT_EQ(old.Add(kItemDataEntry, &oldEntry, sizeof oldEntry), RC_OK);
    VoDataZone oldZone{};
    ASSERT_EQ(old.Add(kItemDataZone, &oldZone, sizeof oldZone), RC_OK);
    // Nine entries against the four expected, so a table taken over from the old tail has the
    // wrong size.
    const std::vector<uint64_t> oldLengths(9, 5);
    ASSERT_EQ(old.Add(kItemFileLengths, oldLengths.data(), 9 * 8), RC_OK);
    const auto media = Bytes(140, 3);
    ASSERT_EQ(old.Add(kItemMediaRecords, media.data(), 140), RC_OK);
    const std::vector<VoFilePositionRecord> oldPositions(9);
    ASSERT_EQ(old.Add(kItemFilePositions, oldPositions.data(), 9 * 16), RC_OK);

    MergeTailInput input;
    input.dataEntry = VoDataEntry{650, 40, 48};
    // The data zone item itself is left out of the tail, but this length still feeds the tables:
    // it is file 3's length and moves the version's stream end to 600 + 77 = 677.
    input.dataZone.dataLength = 77;
    input.request.hostValue = 1003;
    // Matches the last media record, so file 3 extends that record instead of starting a new one.
    input.request.mediaId = 7;
    input.versionFirstFile = 3;
    CMergeTail tail;
    ASSERT_EQ(tail.Init(&params, &input), RC_OK);
    CVoItemSet merged;
    ASSERT_EQ(merged.Init(true), RC_OK);
    ASSERT_EQ(tail.Merge(&merged, old), RC_OK);

    EXPECT_TRUE(ItemOf(merged, kItemDataZone).empty());
    const auto entry = ItemOf(merged, kItemDataEntry);
    ASSERT_EQ(entry.size(), 16u);
    EXPECT_EQ(std::memcmp(entry.data(), &input.dataEntry, 16), 0);
    const auto lengths = ItemOf(merged, kItemFileLengths);
    ASSERT_EQ(lengths.size(), 4 * 8u);
    // Entry 3 starts at byte 3 * 8 = 24.
    EXPECT_EQ(LoadLe64(lengths.data() + 24), 77u);
    const auto versions = ItemOf(merged, kItemVersionRecords);
    ASSERT_EQ(versions.size(), 3 * sizeof(VoVersionRecord));
    VoVersionRecord own;
    // The payload is plain bytes, so the record is copied out rather than read through a cast
    // pointer. The fields then go into locals because EXPECT_EQ takes its arguments by reference.
    std::memcpy(&own, versions.data() + 2 * sizeof own, sizeof own);
    const uint16_t year = own.identity.year;
    const uint32_t firstFile = own.firstFileNumber, lastFile = own.lastFileNumber;
    const uint64_t streamEnd = own.streamEnd;
    EXPECT_EQ(year, 2031);
    EXPECT_EQ(firstFile, 3u);
    EXPECT_EQ(lastFile, 3u);
    EXPECT_EQ(streamEnd, 600u + 77u);
    // The finished versions come first, in the order of params.versionRecords.
    EXPECT_EQ(LoadLe32(versions.data()), 0xAAu);
    const auto positions = ItemOf(merged, kItemFilePositions);
    ASSERT_EQ(positions.size(), 4 * 16u);
    VoFilePositionRecord last;
    // Record 3 starts at byte 3 * 16 = 48.
    std::memcpy(&last, positions.data() + 48, sizeof last);
    const uint32_t lastNumber = last.fileNumber, lastHost = last.hostValue;
    const uint64_t lastPosition = last.position;
    EXPECT_EQ(lastNumber, 3u);
    EXPECT_EQ(lastHost, 1003u);
    EXPECT_EQ(lastPosition, 600u);
    // The old records name the files by their old numbers: the new chain's
    // take their place, the file being written on the media of the last one.
    const auto mediaRecords = ItemOf(merged, kItemMediaRecords);
    ASSERT_EQ(mediaRecords.size(), sizeof(VoMediaRecord));
    VoMediaRecord onMedia;
    std::memcpy(&onMedia, mediaRecords.data(), sizeof onMedia);
    const uint32_t mediaId = onMedia.mediaId, firstOnMedia = onMedia.firstFileNumber, onIt = onMedia.fileCount;
    EXPECT_EQ(mediaId, 7u);
    EXPECT_EQ(firstOnMedia, 0u);
    // The three files already on media 7 plus the one being written.
    EXPECT_EQ(onIt, 4u);

    // Files on no media any more: the item goes.
    params.mediaRecords.clear();
    // Both changes are needed: no finished file is on a media and neither is the file being
    // written. The old set still has its 140-byte item, which must not be copied in its place.
    input.request.mediaId = kNoMedia;
    CMergeTail noMedia;
    ASSERT_EQ(noMedia.Init(&params, &input), RC_OK);
    CVoItemSet without;
    ASSERT_EQ(without.Init(true), RC_OK);
    ASSERT_EQ(noMedia.Merge(&without, old), RC_OK);
    EXPECT_TRUE(ItemOf(without, kItemMediaRecords).empty());
    // Positions do not depend on media, so that table is still built.
    EXPECT_FALSE(ItemOf(without, kItemFilePositions).empty());
}

TEST(MergeVolDataExt, PointsEveryZoneAtItsNewIndexAndCopiesTheRest) {
    std::vector<uint8_t> info(kVolumeInfoSize, 0);
    StoreLe32(info.data() + 16, 0x1234);
    CVoItemSet old;
    ASSERT_EQ(old.Init(true), RC_OK);
    ASSERT_EQ(old.Add(kItemVolumeInfo, info.data(), kVolumeInfoSize), RC_OK);
    std::vector<VoBlockZoneRecord> zones(2);
    // The index entries carry no block size, so this value can only reach the result from the old
    // record.
    zones[0].info.blockSize = 16384;
    zones[1].zoneNumber = 1;
    // A stale position that has to be replaced by the 5100 of the zone's entry.
    zones[1].indexPosition = 999;
    ASSERT_EQ(old.Add(kItemBlockZones, zones.data(), 2 * sizeof(VoBlockZoneRecord)), RC_OK);
    const auto unknown = Bytes(21, 4);
    ASSERT_EQ(old.Add(0x4000AA, unknown.data(), 21), RC_OK);

    std::vector<DataIndexEntry> entries(2);
    for (uint32_t z = 0; z < 2; ++z) {
        // The key is made from the same volume info bytes as the old set's item, plus the zone
        // number; this is how an entry is matched to its zone.
        entries[z].key = DataIndexKey::Make(info.data(), nullptr, z);
        // Values that grow with z show whether a zone got its own entry: zone 1 expects position
        // 5100, stored size 49, crc 0xC1 and last block 18.
        entries[z].position = 5000 + z * 100;
        entries[z].storedSize = 48 + z;
        entries[z].plainSize = 48;
        entries[z].crc = 0xC0 + z;
        entries[z].count = 2;
        entries[z].lastBlock = 17 + z;
    }
    CMergeVolDataExt ext;
    ASSERT_EQ(ext.Init(&entries), RC_OK);
    CVoItemSet merged;
    ASSERT_EQ(merged.Init(true), RC_OK);
    ASSERT_EQ(ext.Merge(&merged, old), RC_OK);
    const auto records = ItemOf(merged, kItemBlockZones);
    ASSERT_EQ(records.size(), 128u);
    VoBlockZoneRecord r1;
    // Each record takes 64 bytes, so zone 1 starts at byte 64.
    std::memcpy(&r1, records.data() + 64, 64);
    const uint64_t position = r1.indexPosition;
    const uint32_t stored = r1.indexStoredSize, crc = r1.indexCrc, count = r1.info.blockCount,
                   highest = r1.info.highestBlock, number = r1.zoneNumber;
    EXPECT_EQ(position, 5100u);
    EXPECT_EQ(stored, 49u);
    EXPECT_EQ(crc, 0xC1u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(highest, 18u);
    EXPECT_EQ(number, 1u);
    VoBlockZoneRecord r0;
    std::memcpy(&r0, records.data(), 64);
    const uint32_t blockSize = r0.info.blockSize;
    EXPECT_EQ(blockSize, 16384u);  // the zone's geometry stays
    EXPECT_EQ(ItemOf(merged, 0x4000AA), unknown);

    // A zone without an entry is damage.
    entries.pop_back();
    CMergeVolDataExt missing;
    ASSERT_EQ(missing.Init(&entries), RC_OK);
    CVoItemSet other;
    ASSERT_EQ(other.Init(true), RC_OK);
    EXPECT_EQ(ResultCode(missing.Merge(&other, old)), RC_BAD_DATA);
}

}  // namespace
}  // namespace imgmerge
