// The image user's file set and life cycle: files added twice or from
// another set, the current file and SelectLastFile, files obtained from the
// host on request, passwords, and the order of Open, queries and Close.
#include "imagelib/image/VoImgUser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "imagelib/format/LittleEndian.h"
#include "tests/imagelib/ImgUserTestSupport.h"

namespace imgmerge::test {
namespace {

// One chain of four versions serves the whole suite, because these tests open its files without
// writing to them. Each test makes its own CVoImgUser, and those that need a different set build
// it in a folder of their own.
class ImageUserFiles : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TempFolder();
        ImageChainOptions options;
        options.name = u"files";
        options.fileSizeLimit = 32 * 1024;
        chain = new CImageChainBuilder(folder->Path(), options);
        ASSERT_EQ(BuildSampleChain(*chain), RC_OK);
        // Version 0 needs a second file, so that its first file is not also its last.
        ASSERT_GE(chain->FilesOfVersion(0).size(), 2u);
    }
    // The builder works in the folder, so it goes first and the folder after it.
    static void TearDownTestSuite() {
        delete chain;
        delete folder;
    }
    // Passing no buffer asks for the number of versions alone. The result is ignored: if the call
    // fails, the count of 0 is what the comparison sees.
    static uint32_t VersionsShown(CVoImgUser* user) {
        uint32_t count = 0;
        user->GetVersionRecords(nullptr, 0, &count);
        return count;
    }

    static TempFolder* folder;
    static CImageChainBuilder* chain;
};
TempFolder* ImageUserFiles::folder = nullptr;
CImageChainBuilder* ImageUserFiles::chain = nullptr;

// The second round must succeed as well, without adding to the count. Version 0's files alone make
// a set that opens as one version.
TEST_F(ImageUserFiles, TheSameFileAddedTwiceKeepsOneEntry) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (int round = 0; round < 2; ++round)
        for (const std::string& file : chain->FilesOfVersion(0))
            ASSERT_EQ(user->AddImageFile(U16(file).c_str()), RC_OK);
    EXPECT_EQ(user->FileCount(), chain->FilesOfVersion(0).size());
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    EXPECT_EQ(VersionsShown(user.Get()), 1u);
}

