// The image service: which files make up a set, and the names of new files.
#include "components/Steward/Steward.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imagelib/image/ImageSetScan.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "imgmerge/ImgMerge.h"
#include "platform/Platform.h"
#include "support/ImageSetBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

namespace fs = std::filesystem;
using test::CImageSetBuilder;
using test::ImageVersionPlan;
using test::ImageVolume;
using test::ImageZone;
using test::TempFolder;

// The tests pass U16(...).c_str() straight into calls. The temporary string lives until the end of
// the full expression, so the pointer holds during the call but must not be stored.
std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }
std::string U8(const char16_t* s) { return plat::Utf16ToUtf8(s); }

// A version of `blocks` 64 KiB blocks, each with one unit made from `seed`.
ImageVersionPlan Version(uint32_t blocks, uint8_t seed, uint32_t backupType = 0) {
    // A 64 KiB block holds 16 units of 4096 bytes, so unit b * 16 is the first unit of block b.
    // Version(3, 1) sets units 0, 16 and 32 from the seeds 1, 2 and 3.
    ImageZone zone = ImageZone::Plain(64 * 1024, 4096, 2048);
    for (uint32_t b = 0; b < blocks; ++b) zone.SetUnit(b * 16, static_cast<uint8_t>(seed + b));
    ImageVersionPlan plan;
    plan.volumes.push_back(ImageVolume::Single(zone));
    plan.backupType = backupType;
    return plan;
}

// Each test gets its own folder with a set named "disk" of three versions and a new service, so
// tests may cut, copy or delete files freely.
class StewardSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        // Three versions; the small size limit cuts each into several files.
        set.fileSizeLimit = 8 * 1024;
        // The seeds differ, so no two versions hold the same data, and the backup types 0, 0x4000
        // and 0x8000 let a test tell from the flags which version a record belongs to.
        ASSERT_EQ(set.AddVersion(Version(3, 1)), RC_OK);
        ASSERT_EQ(set.AddVersion(Version(2, 9, 0x4000)), RC_OK);
        ASSERT_EQ(set.AddVersion(Version(4, 20, 0x8000)), RC_OK);
        // Makes sure that the limit really cut the first version. The tests use file 1 as a file
        // of version 0, which holds only if that version has two files or more.
        ASSERT_GT(set.FilesOfVersion(0).size(), 1u);
        steward.Reset(new CSteward());
    }

    // Asks twice, as a caller of the service does: first without a buffer to learn the count, then
    // with records of that size. When given, r receives the result of the last call made.
    std::vector<StewardImageRecord> Enum(const std::string& name, Result* r = nullptr) {
        uint32_t count = 0;
        const Result first = steward->EnumImages(U16(name).c_str(), nullptr, &count, 0);
        if (r) *r = first;
        std::vector<StewardImageRecord> records(count);
        if (Failed(first) || count == 0) return records;
        const Result second = steward->EnumImages(U16(name).c_str(), records.data(), &count, 0);
        if (r) *r = second;
        // The second call writes the number it filled in, so the vector is brought to that size.
        records.resize(count);
        return records;
    }

    TempFolder dir;
    // Declared after dir because its initialiser reads the folder's path; members are built in the
    // order of their declaration.
    CImageSetBuilder set{dir.Path(), u"disk"};
    ComPtr<CSteward> steward;
};

TEST_F(StewardSetTest, EnumImagesListsEveryFileOfTheSetInFileOrder) {
    Result r = RC_OK;
    // Starts from file 1, not from the first or the newest, so the service has to find the files
    // on both sides of it.
    const auto records = Enum(set.PathOfFile(1), &r);
    ASSERT_EQ(r, RC_OK);
    ASSERT_EQ(records.size(), set.Files().size());
    uint32_t expectedVersion = 0, inVersion = 0;
    for (uint32_t n = 0; n < records.size(); ++n) {
        // Steps to the next version once all files of the current one are counted. If version 0
        // had three files, n = 3 would find inVersion at 3, move expectedVersion to 1 and count
        // that file as its first.
        if (inVersion == set.FilesOfVersion(expectedVersion).size()) {
            ++expectedVersion;
            inVersion = 0;
        }
        ++inVersion;
        // Only the file that completes a version's count may carry the lastOfVersion mark.
        const bool last = inVersion == set.FilesOfVersion(expectedVersion).size();
        SCOPED_TRACE("file " + std::to_string(n));
        EXPECT_EQ(records[n].fileNumber, n);
        EXPECT_EQ(records[n].version, expectedVersion);
        EXPECT_EQ(U8(records[n].path), set.PathOfFile(n));
        EXPECT_EQ(records[n].lastOfVersion, last ? 1u : 0u);
        EXPECT_EQ(records[n].backupFlags, expectedVersion == 0 ? 0u : expectedVersion == 1 ? 0x4000u : 0x8000u);
        const uint64_t size = records[n].fileSize;
        EXPECT_EQ(size, fs::file_size(set.PathOfFile(n)));
    }
    // Shows that the walk went through to the third version, so all three flag values were
    // compared.
    EXPECT_EQ(expectedVersion, 2u);
}

