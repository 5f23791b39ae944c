// The merge that keeps the range's stored blocks where they lie, end to end
// through the merger as a host runs it: every version that survives restores
// to exactly the bytes it restored to before (every block checked), no file
// is created, moved or removed, and no byte of any data area changes: only
// heads and tails are written.  Where a merge cannot reuse in place it copies,
// and the oracle still holds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "ImgMerge/PnImgMerge/merge/InPlaceMerge.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgTail.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/SetRestore.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

constexpr uint32_t F = kBackupFull, I = kBackupIncremental, D = kBackupDifferential;

void LoadImageService() {
    static void* s_module = dlopen(IMGMERGE_BUILD_DIR "/lib/libSteward.so", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(s_module, nullptr) << dlerror();
}

uint32_t QuietHost(const void*, uint32_t, void*, uint32_t, uintptr_t) { return 0; }

class ScopedInPlace {
public:
    explicit ScopedInPlace(bool on) : m_was(CInPlaceMerge::IsEnabled()) { CInPlaceMerge::SetEnabled(on); }
    ~ScopedInPlace() { CInPlaceMerge::SetEnabled(m_was); }

private:
    bool m_was;
};

// The set's image files: name -> bytes.
std::map<std::string, std::string> SetFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".kzi") files[entry.path().filename().string()] = ReadWholeFile(entry.path());
    return files;
}

// Where a file's tail begins (its data area ends there).
uint64_t TailOffset(const std::string& path) {
    ComPtr<CVoFile> file(new CVoFile());
    uint64_t size = 0, offset = 0;
    if (Succeeded(file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READ)) && Succeeded(file->GetSize(&size))) {
        CVoImgTail tail;
        if (Succeeded(tail.Locate(file.Get(), size))) offset = tail.Offset();
    }
    file->Close();
    return offset;
}

Result RunMerge(const std::string& anyFile, const std::u16string& password, uint32_t kind, uint32_t begin,
                uint32_t end) {
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    Result r = merger->Init(plat::Utf8ToUtf16(anyFile).c_str(), password.empty() ? nullptr : password.c_str(), kind,
                            begin, end);
    if (Succeeded(r)) r = merger->SetCallback(&QuietHost, 0, 1, nullptr);
    if (Succeeded(r)) r = merger->Merge();
    return r;
}

struct Merge {
    uint32_t kind, begin, end;
    bool inPlace;  // whether this merge keeps the range's files
};

struct InPlaceCase {
    const char* name;
    std::vector<uint32_t> kinds;
    std::vector<Merge> merges;  // one after the other
    uint64_t fileSizeLimit = 0;
    uint32_t compression = 0;
    std::u16string password;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

// Each version writes blocks of its own, some over blocks earlier versions wrote.
std::vector<ImageVolume> Changes(uint32_t version) {
    ImageZone a = ImageZone::Plain(16 * 1024, 4096, 1024);
    ImageZone b = ImageZone::Plain(8 * 1024, 1024, 512, 512, 2048);
    if (version == 0) {
        for (uint64_t u = 0; u < 128; u += 2) a.SetUnit(u, static_cast<uint8_t>(u + 1));
        for (uint64_t u = 0; u < 60; ++u) b.SetUnit(u, static_cast<uint8_t>(3 * u + 7));
    } else {
        for (uint64_t k = 0; k < 6; ++k)
            a.SetUnit((version * 13 + k * 17) % 128, static_cast<uint8_t>(version * 31 + k));
        b.SetUnit((version * 5) % 64, static_cast<uint8_t>(version * 11));
    }
    std::vector<ImageVolume> volumes(1);
    volumes[0].zones = {a, b};
    return volumes;
}

std::vector<RestoredVersion> AfterMerge(const std::vector<RestoredVersion>& before, const Merge& m) {
    std::vector<RestoredVersion> after(before.begin(), before.begin() + m.begin);
    after.push_back(before[m.end]);
    after.back().backupType = m.kind == BACKUP_FULL ? F : m.kind == BACKUP_INCREMENTAL ? I : D;
    after.insert(after.end(), before.begin() + m.end + 1, before.end());
    return after;
}

InPlaceCase Case(const char* name, std::vector<uint32_t> kinds, std::vector<Merge> merges, uint64_t fileSizeLimit = 0,
                 uint32_t compression = 0, std::u16string password = {}) {
    return {name, std::move(kinds), std::move(merges), fileSizeLimit, compression, std::move(password)};
}

const std::vector<InPlaceCase> kCases = {
    Case("OldestIncrementalIntoTheFull", {F, I, I, I, I}, {{BACKUP_FULL, 0, 1, true}}),
    Case("ThreeVersionsIntoTheFullNothingLater", {F, I, I}, {{BACKUP_FULL, 0, 2, true}}),
    Case("IncrementalsIntoAnIncremental", {F, I, I, I, I, I}, {{BACKUP_INCREMENTAL, 2, 4, true}}),
    // The daily routine: the oldest incremental into the full, again and again,
    // then a merge that copies what the earlier ones left in place.
    Case("PruneDayAfterDayThenACopy", {F, I, I, I, I, I},
         {{BACKUP_FULL, 0, 1, true},
          {BACKUP_FULL, 0, 1, true},
          {BACKUP_FULL, 0, 1, true},
          {BACKUP_DIFFERENTIAL, 1, 2, false}}),
    Case("VersionsOfSeveralFilesCompressedAndEncrypted", {F, I, I, I}, {{BACKUP_FULL, 0, 2, true}}, 24 * 1024, 3,
         u"pass word"),
    // A later differential may be based on the range: that merge copies.
    Case("LaterDifferentialCopies", {F, I, D, I}, {{BACKUP_FULL, 0, 1, false}}),
    Case("DifferentialResultCopies", {F, I, I, I}, {{BACKUP_DIFFERENTIAL, 2, 3, false}}),
};

class InPlaceMergeTest : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlaceMergeTest, SurvivingVersionsRestoreAsBeforeAndOnlyHeadsAndTailsChange) {
    const InPlaceCase& c = GetParam();
    LoadImageService();
    ScopedInPlace inPlace(true);
    TempFolder dir;
    ImageChainOptions options;
    options.name = u"p";
    options.compression = c.compression;
    options.password = c.password;
    options.fileSizeLimit = c.fileSizeLimit;
    CImageChainBuilder chain(dir.Path(), options);
    for (uint32_t v = 0; v < c.kinds.size(); ++v) ASSERT_EQ(chain.AddVersion(c.kinds[v], Changes(v)), RC_OK) << v;
    std::vector<RestoredVersion> before;
    std::string error;
    ASSERT_EQ(RestoreEveryVersion(dir.Path(), options.name, c.password, &before, &error), RC_OK) << error;