// The foreign set is complete and valid in itself, so its file is refused for not belonging to the
// set already begun. The refusals in between must leave that set fit to open.
TEST_F(ImageUserFiles, AFileOfAnotherSetIsRefusedAndTheOthersStay) {
    TempFolder other;
    ImageChainOptions options;
    options.name = u"other set";
    CImageChainBuilder foreign(other.Path(), options);
    std::vector<ImageVolume> volumes(1);
    volumes[0].zones = {ZoneWithUnits(ImageZone::Plain(4096, 4096, 64), {1}, 3)};
    ASSERT_EQ(foreign.AddVersion(kBackupFull, volumes), RC_OK);

    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (const std::string& file : chain->FilesOfVersion(0)) ASSERT_EQ(user->AddImageFile(U16(file).c_str()), RC_OK);
    EXPECT_EQ(ResultCode(user->AddImageFile(U16(foreign.Files()[0]).c_str())), RC_FAILED);
    EXPECT_EQ(user->FileCount(), chain->FilesOfVersion(0).size());
    EXPECT_EQ(ResultCode(user->AddImageFile(nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(user->AddImageFile(U16(folder->Path() + "/absent.kzi").c_str())), RC_FILE_NOT_FOUND);
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    EXPECT_EQ(VersionsShown(user.Get()), 1u);
}

TEST_F(ImageUserFiles, WithoutTheLastFileOfAnyVersionNothingCanBeShown) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    // The first file of version 0 is added without those that follow it, so no version has its
    // last file present.
    ASSERT_EQ(user->AddImageFile(U16(chain->FilesOfVersion(0)[0]).c_str()), RC_OK);
    EXPECT_EQ(ResultCode(user->Open(nullptr, 0)), RC_BAD_FILE_SIZE);
    EXPECT_FALSE(user->IsOpen());
    // Starting from 7 shows that the failing call itself sets the count to 0.
    uint32_t count = 7;
    EXPECT_TRUE(Failed(user->GetVersionRecords(nullptr, 0, &count)));
    EXPECT_EQ(count, 0u);
}

TEST_F(ImageUserFiles, SelectLastFileSwitchesTheVersionItsItemsAndItsVolumes) {
    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    EXPECT_EQ(VersionsShown(user.Get()), 4u);
    // Taken while version 3 is shown and kept across the switches below, to see what becomes of an
    // accessor whose version is no longer current.
    ComPtr<IVoVolNorAccessor> newest = AccessorOf(user.Get(), 0);

    ASSERT_EQ(user->SelectLastFile(chain->LastFileOfVersion(1)), RC_OK);
    EXPECT_EQ(VersionsShown(user.Get()), 2u);
    uint32_t type = 0;
    ASSERT_EQ(user->GetItem(kItemBackupType, &type, sizeof(type), nullptr), RC_OK);
    EXPECT_EQ(type, kBackupIncremental);
    ComPtr<IVoVolNorAccessor> second = AccessorOf(user.Get(), 0);
    std::vector<uint8_t> sectors(512 * 128);
    uint32_t found = 0;
    ASSERT_EQ(second->ReadSectors(0, sectors.data(), 128, &found), RC_OK);
    EXPECT_EQ(sectors, chain->ExpectedSectors(1, 0, 0, 128));
    // If the two versions held the same sectors here, reading from the wrong one would go
    // unnoticed.
    EXPECT_NE(chain->ExpectedSectors(1, 0, 0, 128), chain->ExpectedSectors(3, 0, 0, 128));
    // An accessor made before the switch keeps its own version's zones, but
    // the stream beyond the version shown is not known any more: its newer
    // blocks fail cleanly.
    EXPECT_EQ(ResultCode(newest->ReadSectors(0, sectors.data(), 128, &found)), RC_POSITION_NOT_FOUND);
    // Selecting version 3 again makes its stream known again, and the old accessor works without
    // being made anew.
    ASSERT_EQ(user->SelectLastFile(chain->LastFileOfVersion(3)), RC_OK);
    ASSERT_EQ(newest->ReadSectors(0, sectors.data(), 128, &found), RC_OK);
    EXPECT_EQ(sectors, chain->ExpectedSectors(3, 0, 0, 128));
    ASSERT_EQ(user->SelectLastFile(chain->LastFileOfVersion(1)), RC_OK);

    ASSERT_EQ(user->SelectLastFile(chain->LastFileOfVersion(1)), RC_OK) << "the version shown: nothing to do";
    EXPECT_EQ(VersionsShown(user.Get()), 2u);
}

TEST_F(ImageUserFiles, SelectLastFileRefusesFilesThatCannotBeShownAndKeepsTheVersion) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    // Counting from 1 leaves file 0 out. Open succeeds all the same, and file 0 becomes the one
    // that belongs to the set but was not added.
    for (uint32_t n = 1; n < chain->Files().size(); ++n)
        ASSERT_EQ(user->AddImageFile(U16(chain->Files()[n]).c_str()), RC_OK);
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    struct Case {
        uint32_t fileNumber;
        uint32_t code;
        const char* why;
    };
    // Three ways to be refused, each with its own code. The last number is past the end by choice:
    // in a set of 12 files it would be 17.
    const Case cases[] = {
        {chain->FirstFileOfVersion(0) + 1, RC_BAD_DATA, "not the last file of its version"},
        {0, RC_NOT_PRESENT, "a file of the set that was not added"},
        {static_cast<uint32_t>(chain->Files().size()) + 5, RC_NOT_READY, "beyond every file the user knows"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResultCode(user->SelectLastFile(c.fileNumber)), c.code) << c.why;
        // Checked after each refusal, so a failed selection cannot have moved the user to another
        // version.
        EXPECT_EQ(VersionsShown(user.Get()), 4u) << c.why;
    }
}