TEST_F(StewardSetTest, TheSetIsFoundFromAnyFileOrFromFolderAndName) {
    const auto byLast = Enum(set.Files().back());
    const auto byName = Enum(dir / "disk");
    const auto byNameWithExtension = Enum(dir / "disk.kzi");
    // Equal sizes are needed before the memcmp below, which reads byLast.size() records from both
    // vectors.
    ASSERT_EQ(byLast.size(), set.Files().size());
    ASSERT_EQ(byName.size(), byLast.size());
    ASSERT_EQ(byNameWithExtension.size(), byLast.size());
    // Compares whole records, including what follows the end of a path. This works because Enum
    // starts with value-initialised records, so the two lists begin with the same content.
    EXPECT_EQ(std::memcmp(byName.data(), byLast.data(), byLast.size() * sizeof(StewardImageRecord)), 0);
    Result r = RC_OK;
    Enum(dir / "nothing", &r);
    EXPECT_EQ(ResultCode(r), RC_FILE_NOT_FOUND);
}

TEST_F(StewardSetTest, DamagedFilesAndFilesOfOtherSetsAreLeftOutAndTheRestListed) {
    // One of the set's files cut short, a torn file named like the set's next
    // file (what an interrupted backup leaves), garbage with the extension, and
    // a whole other set in the same folder.
    const std::string cut = set.PathOfFile(1);
    fs::resize_file(cut, 5000);
    // Files are numbered from 0, so the count of files is the first number not yet taken.
    const std::string torn = set.PathOfFile(static_cast<uint32_t>(set.Files().size()));
    fs::copy_file(set.Files().back(), torn);
    fs::resize_file(torn, 5000);
    ASSERT_TRUE(test::WriteWholeFile(dir / "junk.kzi", std::string(8192, 'x')));
    CImageSetBuilder other(dir.Path(), u"other");
    ASSERT_EQ(other.AddVersion(Version(1, 77)), RC_OK);

    const auto records = Enum(dir / "disk");
    // Only the cut file is missing from the list. The torn one was never among the set's files,
    // and the damage to file 1 does not take the other files of its version with it.
    ASSERT_EQ(records.size(), set.Files().size() - 1);
    for (const auto& rec : records) {
        EXPECT_NE(U8(rec.path), torn);
        EXPECT_NE(U8(rec.path), cut);
    }

    // The service's records say nothing of files left out, so the scan is run directly to see them
    // with their reasons.
    CImageSetScan scan;
    ASSERT_EQ(scan.Scan(U16(dir / "disk").c_str()), RC_OK);
    ASSERT_EQ(scan.Rejected().size(), 3u);  // the other set is not rejected, it is just not ours
    for (const auto& rejected : scan.Rejected()) {
        const std::string path = U8(rejected.path.c_str());
        SCOPED_TRACE(path);
        EXPECT_TRUE(Failed(rejected.result));
        // True for the cut and the torn file, whose names follow the set's pattern, and false for
        // the garbage file.
        EXPECT_EQ(rejected.namedLikeSet, path != dir / "junk.kzi");
        EXPECT_EQ(rejected.reason,
                  path == torn ? ImageSetRejectedFile::kUnfinished : ImageSetRejectedFile::kUnreadable);
    }
    // The other set is found by its own name, without ours.
    EXPECT_EQ(Enum(dir / "other").size(), other.Files().size());
}