    for (const Merge& m : c.merges) {
        SCOPED_TRACE("merge " + std::to_string(m.begin) + ".." + std::to_string(m.end));
        const std::map<std::string, std::string> filesBefore = SetFiles(dir.Path());
        std::map<std::string, uint64_t> tails;
        for (const auto& [name, bytes] : filesBefore) tails[name] = TailOffset(dir.Path() + "/" + name);
        ASSERT_EQ(RunMerge(dir.Path() + "/" + filesBefore.begin()->first, c.password, m.kind, m.begin, m.end), RC_OK);

        std::vector<RestoredVersion> after;
        ASSERT_EQ(RestoreEveryVersion(dir.Path(), options.name, c.password, &after, &error), RC_OK) << error;
        const std::vector<RestoredVersion> expected = AfterMerge(before, m);
        EXPECT_EQ(DiffRestores(expected, after), "");
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().extension() != ".kzi") left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << "the merge left files behind";

        const std::map<std::string, std::string> filesAfter = SetFiles(dir.Path());
        if (m.inPlace) {
            ASSERT_EQ(filesAfter.size(), filesBefore.size()) << "a file was created or removed";
            for (const auto& [name, old] : filesBefore) {
                ASSERT_EQ(filesAfter.count(name), 1u) << name << " is gone";
                const std::string& now = filesAfter.at(name);
                EXPECT_LE(now.size(), old.size()) << name << " grew";
                // Past the head (its size is the blob's word at offset 4) up to the old tail, nothing changes.
                uint32_t head = 0;
                std::memcpy(&head, old.data() + 4, sizeof head);
                const uint64_t tail = tails.at(name);
                ASSERT_GT(tail, head) << name;
                ASSERT_GE(now.size(), tail) << name << " lost data";
                EXPECT_EQ(now.compare(head, tail - head, old, head, tail - head), 0)
                    << name << ": its data area changed";
            }
        } else {
            EXPECT_NE(filesAfter, filesBefore) << "the merge changed nothing";
        }
        before = after;
    }
}

INSTANTIATE_TEST_SUITE_P(InPlace, InPlaceMergeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InPlaceCase>& info) {
                             return std::string(info.param.name);
                         });

// Off (the default), a merge that could keep its files copies as before.
TEST(InPlaceMergeOff, AMergeCopiesTheRange) {
    LoadImageService();
    ScopedInPlace inPlace(false);
    TempFolder dir;
    ImageChainOptions options;
    options.name = u"p";
    CImageChainBuilder chain(dir.Path(), options);
    for (uint32_t v = 0; v < 3; ++v) ASSERT_EQ(chain.AddVersion(v == 0 ? F : I, Changes(v)), RC_OK);
    const std::string first = dir.Path() + "/p_0.kzi";
    const uint64_t tail = TailOffset(first);
    const std::string old = ReadWholeFile(first);
    ASSERT_EQ(RunMerge(first, {}, BACKUP_FULL, 0, 1), RC_OK);
    const std::string now = ReadWholeFile(first);
    // The copy writes the merged version anew: its first file's data area is no longer the full's.
    uint32_t head = 0;
    std::memcpy(&head, old.data() + 4, sizeof head);
    ASSERT_GT(tail, head);
    EXPECT_FALSE(now.size() >= tail && now.compare(head, tail - head, old, head, tail - head) == 0);
}

}  // namespace
}  // namespace imgmerge::test
