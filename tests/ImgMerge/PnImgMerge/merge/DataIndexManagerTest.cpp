// The data index manager: entries by key in a journalled temporary file, the
// key order, the manager of an opened image, and the volume information
// manager beside it.
#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/merge/VolumeInfoManager.h"
#include "imagelib/format/LittleEndian.h"
#include "platform/IoCounters.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

// Builds a volume information record holding just what a key is made from: the dynamic flag in
// byte 326, the 32-bit disk value at 16 and the 64-bit start value at 288. The remaining bytes
// keep the fill, which lets a test tell apart two records that lead to the same key.
std::vector<uint8_t> VolumeInfoWith(uint8_t fill, bool dynamic, uint32_t diskValue, uint64_t startValue) {
    std::vector<uint8_t> info(kVolumeInfoSize, fill);
    info[326] = dynamic ? 0x04 : 0x00;
    StoreLe32(info.data() + 16, diskValue);
    StoreLe64(info.data() + 288, startValue);
    return info;
}

// A basic volume is identified by disk and start value, so no identifier is passed.
DataIndexKey BasicKey(uint32_t disk, uint64_t start, uint32_t zone) {
    const std::vector<uint8_t> info = VolumeInfoWith(0, false, disk, start);
    return DataIndexKey::Make(info.data(), nullptr, zone);
}

// The disk and start values are 99 on purpose: a key that wrongly took them over would show it,
// since both must come out as 0 for a dynamic volume.
DataIndexKey DynamicKey(uint8_t guidByte, uint32_t zone) {
    const std::vector<uint8_t> info = VolumeInfoWith(0, true, 99, 99);
    const std::vector<uint8_t> guid(16, guidByte);
    return DataIndexKey::Make(info.data(), guid.data(), zone);
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory iterator gives its entries in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

// A track log is open in the recovery folder while a manager lives, as during a merge.
class DataIndexManagerTest : public ::testing::Test {
protected:
    // The folder has to exist before the log is created in it, and the log has to be open before a
    // manager is given it, because the creation of the manager's files is journalled there.
    // TestJournal() hands out the same log on each call, so TearDown closes it for the next test.
    void SetUp() override {
        recovery = dir.Path() + "/VORecovery";
        std::filesystem::create_directory(recovery);
        ASSERT_EQ(TestJournal().CreateLogFile(U16(recovery).c_str()), RC_OK);
    }
    void TearDown() override { TestJournal().CloseLogFile(true); }

    std::vector<std::string> DimFiles() const {
        std::vector<std::string> dims;
        // The length test comes first because size() - 4 would wrap round for a shorter name and
        // make substr throw.
        for (const std::string& name : FilesIn(recovery))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".dim") dims.push_back(name);
        return dims;
    }

    TempFolder dir;
    std::string recovery;
};