TEST_F(StewardSetTest, FilesOfAnUnfinishedVersionAreLeftOut) {
    // Version 2 lost its last file (the one with the version records): what
    // remains of it belongs to no version.
    fs::remove(set.LastFileOfVersion(2));
    const auto records = Enum(dir / "disk");
    // The files of version 2 that are still there are whole, but without the last one they must
    // not be counted.
    const size_t kept = set.FilesOfVersion(0).size() + set.FilesOfVersion(1).size();
    ASSERT_EQ(records.size(), kept);
    char16_t path[260] = {};
    ASSERT_EQ(steward->GetImagePath(U16(dir / "disk").c_str(), path, 260, 0), RC_OK);
    // With version 2 incomplete, the newest version is the one before it.
    EXPECT_EQ(U8(path), set.LastFileOfVersion(1));

    CImageSetScan scan;
    ASSERT_EQ(scan.Scan(U16(dir / "disk").c_str()), RC_OK);
    // One file less than the version had, as the removed one cannot be rejected.
    ASSERT_EQ(scan.Rejected().size(), set.FilesOfVersion(2).size() - 1);
    for (const auto& rejected : scan.Rejected()) EXPECT_EQ(rejected.reason, ImageSetRejectedFile::kUnfinished);
}

TEST_F(StewardSetTest, ACopyOfAFileIsListedOnceUnderTheSetsOwnName) {
    // The copy has the content of file 1 and a name that sorts before "disk_1.kzi", so a scan that
    // kept the first file found by name would list the wrong one.
    fs::copy_file(set.PathOfFile(1), dir / "a-copy.kzi");
    const auto records = Enum(dir / "disk");
    ASSERT_EQ(records.size(), set.Files().size());
    EXPECT_EQ(U8(records[1].path), set.PathOfFile(1));
}