// A host that supplies files by number from the chain and counts its answers.
struct FileHost {
    const CImageChainBuilder* chain = nullptr;
    // File numbers in the order of the requests, with repeats; a request that is then refused is
    // recorded too.
    std::vector<uint32_t> asked;
    // A failing value makes the host refuse with exactly that value, while RC_OK lets it supply
    // the file.
    Result refuse = RC_OK;
    // The request carries the file number at byte 4, and the host writes the path from byte 8 on,
    // with its terminating zero: a path of 20 characters takes 42 bytes. Other kinds of call are
    // answered as not handled.
    static Result Call(uintptr_t context, uint32_t kind, void* data) {
        auto* host = reinterpret_cast<FileHost*>(context);
        if (kind != kImgCallbackSupplyFile) return MakeResult(__LINE__, MODULE_MERGE, RC_EVENT_NOT_HANDLED);
        auto* block = static_cast<uint8_t*>(data);
        const uint32_t number = LoadLe32(block + 4);
        host->asked.push_back(number);
        if (Failed(host->refuse)) return host->refuse;
        const std::u16string path = U16(host->chain->PathOfFile(number));
        std::memcpy(block + 8, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        return RC_OK;
    }
};

// Only the last file is added by hand, so the older blocks can be read only through the host.
TEST_F(ImageUserFiles, FilesAreAskedForOneAtATimeWhenTheyAreNeeded) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    FileHost host;
    host.chain = chain;
    ASSERT_EQ(user->SetFileCallback(&FileHost::Call, reinterpret_cast<uintptr_t>(&host)), RC_OK);
    ASSERT_EQ(user->AddImageFile(U16(chain->Files().back()).c_str()), RC_OK);
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 0);
    ZonesOf(accessor.Get());
    auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor.Get());

    // A block in file 0 and one in file 1, by where their records point.
    std::map<uint32_t, uint32_t> blockInFile;
    // emplace leaves an existing key alone, so each file keeps the first block found in it.
    for (const VoDataIndexRecord& record : RecordsOf(accessor.Get(), 0))
        blockInFile.emplace(SpotOf(*chain, record.position).fileNumber, record.blockNumber);
    // Without this check, operator[] below would insert block 0 for a file that has none and read
    // the wrong block.
    ASSERT_TRUE(blockInFile.count(0) && blockInFile.count(1));

    // Opening the set and listing its zones may have asked for files already; only the three reads
    // below are to be counted.
    host.asked.clear();
    std::vector<uint8_t> stored(64 * 1024);
    uint32_t crc = 0, plainSize = 0, storedSize = 0;
    // Going back to file 0 at the end is what shows that it has to be requested afresh.
    for (const uint32_t file : {0u, 1u, 0u})
        ASSERT_EQ(plain->ReadStoredBlock(0, blockInFile[file], stored.data(), static_cast<uint32_t>(stored.size()),
                                         &crc, &plainSize, &storedSize),
                  RC_OK);
    EXPECT_EQ(host.asked, (std::vector<uint32_t>{0, 1, 0})) << "the file used last is closed for the next one";
    // A null callback is refused and the one in place stays, as the check below still gets its
    // files from the host.
    EXPECT_EQ(ResultCode(user->SetFileCallback(nullptr, 0)), RC_FAILED);

    // With every file obtainable so, the whole newest version checks out.
    EXPECT_EQ(user->CheckImage(nullptr), RC_OK);
}