TEST_F(DataIndexManagerTest, EntriesReadBackAndTheFirstOfAKeyWins) {
    // Allocated with new because ReleaseDataIndexManager takes the address of the pointer, ends
    // the manager's life and sets the pointer to null.
    CDataIndexManager* manager = new CDataIndexManager();
    ASSERT_EQ(manager->Init(U16(recovery).c_str(), TestJournal(), nullptr), RC_OK);
    const std::vector<uint8_t> a(48, 0xA1), b(24, 0xB2), later(72, 0xCC);
    // Keys A and B differ in their zone alone, so this also shows that the zone is part of what
    // identifies an entry.
    const DataIndexKey keyA = BasicKey(1, 0x100, 0), keyB = BasicKey(1, 0x100, 1), empty = BasicKey(2, 0, 0);
    ASSERT_EQ(manager->AddVolumeDataIndex(keyA, a.data(), 48), RC_OK);
    ASSERT_EQ(manager->AddVolumeDataIndex(empty, nullptr, 0), RC_OK);
    ASSERT_EQ(manager->AddVolumeDataIndex(keyB, b.data(), 24), RC_OK);
    ASSERT_EQ(manager->AddVolumeDataIndex(keyA, later.data(), 72), RC_OK) << "accepted, changes nothing";
    const std::vector<uint8_t> infoA = VolumeInfoWith(0x11, false, 1, 0x100), infoOther(kVolumeInfoSize, 0x77);
    ASSERT_EQ(manager->AddVoVolumeInfo(keyA, infoA.data()), RC_OK);
    // The rule that the first one wins holds for volume information too: this second record is
    // accepted, and infoA is still read back below.
    ASSERT_EQ(manager->AddVoVolumeInfo(keyA, infoOther.data()), RC_OK);

    uint32_t size = 0;
    // With a null buffer the call just reports the entry's length.
    ASSERT_EQ(manager->GetVolumeDataIndex(keyA, nullptr, &size), RC_OK);
    EXPECT_EQ(size, 48u);
    std::vector<uint8_t> read(100, 0);
    // One byte less than the 48 needed. The size is the buffer's capacity on the way in and the
    // entry's length on the way out, which is why it is set again before each read into the
    // buffer.
    size = 47;
    EXPECT_EQ(ResultCode(manager->GetVolumeDataIndex(keyA, read.data(), &size)), RC_BUFFER_TOO_SMALL);
    size = 100;
    ASSERT_EQ(manager->GetVolumeDataIndex(keyA, read.data(), &size), RC_OK);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 48), a);
    size = 100;
    ASSERT_EQ(manager->GetVolumeDataIndex(keyB, read.data(), &size), RC_OK);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 24), b) << "read from behind the first entry";
    size = 100;
    ASSERT_EQ(manager->GetVolumeDataIndex(empty, read.data(), &size), RC_OK);
    EXPECT_EQ(size, 0u) << "an empty data index reads as nothing";
    EXPECT_EQ(ResultCode(manager->GetVolumeDataIndex(BasicKey(9, 9, 9), nullptr, &size)), RC_NOT_FOUND);

    std::vector<uint8_t> info(kVolumeInfoSize);
    ASSERT_EQ(manager->GetVoVolumeInfo(keyA, info.data()), RC_OK);
    EXPECT_EQ(info, infoA);
    // Key B has a data index but was given no volume information; the two are stored separately,
    // and having one does not imply the other.
    EXPECT_EQ(ResultCode(manager->GetVoVolumeInfo(keyB, info.data())), RC_NOT_FOUND);

    ASSERT_EQ(DimFiles().size(), 2u) << "the index file and one piece";
    ASSERT_EQ(CDataIndexManager::ReleaseDataIndexManager(&manager), RC_OK);
    EXPECT_EQ(manager, nullptr);
    EXPECT_TRUE(DimFiles().empty()) << "released with its files";
}

// Indexes the budget allows are read back from memory; one beyond it from
// the temporary file, which holds every index either way.
TEST_F(DataIndexManagerTest, SmallIndexesComeBackWithoutReadingTheFile) {
    CDataIndexManager* manager = new CDataIndexManager();
    ASSERT_EQ(manager->Init(U16(recovery).c_str(), TestJournal(), nullptr), RC_OK);
    // The sizes are 24000 and 9830400 bytes, one well inside the memory budget and one beyond it
    // on its own. The two fill patterns differ, so bytes taken from the wrong entry would not
    // compare equal.
    std::vector<uint8_t> small(24 * 1000), large(24u * 400 * 1024);  // 24 kB and 9.4 MiB
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13 + 1);
    const DataIndexKey keySmall = BasicKey(1, 0, 0), keyLarge = BasicKey(1, 0, 1);
    ASSERT_EQ(manager->AddVolumeDataIndex(keySmall, small.data(), static_cast<uint32_t>(small.size())), RC_OK);
    ASSERT_EQ(manager->AddVolumeDataIndex(keyLarge, large.data(), static_cast<uint32_t>(large.size())), RC_OK);

    std::vector<uint8_t> got(small.size());
    uint32_t size = static_cast<uint32_t>(got.size());
    // Taken right before the call, so that the difference counts the reads of this one lookup and
    // not what adding the entries cost.
    plat::io::Counts before = plat::io::Snapshot();
    ASSERT_EQ(manager->GetVolumeDataIndex(keySmall, got.data(), &size), RC_OK);
    EXPECT_EQ(plat::io::Since(before).readCalls, 0u);
    EXPECT_EQ(got, small);

    got.assign(large.size(), 0);
    size = static_cast<uint32_t>(got.size());
    before = plat::io::Snapshot();
    ASSERT_EQ(manager->GetVolumeDataIndex(keyLarge, got.data(), &size), RC_OK);
    // A lower bound, as the lookup may read more than the entry's own bytes.
    EXPECT_GE(plat::io::Since(before).readBytes, large.size()) << "over the budget: from the file";
    EXPECT_EQ(got, large);
    // The sum over the .dim files must reach 9854400 bytes, which shows that the small index went
    // to disk as well although it is served from memory. The index file's own bytes make the total
    // larger, hence no exact comparison.
    uintmax_t stored = 0;
    for (const std::string& name : DimFiles()) stored += std::filesystem::file_size(recovery + "/" + name);
    EXPECT_GE(stored, small.size() + large.size()) << "the file holds both";
    EXPECT_EQ(CDataIndexManager::ReleaseDataIndexManager(&manager), RC_OK);
}