TEST_F(StewardSetTest, GetImagePathGivesTheNewestVersionsLastFile) {
    char16_t path[260] = {};
    ASSERT_EQ(steward->GetImagePath(U16(set.PathOfFile(0)).c_str(), path, 260, 0), RC_OK);
    EXPECT_EQ(U8(path), set.LastFileOfVersion(2));
    // Too short in any folder: "disk_0.kzi" alone has ten characters, and the path needs a closing
    // zero as well.
    char16_t small[8] = {};
    EXPECT_EQ(ResultCode(steward->GetImagePath(U16(set.PathOfFile(0)).c_str(), small, 8, 0)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(ResultCode(steward->GetImagePath(U16(dir / "none").c_str(), path, 260, 0)), RC_FILE_NOT_FOUND);
}

TEST_F(StewardSetTest, NewFilesOfTheSetKeepTheSizeLimitOfTheFileTheyContinue) {
    const auto info = std::vector<uint8_t>(set.ImageSetRecord());
    ImgEventFn fn = nullptr;
    uintptr_t context = 0;
    VoFileRequest request{};
    // Far above the numbers in use, so the request cannot fail on a file that exists.
    request.fileNumber = 99;
    // The path names an existing file of the set, and the limit for new files is taken from it.
    ASSERT_EQ(steward->InitImgHelp(U16(set.LastFileOfVersion(2)).c_str(), info.data(), 0), RC_OK);
    ASSERT_EQ(steward->GetImgHelpCallBack(&fn, &context), RC_OK);
    ASSERT_EQ(fn(context, kImgCallbackNextFile, &request), RC_OK);
    EXPECT_EQ(request.sizeLimit, set.fileSizeLimit);
    // A new set in the folder: no file to learn from, no limit.
    request = VoFileRequest{};
    request.fileNumber = 99;
    // The set's files are all called disk_<number>.kzi, so this path names no existing file and
    // only gives the folder. The callback fetched before is used again below: a second InitImgHelp
    // does not replace it.
    ASSERT_EQ(steward->InitImgHelp(U16(dir / "disk.kzi").c_str(), info.data(), 0), RC_OK);
    ASSERT_EQ(fn(context, kImgCallbackNextFile, &request), RC_OK);
    EXPECT_EQ(request.sizeLimit, 0u);
}

TEST_F(StewardSetTest, EnumImagesWithTooFewRecordsFailsAndTellsTheCount) {
    const uint32_t files = static_cast<uint32_t>(set.Files().size());
    std::vector<StewardImageRecord> records(files + 2);
    // On input count is the room in records, on output the number of files, also when the call
    // fails. One record too few is enough to fail.
    uint32_t count = files - 1;
    EXPECT_EQ(ResultCode(steward->EnumImages(U16(dir / "disk").c_str(), records.data(), &count, 0)),
              RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, files);
    count = files + 2;
    ASSERT_EQ(steward->EnumImages(U16(dir / "disk").c_str(), records.data(), &count, 0), RC_OK);
    EXPECT_EQ(count, files);
    // The first record past the list; the service must not touch the room it did not need.
    EXPECT_EQ(records[files].fileNumber, 0u);  // left as it was
    EXPECT_EQ(ResultCode(steward->EnumImages(nullptr, nullptr, &count, 0)), RC_INVALID_ARG);
}

// ---- naming new files ---------------------------------------------------------

std::vector<uint8_t> BackupInfo(const std::u16string& name) {
    // The set's name sits at byte 16 as UTF-16, and the zeros behind it end the text. There are
    // 160 bytes for it, so at most 79 characters and a closing zero; the copy does not check this.
    std::vector<uint8_t> info(176, 0);
    std::memcpy(info.data() + 16, name.data(), name.size() * sizeof(char16_t));
    return info;
}

// Plays the owner of the disk callback: it notes what it was called with and gives back the answer
// set by the test. The object's own address travels as the context, so it must live as long as the
// service may call it.
struct DiskCallbackLog {
    uint32_t calls = 0;
    uint32_t event = 0;
    void* data = nullptr;
    Result answer = RC_OK;
    static Result Call(uintptr_t context, uint32_t event, void* data) {
        auto* self = reinterpret_cast<DiskCallbackLog*>(context);
        ++self->calls;
        self->event = event;
        self->data = data;
        return self->answer;
    }
};

class StewardNamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        steward.Reset(new CSteward());
        info = BackupInfo(u"disk");
        // Has to succeed before the callback can be fetched: without it GetImgHelpCallBack answers
        // RC_NOT_READY. The path gives the folder, while the name comes from info.
        ASSERT_EQ(steward->InitImgHelp(U16(dir / "disk.kzi").c_str(), info.data(), 0), RC_OK);
        ASSERT_EQ(steward->GetImgHelpCallBack(&fn, &context), RC_OK);
    }
    Result Ask(VoFileRequest* request, uint32_t number) {
        // Clears the whole request, so a path left from an earlier question cannot pass for the
        // new answer.
        std::memset(request, 0, sizeof *request);
        request->fileNumber = number;
        return fn(context, kImgCallbackNextFile, request);
    }

    TempFolder dir;
    ComPtr<CSteward> steward;
    std::vector<uint8_t> info;
    ImgEventFn fn = nullptr;
    uintptr_t context = 0;
};

TEST_F(StewardNamingTest, FileNumberNIsNamedAfterTheSetInTheFolder) {
    VoFileRequest request{};
    ASSERT_EQ(Ask(&request, 0), RC_OK);
    EXPECT_EQ(U8(request.path), dir / "disk_0.kzi");
    EXPECT_EQ(request.mediaId, kNoMedia);
    // Close to the top of the 32-bit range: the number has to be written as unsigned, in all ten
    // digits.
    ASSERT_EQ(Ask(&request, 4294967294u), RC_OK);
    EXPECT_EQ(U8(request.path), dir / "disk_4294967294.kzi");
    // The final notification names nothing.
    ASSERT_EQ(Ask(&request, kNoMoreFiles), RC_OK);
    EXPECT_EQ(request.path[0], 0);
    // A later version continues from one of the set's files: same folder.
    ASSERT_EQ(steward->InitImgHelp(U16(dir / "disk_7.kzi").c_str(), info.data(), 0), RC_OK);
    ASSERT_EQ(Ask(&request, 8), RC_OK);
    EXPECT_EQ(U8(request.path), dir / "disk_8.kzi");
}