TEST_F(ImageUserFiles, TheHostsRefusalOfAFileIsTheAnswerOfTheRead) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    FileHost host;
    host.chain = chain;
    ASSERT_EQ(user->SetFileCallback(&FileHost::Call, reinterpret_cast<uintptr_t>(&host)), RC_OK);
    ASSERT_EQ(user->AddImageFile(U16(chain->Files().back()).c_str()), RC_OK);
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    // The refusal is set after Open, so it meets the sector read and not the opening.
    host.refuse = MakeResult(99, MODULE_MERGE, RC_STOPPED);
    ComPtr<IVoVolNorAccessor> accessor = AccessorOf(user.Get(), 1);
    std::vector<uint8_t> sectors(4096 * 8);
    uint32_t found = 0;
    Result r = accessor->ReadSectors(0, sectors.data(), 8, &found);
    EXPECT_EQ(r, host.refuse);
    // A host that names a file of another number does not supply the one asked for.
    host.refuse = RC_OK;
    // This host reports success but names the last file whatever was asked for, so the user must
    // compare the file's own number with the one it wanted.
    struct WrongHost {
        static Result Call(uintptr_t context, uint32_t kind, void* data) {
            const auto* chain = reinterpret_cast<const CImageChainBuilder*>(context);
            if (kind != kImgCallbackSupplyFile) return MakeResult(__LINE__, MODULE_MERGE, RC_EVENT_NOT_HANDLED);
            const std::u16string path = U16(chain->Files().back());
            std::memcpy(static_cast<uint8_t*>(data) + 8, path.c_str(), (path.size() + 1) * sizeof(char16_t));
            return RC_OK;
        }
    };
    // A callback may be replaced by another one. The context is now the chain itself, where it was
    // a FileHost before.
    ASSERT_EQ(user->SetFileCallback(&WrongHost::Call, reinterpret_cast<uintptr_t>(chain)), RC_OK);
    ComPtr<IVoVolNorAccessor> second = AccessorOf(user.Get(), 1);
    EXPECT_EQ(ResultCode(second->ReadSectors(0, sectors.data(), 8, &found)), RC_NOT_PRESENT);
}

TEST_F(ImageUserFiles, PasswordsAreCheckedBeforeAnythingIsRead) {
    TempFolder own;
    ImageChainOptions options;
    options.name = u"protected";
    options.password = u"correct horse";
    CImageChainBuilder locked(own.Path(), options);
    std::vector<ImageVolume> volumes(1);
    volumes[0].zones = {ZoneWithUnits(ImageZone::Plain(4096, 4096, 64), {1, 2}, 3)};
    ASSERT_EQ(locked.AddVersion(kBackupFull, volumes), RC_OK);

    ComPtr<CVoImgUser> user(new CVoImgUser());
    ASSERT_EQ(user->AddImageFile(U16(locked.Files()[0]).c_str()), RC_OK);
    // Both passwords have 13 characters and differ in the last one alone. Open takes the length in
    // bytes, so the right length is 13 * 2 = 26.
    const std::u16string right = u"correct horse", wrong = u"correct hors3";
    EXPECT_EQ(ResultCode(user->Open(wrong.c_str(), 26)), RC_PASSWORD_MISMATCH);
    EXPECT_EQ(ResultCode(user->Open(right.c_str(), 13)), RC_PASSWORD_MISMATCH) << "length in characters, not bytes";
    EXPECT_TRUE(Failed(user->Open(nullptr, 0))) << "no password: the entry does not decode";
    EXPECT_FALSE(user->IsOpen());
    // The failed attempts leave the user closed but with its file, so the right password works
    // without adding the file again.
    ASSERT_EQ(user->Open(right.c_str(), 26), RC_OK);
    EXPECT_EQ(user->CheckImage(nullptr), RC_OK);

    ComPtr<CVoImgUser> open(new CVoImgUser());
    ASSERT_EQ(open->AddImageFile(U16(chain->Files().back()).c_str()), RC_OK);
    EXPECT_EQ(ResultCode(open->Open(right.c_str(), 26)), RC_PASSWORD_MISMATCH) << "a password for a set without one";
}