// Made as needed, the temporary file appears (its creation journalled first)
// only for an index the memory budget cannot hold; until then the manager
// creates and journals nothing, and every index reads back whole.
TEST_F(DataIndexManagerTest, AFileMadeAsNeededWaitsForAnIndexOverTheBudget) {
    CDataIndexManager* manager = new CDataIndexManager();
    ASSERT_EQ(manager->Init(U16(recovery).c_str(), TestJournal(), nullptr, CDataIndexManager::FileWhen::Needed), RC_OK);
    const std::string journal = recovery + "/TrackLog.itm";
    // The length of the log file stands for its number of entries: it stays the same while nothing
    // is journalled and grows with the first record.
    const uintmax_t entriesBefore = std::filesystem::file_size(journal);
    std::vector<uint8_t> small(24 * 1000), large(24u * 400 * 1024);  // 24 kB and 9.4 MiB
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13 + 1);
    const DataIndexKey keySmall = BasicKey(1, 0, 0), keyEmpty = BasicKey(1, 0, 1), keyLarge = BasicKey(1, 0, 2);
    ASSERT_EQ(manager->AddVolumeDataIndex(keySmall, small.data(), static_cast<uint32_t>(small.size())), RC_OK);
    ASSERT_EQ(manager->AddVolumeDataIndex(keyEmpty, nullptr, 0), RC_OK);
    // A repeated key must be recognised before any thought of storage: the 48 bytes are dropped,
    // and the small index is still read back whole below.
    ASSERT_EQ(manager->AddVolumeDataIndex(keySmall, large.data(), 48), RC_OK) << "accepted, changes nothing";
    EXPECT_TRUE(DimFiles().empty()) << "held in memory: no file";
    EXPECT_EQ(std::filesystem::file_size(journal), entriesBefore) << "nothing created, nothing journalled";

    ASSERT_EQ(manager->AddVolumeDataIndex(keyLarge, large.data(), static_cast<uint32_t>(large.size())), RC_OK);
    EXPECT_EQ(DimFiles().size(), 2u) << "the index file and one piece, for the index over the budget";
    EXPECT_GT(std::filesystem::file_size(journal), entriesBefore) << "their creations journalled";

    // The small index was added before the file existed and the large one caused it to be made, so
    // this covers both sides of the switch. The pairs hold pointers, which avoids copying the 9.4
    // MiB vector.
    for (const auto& [key, want] : {std::pair{keySmall, &small}, std::pair{keyLarge, &large}}) {
        std::vector<uint8_t> got(want->size());
        uint32_t size = static_cast<uint32_t>(got.size());
        ASSERT_EQ(manager->GetVolumeDataIndex(key, got.data(), &size), RC_OK);
        EXPECT_EQ(size, want->size());
        EXPECT_EQ(got, *want);
    }
    // Starts at 7 so that the 0 expected below must have been written by the call.
    uint32_t size = 7;
    ASSERT_EQ(manager->GetVolumeDataIndex(keyEmpty, nullptr, &size), RC_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(CDataIndexManager::ReleaseDataIndexManager(&manager), RC_OK);
    EXPECT_TRUE(DimFiles().empty()) << "released with its files";
}