TEST_F(StewardNamingTest, AFileThatExistsIsNeverNamedAsANewFile) {
    ASSERT_TRUE(test::WriteWholeFile(dir / "disk_3.kzi", "kept"));
    // The link points to nothing. A check that follows links would call the name free, and the
    // maker would then write wherever the link leads.
    ASSERT_EQ(symlink("/nonexistent/target", (dir / "disk_4.kzi").c_str()), 0);
    VoFileRequest request{};
    EXPECT_EQ(ResultCode(Ask(&request, 3)), RC_CANNOT_MAKE);
    EXPECT_EQ(ResultCode(Ask(&request, 4)), RC_CANNOT_MAKE);
    EXPECT_EQ(test::ReadWholeFile(dir / "disk_3.kzi"), "kept");
    // A refusal concerns only its own number; the next free one is still given out.
    EXPECT_EQ(Ask(&request, 5), RC_OK);
}

TEST_F(StewardNamingTest, SetNamesThatReachOutsideTheFolderAreRefused) {
    // The names cover the empty one, the two that stand for folders, those with a slash, and those
    // with a control character, where 0x7F counts as one too.
    const std::u16string bad[] = {u"", u".", u"..", u"../up", u"a/b", u"tab\tname", u"del\x7F"};
    for (const auto& name : bad) {
        SCOPED_TRACE(U8(name.c_str()));
        const auto badInfo = BackupInfo(name);
        // A new service for each name, so that RC_NOT_READY below can only come from the name just
        // refused and not from an earlier state.
        ComPtr<CSteward> fresh(new CSteward());
        EXPECT_EQ(ResultCode(fresh->InitImgHelp(U16(dir / "x.kzi").c_str(), badInfo.data(), 0)), RC_INVALID_ARG);
        ImgEventFn f = nullptr;
        uintptr_t c = 0;
        EXPECT_EQ(ResultCode(fresh->GetImgHelpCallBack(&f, &c)), RC_NOT_READY);
    }
    // Spaces and brackets are ordinary characters in a file name and must stay allowed.
    const auto spaced = BackupInfo(u"my disk (2)");
    ComPtr<CSteward> fresh(new CSteward());
    EXPECT_EQ(fresh->InitImgHelp(U16(dir / "x.kzi").c_str(), spaced.data(), 0), RC_OK);
    EXPECT_EQ(ResultCode(fresh->InitImgHelp(nullptr, spaced.data(), 0)), RC_INVALID_ARG);
}

TEST_F(StewardNamingTest, ADiskFullGoesToTheDiskCallbackAndOtherEventsAreLeftToTheCaller) {
    // 1092 zero bytes as 273 words. The checks only look at the address, which has to reach the
    // disk callback unchanged.
    uint32_t payload[1092 / 4] = {};
    // No disk callback: nobody can free space, the failure stands.
    EXPECT_EQ(ResultCode(fn(context, kImgCallbackDiskFull, payload)), RC_DISK_FULL);
    DiskCallbackLog log;
    // A complete result with a module of its own, compared as a whole below, so the service may
    // neither swallow the answer nor replace it.
    log.answer = MakeResult(1, MODULE_MERGE, RC_EVENT_NOT_HANDLED);
    ASSERT_EQ(steward->SetDiskImgCallBack(&DiskCallbackLog::Call, reinterpret_cast<uintptr_t>(&log)), RC_OK);
    EXPECT_EQ(fn(context, kImgCallbackDiskFull, payload), log.answer);
    EXPECT_EQ(log.calls, 1u);
    EXPECT_EQ(log.event, kImgCallbackDiskFull);
    EXPECT_EQ(log.data, static_cast<void*>(payload));
    // A failed write stands; events the service has no part in succeed.
    EXPECT_EQ(ResultCode(fn(context, kImgCallbackWriteFailed, payload)), RC_WRITE_FAILED);
    EXPECT_EQ(fn(context, kImgCallbackCrcMismatch, payload), RC_OK);
    // Still one call: the failed write and the checksum event did not go to the disk callback.
    EXPECT_EQ(log.calls, 1u);
    EXPECT_EQ(ResultCode(fn(context, kImgCallbackNextFile, nullptr)), RC_INVALID_ARG);
}

// The maker names its files through the service, as the merge does.
Result ForwardToSteward(uintptr_t context, uint32_t kind, void* data) {
    // The context is the address of a pair in the test, holding the service's function and that
    // function's own context.
    auto* pair = reinterpret_cast<std::pair<ImgEventFn, uintptr_t>*>(context);
    return pair->first(pair->second, kind, data);
}