// Goes through the life cycle in order: calls before any file is added, calls with wrong arguments
// while open, and calls after Close.
TEST_F(ImageUserFiles, OpenQueriesAndCloseInOrder) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    uint32_t volumes = 0;
    IVoVolNorAccessor* accessor = nullptr;
    EXPECT_EQ(ResultCode(user->Close()), RC_FAILED);
    EXPECT_EQ(ResultCode(user->GetVolumeCount(&volumes)), RC_FAILED);
    EXPECT_EQ(ResultCode(user->GetVolAccessor(0, kVolKindNor, &accessor)), RC_FAILED);
    // This query answers "not ready" where the others around it answer with a plain failure, so a
    // caller must not count on one code for a closed user.
    EXPECT_EQ(ResultCode(user->GetVolumeItem(0, kItemVolumeInfo, nullptr, 0, nullptr)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(user->CheckImage(nullptr)), RC_FAILED);

    for (const std::string& file : chain->Files()) ASSERT_EQ(user->AddImageFile(U16(file).c_str()), RC_OK);
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    EXPECT_EQ(ResultCode(user->Open(nullptr, 0)), RC_FAILED) << "open already";
    EXPECT_EQ(ResultCode(user->GetVolumeCount(nullptr)), RC_FAILED);
    EXPECT_EQ(ResultCode(user->GetVolAccessor(0, 4, &accessor)), RC_FAILED) << "no such volume kind";
    EXPECT_EQ(ResultCode(user->GetVolAccessor(9, kVolKindNor, &accessor)), RC_FAILED) << "no such volume";
    uint32_t length = 0;
    // With no room given, the call fails but still sets the length, which lets a caller ask for
    // the size first and then fetch the item.
    EXPECT_EQ(ResultCode(user->GetVolumeItem(1, kItemVolumeInfo, nullptr, 0, &length)), RC_FAILED);
    EXPECT_EQ(length, kVolumeInfoSize) << "the size query reports the item's size";
    std::vector<uint8_t> info(kVolumeInfoSize);
    ASSERT_EQ(user->GetVolumeItem(1, kItemVolumeInfo, info.data(), kVolumeInfoSize, &length), RC_OK);
    EXPECT_EQ(info, chain->VolumeInfo(1));

    // An accessor kept past Close finds nothing to read, rather than freed files.
    ComPtr<IVoVolNorAccessor> kept = AccessorOf(user.Get(), 0);
    // The ComPtr keeps the accessor object alive, but not the files it read from, which Close lets
    // go.
    ASSERT_EQ(user->Close(), RC_OK);
    EXPECT_EQ(user->FileCount(), 0u);
    std::vector<uint8_t> sectors(512 * 8);
    uint32_t found = 0;
    EXPECT_EQ(ResultCode(kept->ReadSectors(0, sectors.data(), 8, &found)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(user->Open(nullptr, 0)), RC_BAD_FILE_SIZE) << "Close forgot the files";
}

// The progress callback gets no context, so what it needs and finds is kept in globals. A null
// g_checked switches the nested check off.
CVoImgUser* g_checked = nullptr;
uint64_t g_calls = 0;
Result g_reentered = RC_OK;
// Each call tries a second check from inside the first and keeps its result. The nested one is
// given no callback, so it cannot lead back here.
Result StopAtThird(uint64_t done, uint64_t) {
    ++g_calls;
    if (g_checked) g_reentered = g_checked->CheckImage(nullptr);
    return done == 3 ? MakeResult(55, MODULE_MERGE, RC_STOPPED) : RC_OK;
}

TEST_F(ImageUserFiles, CheckImageStopsAtTheProgressAnswerAndRunsOnceAtATime) {
    ComPtr<CVoImgUser> user = UserOver(*chain, chain->Files());
    g_checked = user.Get();
    g_calls = 0;
    EXPECT_EQ(user->CheckImage(&StopAtThird), MakeResult(55, MODULE_MERGE, RC_STOPPED));
    // Cleared at once, so that the global does not outlive the user it points to.
    g_checked = nullptr;
    // Three calls ending at done == 3 mean one call for each block checked, the first with done ==
    // 1.
    EXPECT_EQ(g_calls, 3u);
    EXPECT_EQ(user->CheckedBlocks(), 3u);
    // Blocks were still left to check, so the progress answer ended the run, not the end of the
    // image.
    EXPECT_GT(user->BlocksToCheck(), 3u);
    EXPECT_EQ(ResultCode(g_reentered), RC_FAILED) << "a check from inside a check is refused";
    EXPECT_EQ(user->CheckImage(nullptr), RC_OK) << "a stopped check leaves the user ready for another";
}

}  // namespace
}  // namespace imgmerge::test