TEST_F(DataIndexManagerTest, KeysComeBasicFirstInKeyOrder) {
    CDataIndexManager manager;
    ASSERT_EQ(manager.Init(U16(recovery).c_str(), TestJournal(), nullptr), RC_OK);
    const std::vector<DataIndexKey> added = {DynamicKey(0x20, 0), BasicKey(2, 5, 0), DynamicKey(0x10, 1),
                                             BasicKey(1, 9, 3),   BasicKey(1, 9, 1), BasicKey(1, 10, 0),
                                             DynamicKey(0x10, 0)};
    // Added out of order and with empty data: a key counts and is listed even when its entry holds
    // no bytes.
    for (const DataIndexKey& key : added) ASSERT_EQ(manager.AddVolumeDataIndex(key, nullptr, 0), RC_OK);

    uint32_t count = 0;
    ASSERT_EQ(manager.GetDataIndexKey(nullptr, &count), RC_OK);
    ASSERT_EQ(count, added.size());
    std::vector<DataIndexKey> keys(count);
    // Room for 6 of the 7 keys. The call must refuse as a whole and leave the caller's count as it
    // was, not fill in what fits.
    uint32_t small = count - 1;
    EXPECT_EQ(ResultCode(manager.GetDataIndexKey(keys.data(), &small)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, count - 1) << "count unchanged";
    ASSERT_EQ(manager.GetDataIndexKey(keys.data(), &count), RC_OK);
    // Basic keys sort by disk, then start, then zone, and dynamic ones by identifier, then zone.
    // The zone weighs least: disk 1, start 9, zone 3 comes before disk 1, start 10, zone 0.
    const std::vector<DataIndexKey> expected = {BasicKey(1, 9, 1),  BasicKey(1, 9, 3),   BasicKey(1, 10, 0),
                                                BasicKey(2, 5, 0),  DynamicKey(0x10, 0), DynamicKey(0x10, 1),
                                                DynamicKey(0x20, 0)};
    // The comparison covers the whole struct, so two keys made from the same values must agree in
    // every byte, any padding included.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::memcmp(&keys[i], &expected[i], sizeof(DataIndexKey)), 0) << i;
    EXPECT_EQ(BasicKey(1, 9, 1).dynamicFlag, 0);
    EXPECT_EQ(DynamicKey(1, 0).diskValue, 0u) << "a dynamic volume's key holds only its identifier";
    EXPECT_EQ(DynamicKey(1, 0).startValue, 0u);
}

TEST_F(DataIndexManagerTest, RefusalsAndDistinctFileNames) {
    // No Init has succeeded on this one, so adding and looking up are both refused, even with an
    // empty index.
    CDataIndexManager unready;
    uint32_t size = 0;
    EXPECT_EQ(ResultCode(unready.AddVolumeDataIndex(BasicKey(1, 1, 0), nullptr, 0)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(unready.GetVolumeDataIndex(BasicKey(1, 1, 0), nullptr, &size)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(unready.Init(nullptr, TestJournal(), nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(CDataIndexManager::ImportDataIndex(nullptr, &unready, BasicKey(1, 1, 0))), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(CDataIndexManager::GetImgUserDataIndexManager(U16(recovery).c_str(), TestJournal(), nullptr,
                                                                       nullptr, nullptr)),
              RC_INVALID_ARG);

    CDataIndexManager first, second;
    // Without the FileWhen argument, Init makes the index file and the first piece at once. Two
    // managers that have stored nothing therefore already account for four files.
    ASSERT_EQ(first.Init(U16(recovery).c_str(), TestJournal(), nullptr), RC_OK);
    ASSERT_EQ(second.Init(U16(recovery).c_str(), TestJournal(), nullptr), RC_OK);
    EXPECT_EQ(DimFiles().size(), 4u) << "two managers in one folder never share a file";
}

TEST_F(DataIndexManagerTest, RecoveryDeletesTheFilesOfAManagerThatWasNotReleased) {
    CDataIndexManager manager;
    ASSERT_EQ(manager.Init(U16(recovery).c_str(), TestJournal(), nullptr), RC_OK);
    const std::vector<uint8_t> bytes(240, 0x5A);
    ASSERT_EQ(manager.AddVolumeDataIndex(BasicKey(1, 1, 0), bytes.data(), 240), RC_OK);
    ASSERT_FALSE(DimFiles().empty());
    // The log is closed but kept on disk for the recovery to read, while the manager is still
    // alive and has released nothing. Its destructor runs after the recovery has removed its
    // files, and TearDown then closes a log that is closed already.
    ASSERT_EQ(TestJournal().CloseLogFile(false), RC_OK);  // as a crash leaves it

    CMergeRecoveryer recoveryer;
    // Init takes the set's folder, the parent of VORecovery, and not the recovery folder itself.
    ASSERT_EQ(recoveryer.Init(U16(dir.Path()).c_str()), RC_OK);
    ASSERT_EQ(recoveryer.Recovery(), RC_OK);
    EXPECT_FALSE(PathExists(recovery)) << "every file's creation was journalled, so all of them went";
}

class ImageDataIndexes : public ::testing::Test {
protected:
    // Writes a one-version image of three volumes, opens it and then starts a log in a recovery
    // folder next to it. The image files are added to the reader before Open, and the log must be
    // open before a test asks for a manager.
    void SetUp() override {
        ImageChainOptions options;
        options.name = u"dim";
        options.compression = 5;
        // Gives volume 1 its 16-byte identifier, which the tests expect again in its key and in
        // its volume record.
        options.volumeItems = {{1, kItemDynamicVolumeId, std::vector<uint8_t>(16, 0x61)}};
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        std::vector<ImageVolume> v0(3);
        // Zone 0 has five stored units and zone 1 has none, so the image offers both a filled and
        // an empty data index.
        v0[0].zones = {ZoneWithUnits(ImageZone::Plain(16 * 1024, 4096, 512), {0, 1, 5, 9, 60}, 1),
                       ImageZone::Plain(4096, 4096, 64, 512, 1024)};
        // The three volumes share disk value 0x11 and start 0x2000. Volume 1 is still told apart,
        // being dynamic and keyed by its identifier, whereas volume 2 collides with volume 0. The
        // fills 0x21 to 0x23 keep the records themselves distinguishable.
        v0[0].volumeInfo = VolumeInfoWith(0x21, false, 0x11, 0x2000);
        v0[1].zones = {ZoneWithUnits(ImageZone::Plain(4096, 4096, 64), {2}, 40)};
        v0[1].volumeInfo = VolumeInfoWith(0x22, true, 0x11, 0x2000);
        v0[2].zones = {ZoneWithUnits(ImageZone::Plain(4096, 4096, 64), {3, 4}, 50)};
        v0[2].volumeInfo = VolumeInfoWith(0x23, false, 0x11, 0x2000);  // same key as volume 0
        ASSERT_EQ(chain->AddVersion(kBackupFull, v0), RC_OK);
        user.Reset(new CVoImgUserEx());
        for (const std::string& file : chain->Files()) ASSERT_EQ(user->AddImageFile(U16(file).c_str()), RC_OK);
        ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
        recovery = dir.Path() + "/VORecovery";
        std::filesystem::create_directory(recovery);
        ASSERT_EQ(TestJournal().CreateLogFile(U16(recovery).c_str()), RC_OK);
    }
    void TearDown() override { TestJournal().CloseLogFile(true); }

    // Asks for the length first, then for the bytes, straight from the image as the reference for
    // what a manager holds. An empty index skips the second call, since the data pointer of an
    // empty vector may be null and would just ask for the length again.
    std::vector<uint8_t> DataIndexOf(uint32_t volume, uint32_t zone) {
        uint32_t size = 0;
        EXPECT_EQ(user->GetDataIndex(volume, zone, nullptr, &size), RC_OK);
        std::vector<uint8_t> bytes(size);
        if (size) {
            EXPECT_EQ(user->GetDataIndex(volume, zone, bytes.data(), &size), RC_OK);
        }
        return bytes;
    }
    static std::vector<uint8_t> Entry(CDataIndexManager* manager, const DataIndexKey& key) {
        uint32_t size = 0;
        EXPECT_EQ(manager->GetVolumeDataIndex(key, nullptr, &size), RC_OK);
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(manager->GetVolumeDataIndex(key, bytes.data(), &size), RC_OK);
        return bytes;
    }

    // Declared first and so destroyed last: the reader and the chain builder are gone before the
    // folder with their files is removed.
    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
    ComPtr<CVoImgUserEx> user;
    std::string recovery;
};

TEST_F(ImageDataIndexes, TheManagerOfAnImageHoldsEveryZoneByWhatIdentifiesItsVolume) {
    CDataIndexManager* manager = nullptr;
    ASSERT_EQ(CDataIndexManager::GetImgUserDataIndexManager(U16(recovery).c_str(), TestJournal(), nullptr, user.Get(),
                                                            &manager),
              RC_OK);
    ASSERT_NE(manager, nullptr);
    // Ownership is taken as soon as the pointer is known to be good, so an ASSERT that fails
    // further down still releases the manager.
    DataIndexManagerPtr owned(manager);

    uint32_t count = 0;
    ASSERT_EQ(manager->GetDataIndexKey(nullptr, &count), RC_OK);
    // The image has four zones, two in volume 0 and one in each of the others; the collision of
    // volume 2 with volume 0 leaves three keys.
    EXPECT_EQ(count, 3u) << "volume 2 shares volume 0's key and zone 0: the first one added wins";
    std::vector<uint8_t> info0(kVolumeInfoSize), info1(kVolumeInfoSize);
    ASSERT_EQ(user->GetVoVolumeInfo(0, info0.data()), RC_OK);
    ASSERT_EQ(user->GetVoVolumeInfo(1, info1.data()), RC_OK);
    const std::vector<uint8_t> guid(16, 0x61);
    const DataIndexKey zone0 = DataIndexKey::Make(info0.data(), nullptr, 0);
    const DataIndexKey zone1 = DataIndexKey::Make(info0.data(), nullptr, 1);
    const DataIndexKey dynamic = DataIndexKey::Make(info1.data(), guid.data(), 0);
    // Volume 0 stores five units in this zone and volume 2 two, so equality with volume 0's index
    // shows which of the colliding entries was kept.
    EXPECT_EQ(Entry(manager, zone0), DataIndexOf(0, 0));
    EXPECT_FALSE(Entry(manager, zone0).empty());
    EXPECT_TRUE(Entry(manager, zone1).empty()) << "a zone without stored blocks has an empty entry";
    EXPECT_EQ(Entry(manager, dynamic), DataIndexOf(1, 0));
    std::vector<uint8_t> info(kVolumeInfoSize);
    ASSERT_EQ(manager->GetVoVolumeInfo(dynamic, info.data()), RC_OK);
    EXPECT_EQ(info, info1);

    CDataIndexManager copy;
    ASSERT_EQ(copy.Init(U16(recovery).c_str(), TestJournal(), nullptr), RC_OK);
    // One import carries both the data index and the volume information of the key, as the two
    // lookups after it show.
    ASSERT_EQ(CDataIndexManager::ImportDataIndex(&copy, manager, dynamic), RC_OK);
    EXPECT_EQ(Entry(&copy, dynamic), DataIndexOf(1, 0));
    ASSERT_EQ(copy.GetVoVolumeInfo(dynamic, info.data()), RC_OK);
    EXPECT_EQ(info, info1);
    EXPECT_EQ(ResultCode(CDataIndexManager::ImportDataIndex(&copy, manager, BasicKey(5, 5, 5))), RC_NOT_FOUND);
}

TEST_F(ImageDataIndexes, TheVolumeInfoManagerHoldsEveryVolumeByIndex) {
    std::unique_ptr<CVolumeInfoManager> manager;
    ASSERT_EQ(CVolumeInfoManager::GetImgUserVolumeInfoManager(user.Get(), &manager), RC_OK);
    ASSERT_TRUE(manager);
    // Here volumes are held by position and not by key, so volume 2 keeps its own record although
    // its key equals that of volume 0.
    EXPECT_EQ(manager->VolumeCount(), 3u);
    for (uint32_t volume = 0; volume < 3; ++volume) {
        std::vector<uint8_t> record(CVolumeInfoManager::kRecordSize), info(kVolumeInfoSize);
        ASSERT_EQ(manager->GetVolumeInfo(volume, record.data()), RC_OK);
        ASSERT_EQ(user->GetVoVolumeInfo(volume, info.data()), RC_OK);
        EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + kVolumeInfoSize), info) << volume;
        // A record is the volume information followed by the 16-byte identifier, which is all zero
        // for the basic volumes 0 and 2.
        const std::vector<uint8_t> guid(record.begin() + kVolumeInfoSize, record.end());
        EXPECT_EQ(guid, std::vector<uint8_t>(16, volume == 1 ? 0x61 : 0)) << volume;
    }
    std::vector<uint8_t> record(CVolumeInfoManager::kRecordSize);
    // Index 3 is the first one past the three volumes.
    EXPECT_EQ(ResultCode(manager->GetVolumeInfo(3, record.data())), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(CVolumeInfoManager::GetImgUserVolumeInfoManager(nullptr, &manager)), RC_INVALID_ARG);
}

}  // namespace
}  // namespace imgmerge::test