TEST_F(StewardNamingTest, TheMakersFilesAreNamedByTheServiceAndFoundAgain) {
    // Declared before maker, so it is destroyed after it and the context stays valid for as long
    // as the maker can call.
    std::pair<ImgEventFn, uintptr_t> forward{fn, context};
    ComPtr<CVoImgMaker> maker(new CVoImgMaker());
    ASSERT_EQ(maker->SetCallback(&ForwardToSteward, reinterpret_cast<uintptr_t>(&forward)), RC_OK);
    ASSERT_EQ(maker->CreateImage(0, nullptr, 0, 0), RC_OK);
    uint32_t written = 0, volume = 0;
    // The same 176-byte record that the service was set up with goes into the image, so the name
    // inside the file and the name of the file agree.
    ASSERT_EQ(maker->SetImgItem(0x200000, info.data(), 176, &written), RC_OK);
    ASSERT_EQ(maker->AddVolume(&volume), RC_OK);
    IVOCommon* object = nullptr;
    ASSERT_EQ(maker->GetVolCreator(volume, 1, &object), RC_OK);
    ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
    std::vector<uint8_t> item(372, 1);
    ASSERT_EQ(creator->SetInfo(0x400000, item.data(), 372, &written), RC_OK);
    ImageZone zone = ImageZone::Plain(64 * 1024, 4096, 256);
    uint32_t z = 0;
    // No block is written to this zone; an image without data is enough to have one file named.
    ASSERT_EQ(creator->AddBlockZone(&zone.info, &z), RC_OK);
    ASSERT_EQ(creator->Finish(), RC_OK);
    creator.Reset();
    ASSERT_EQ(maker->Finish(), RC_OK);
    ASSERT_TRUE(fs::exists(dir / "disk_0.kzi"));
    uint32_t count = 0;
    // Closes the circle: a file named by the callback must be recognised by the scan as part of
    // the set "disk".
    ASSERT_EQ(steward->EnumImages(U16(dir / "disk").c_str(), nullptr, &count, 0), RC_OK);
    EXPECT_EQ(count, 1u);
}

// ---- the component as the library loads it -------------------------------------

TEST(StewardComponentTest, LoadedByNameItMakesInstancesOfTheService) {
    // The path is joined from two adjacent literals at compile time, so IMGMERGE_BUILD_DIR has to
    // be a string literal.
    void* module = dlopen(IMGMERGE_BUILD_DIR "/lib/libSteward.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = reinterpret_cast<VOCreateObjectFn>(dlsym(module, "VOCreateObject"));
    auto canUnload = reinterpret_cast<VOCanUnloadNowFn>(dlsym(module, "VOCanUnloadNow"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(canUnload, nullptr);
    IVoCreator* factory = nullptr;
    // The library makes only its own type; asking for the merger must fail and give no factory.
    EXPECT_TRUE(Failed(create(kInterfaceVersion, kTypeIdImgMerger, &factory)));
    ASSERT_EQ(create(kInterfaceVersion, kTypeIdSteward, &factory), RC_OK);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->GetTypeId(), kTypeIdSteward);
    auto* steward = static_cast<ISteward*>(factory->CreateInstance());
    factory->Release();
    ASSERT_NE(steward, nullptr);
    // The factory is already released, so the 0 comes from the service object alone.
    EXPECT_EQ(canUnload(), 0u);

    TempFolder dir;
    CImageSetBuilder set(dir.Path(), u"disk");
    ASSERT_EQ(set.AddVersion(Version(2, 5)), RC_OK);
    uint32_t count = 0;
    ASSERT_EQ(steward->EnumImages(U16(dir / "disk").c_str(), nullptr, &count, 0), RC_OK);
    // No size limit is set on this set, so its single version stays in one file.
    EXPECT_EQ(count, 1u);
    // A reserved entry of the interface must answer with a failure and do no harm to the object,
    // which is still released normally below.
    EXPECT_TRUE(Failed(steward->Reserved4()));
    steward->Release();
    EXPECT_EQ(canUnload(), 1u);
}

}  // namespace
}  // namespace imgmerge
