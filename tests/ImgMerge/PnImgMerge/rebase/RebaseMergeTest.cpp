// Merges with later versions, end to end through the merger as a host runs
// it: every version that survives restores to exactly the bytes it restored
// to before (read through the library's own readers, every block checked),
// the set holds nothing but its image files afterwards, and a merge that fails
// while it rebases rolls back to exactly the set it started from.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "frame/ComponentLoader.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "imgmerge/sibling/ISteward.h"
#include "support/StewardDouble.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/SetRestore.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

constexpr uint32_t F = kBackupFull, I = kBackupIncremental, D = kBackupDifferential;

// What one version restores to: every sector of every volume.
using Restored = std::vector<std::vector<uint8_t>>;

// The image service the merger loads by name: the built one, loaded from the
// build folder before the merger asks for it by its library name.
void LoadImageService() {
    static void* s_module = dlopen(IMGMERGE_BUILD_DIR "/lib/libSteward.so", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(s_module, nullptr) << dlerror();
}

uint32_t QuietHost(const void*, uint32_t, void*, uint32_t, uintptr_t) { return 0; }
Result CheckProgress(uint64_t, uint64_t) { return RC_OK; }

// The set's image files by file number: NAME_n.kzi in the folder.
std::map<uint32_t, std::string> SetFiles(const std::string& folder, const std::string& name) {
    std::map<uint32_t, std::string> files;
    const std::regex pattern(name + "_([0-9]+)\\.kzi");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::smatch m;
        const std::string leaf = entry.path().filename().string();
        if (std::regex_match(leaf, m, pattern)) files[static_cast<uint32_t>(std::stoul(m[1]))] = entry.path().string();
    }
    return files;
}

// Everything in the folder that is not one of the set's image files.
std::vector<std::string> LeftBehind(const std::string& folder, const std::string& name) {
    std::vector<std::string> left;
    const std::regex pattern(name + "_([0-9]+)\\.kzi");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string leaf = entry.path().filename().string();
        if (!std::regex_match(leaf, pattern)) left.push_back(leaf);
    }
    return left;
}

// Every version of the set, restored through the image user; each version's
// blocks are checked (CRC of every stored block) on the way.
// The set opened through the image user, with its version records.
Result OpenSet(const std::string& folder, const std::string& name, const std::u16string& password,
               ComPtr<CVoImgUser>* user, std::vector<VoVersionRecord>* records) {
    user->Reset(new CVoImgUser());
    for (const auto& [number, path] : SetFiles(folder, name)) {
        const Result r = (*user)->AddImageFile(plat::Utf8ToUtf16(path).c_str());
        if (Failed(r)) return r;
    }
    const uint32_t bytes = static_cast<uint32_t>(password.size() * sizeof(char16_t));
    Result r = (*user)->Open(password.empty() ? nullptr : password.c_str(), bytes);
    if (Failed(r)) return r;
    uint32_t count = 0;
    (*user)->GetVersionRecords(nullptr, 0, &count);
    records->assign(count, VoVersionRecord{});
    return (*user)->GetVersionRecords(records->data(), count, &count);
}

Result RestoreAll(const std::string& folder, const std::string& name, const std::u16string& password,
                  std::vector<Restored>* versions, std::vector<uint32_t>* fileCounts = nullptr) {
    ComPtr<CVoImgUser> user;
    std::vector<VoVersionRecord> records;
    Result r = OpenSet(folder, name, password, &user, &records);
    if (Failed(r)) return r;
    versions->clear();
    if (fileCounts) fileCounts->clear();
    for (const VoVersionRecord& record : records) {
        if (fileCounts) fileCounts->push_back(record.lastFileNumber - record.firstFileNumber + 1);
        if (Failed(r = user->SelectLastFile(record.lastFileNumber))) return r;
        if (Failed(r = user->CheckImage(&CheckProgress))) return r;
        uint32_t volumes = 0;
        if (Failed(r = user->GetVolumeCount(&volumes))) return r;
        Restored restored(volumes);
        for (uint32_t v = 0; v < volumes; ++v)
            if (Failed(r = ReadVolumeSectors(user.Get(), v, &restored[v]))) return r;
        versions->push_back(std::move(restored));
    }
    return RC_OK;
}

// The version numbers after merging [begin, end]: the range becomes begin,
// later versions close up behind it.
std::vector<uint32_t> Surviving(uint32_t count, uint32_t begin, uint32_t end) {
    std::vector<uint32_t> kept;  // old numbers of the versions after the merge, in order
    for (uint32_t v = 0; v < count; ++v)
        if (v < begin || v >= end) kept.push_back(v);
    return kept;
}

Result RunMerge(const std::string& firstFile, const std::u16string& password, uint32_t kind, uint32_t begin,
                uint32_t end) {
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    Result r = merger->Init(plat::Utf8ToUtf16(firstFile).c_str(), password.empty() ? nullptr : password.c_str(), kind,
                            begin, end);
    if (Succeeded(r)) r = merger->SetCallback(&QuietHost, 0, 1, nullptr);
    if (Succeeded(r)) r = merger->Merge();
    if (Succeeded(r)) {
        // The rebase ran the progress from 80 up to 100 percent.
        uint8_t record[progress::kSize] = {};
        EXPECT_EQ(merger->GetProgressInfo(record), RC_OK);
        uint32_t percent = 0;
        std::memcpy(&percent, record + progress::kPercent, sizeof percent);
        EXPECT_EQ(percent, 100u);
    }
    return r;
}

// ---- chains ----------------------------------------------------------------

const ImageZone kZoneA = ImageZone::Plain(16 * 1024, 4096, 1024);           // 32 blocks of 4 units
const ImageZone kZoneB = ImageZone::Plain(8 * 1024, 1024, 512, 512, 2048);  // 32 blocks of 8 units
const ImageZone kZoneC = ImageZone::Plain(16 * 1024, 4096, 256, 4096);      // 4096-byte sectors

// One version's changes: units of volume 0 zone A, volume 0 zone B, volume 1.
struct Change {
    uint32_t type;
    std::vector<uint64_t> a, b, c;
    uint8_t seed;
};

std::vector<ImageVolume> Volumes(const Change& change, bool first) {
    std::vector<ImageVolume> volumes(2);
    ImageZone a = kZoneA, b = kZoneB, c = kZoneC;
    for (uint64_t u : change.a) a.SetUnit(u, static_cast<uint8_t>(change.seed + u));
    for (uint64_t u : change.b) b.SetUnit(u, static_cast<uint8_t>(change.seed + 3 * u));
    for (uint64_t u : change.c) c.SetUnit(u, static_cast<uint8_t>(change.seed + 5 * u));
    volumes[0].zones = {a, b};
    volumes[1].zones = {c};
    (void)first;
    return volumes;
}

struct Merge {
    uint32_t begin, end, kind;
};

struct RebaseCase {
    const char* name = "";
    std::vector<Change> chain;
    std::vector<Merge> merges;  // one after the other on the same set
    uint32_t compression = 0;
    std::u16string password;
    uint64_t fileSizeLimit = 0;
    bool expectNewFile = false;  // a rebased version ends up in more files than it had
};

void PrintTo(const RebaseCase& c, std::ostream* os) { *os << c.name; }

RebaseCase Case(const char* name, std::vector<Change> chain, std::vector<Merge> merges) {
    RebaseCase c;
    c.name = name;
    c.chain = std::move(chain);
    c.merges = std::move(merges);
    return c;
}

std::vector<uint64_t> Units(uint64_t from, uint64_t count, uint64_t step = 1) {
    std::vector<uint64_t> units;
    for (uint64_t i = 0; i < count; ++i) units.push_back(from + i * step);
    return units;
}

// Full 0, incrementals, a differential on 0 and later ones: many blocks of
// the full backup changed inside the range and left alone by the differentials.
std::vector<Change> FullIncDiffChain() {
    return {{F, Units(0, 60), Units(0, 40, 3), Units(0, 30), 1},
            {I, {1, 5, 9, 61, 62}, {3, 4}, {2, 31}, 40},
            {I, {5, 6, 70}, {100}, {3}, 80},
            {D, {9, 20}, {6}, {}, 120},
            {I, {21, 1}, {}, {4}, 150},
            {D, {22}, {7, 8}, {5}, 170},
            {I, {23}, {9}, {6}, 200}};
}

std::vector<RebaseCase> Cases() {
    std::vector<RebaseCase> cases;
    cases.push_back(Case("RangeIntoFullWithLaterIncrementalsAndDifferentials", FullIncDiffChain(), {{0, 2, 0}}));
    cases.push_back(Case("MiddleRangeIntoIncremental",
                         {{F, Units(0, 40), Units(0, 20), Units(0, 10), 1},
                          {I, {1, 2}, {5}, {}, 30},
                          {I, {2, 3, 41}, {6}, {1}, 50},
                          {I, {3, 4}, {7}, {2}, 70},
                          {I, {4, 5}, {}, {3}, 90},
                          {D, {6}, {8}, {}, 110},
                          {I, {7}, {9}, {4}, 130}},
                         {{2, 3, 1}}));
    cases.push_back(Case("DifferentialResult",
                         {{F, Units(0, 40), Units(0, 20), Units(0, 10), 1},
                          {I, {1}, {2}, {}, 30},
                          {D, {2, 3}, {}, {1}, 50},
                          {I, {4, 2}, {3}, {}, 70},
                          {I, {5}, {}, {2}, 90},
                          {I, {6, 4}, {4}, {3}, 110},
                          {D, {7}, {}, {}, 130}},
                         {{3, 4, 2}}));
    cases.push_back(Case("LaterFullEndsTheCorrection",
                         {{F, Units(0, 40), Units(0, 20), Units(0, 10), 1},
                          {I, Units(0, 20), {1, 2}, {1}, 30},
                          {D, {30}, {}, {}, 50},
                          {F, Units(0, 45), Units(0, 10), Units(0, 12), 70},
                          {D, {1}, {2}, {}, 90},
                          {I, {2}, {}, {3}, 110},
                          {D, {3}, {}, {}, 130}},
                         {{0, 1, 0}}));
    // The blocks of the first mend: absent in the full backup, written in the
    // range, absent again in a later differential; changed in the range and
    // back to the full's bytes (the full's copy) in a later one.
    cases.push_back(Case("BlocksAbsentInTheFullWrittenInTheRange",
                         {{F, {0, 1, 2, 3}, {0}, {0}, 1},
                          {I, {8, 9, 10, 11, 0}, {16}, {4}, 30},
                          {D, {}, {}, {}, 50},
                          {I, {12}, {}, {}, 70},
                          {D, {1}, {}, {}, 90}},
                         {{0, 1, 0}}));
    cases.push_back(Case("DifferentialOnAFullInsideARangeMergedIntoAnIncremental",
                         {{F, Units(0, 30), Units(0, 10), Units(0, 5), 1},
                          {I, {1}, {}, {}, 20},
                          {F, Units(0, 36), Units(0, 12), Units(0, 6), 40},
                          {I, Units(0, 20), {1}, {2}, 60},
                          {D, {3}, {}, {}, 80},
                          {I, {4}, {}, {1}, 100}},
                         {{2, 3, 1}}));
    cases.push_back(Case("DifferentialOnAFullInsideARangeMergedIntoADifferential",
                         {{F, Units(0, 30), Units(0, 10), Units(0, 5), 1},
                          {I, {1}, {}, {}, 20},
                          {F, Units(0, 36), Units(0, 12), Units(0, 6), 40},
                          {I, Units(0, 20), {1}, {2}, 60},
                          {D, {3}, {}, {}, 80},
                          {I, {4}, {}, {1}, 100}},
                         {{2, 3, 2}}));
    {
        RebaseCase several =
            Case("LaterVersionsOverSeveralFilesAndCorrectionsAtTheSizeLimit", FullIncDiffChain(), {{0, 2, 0}});
        several.fileSizeLimit = 96 * 1024;
        several.chain[3].a = Units(10, 30);  // a differential of several files
        several.expectNewFile = true;
        cases.push_back(several);
    }
    for (const auto& [name, compression] :
         std::vector<std::pair<const char*, uint32_t>>{{"FastLz", 1}, {"Lz4", 3}, {"Zlib", 9}}) {
        RebaseCase compressed = Case(name, FullIncDiffChain(), {{0, 2, 0}});
        compressed.compression = compression;
        cases.push_back(compressed);
    }
    {
        RebaseCase encrypted = Case("WithAPassword", FullIncDiffChain(), {{1, 2, 1}});
        encrypted.password = u"s3cret pass";
        encrypted.compression = 3;
        cases.push_back(encrypted);
    }
    cases.push_back(Case("TwoMergesOneAfterTheOther", FullIncDiffChain(), {{1, 2, 1}, {0, 1, 0}}));
    return cases;
}

class RebaseMergeTest : public ::testing::TestWithParam<RebaseCase> {};

TEST_P(RebaseMergeTest, EverySurvivingVersionRestoresAsBefore) {
    const RebaseCase& c = GetParam();
    LoadImageService();
    TempFolder dir;
    ImageChainOptions options;
    options.compression = c.compression;
    options.password = c.password;
    options.fileSizeLimit = c.fileSizeLimit;
    CImageChainBuilder chain(dir.Path(), options);
    for (size_t v = 0; v < c.chain.size(); ++v)
        ASSERT_EQ(chain.AddVersion(c.chain[v].type, Volumes(c.chain[v], v == 0)), RC_OK) << "version " << v;
    const std::string name = plat::Utf16ToUtf8(options.name);

    std::vector<Restored> before;
    std::vector<uint32_t> filesBefore;
    ASSERT_EQ(RestoreAll(dir.Path(), name, c.password, &before, &filesBefore), RC_OK);
    ASSERT_EQ(before.size(), c.chain.size());
    for (const Merge& m : c.merges) {
        const std::string first = SetFiles(dir.Path(), name).begin()->second;
        ASSERT_EQ(RunMerge(first, c.password, m.kind, m.begin, m.end), RC_OK) << "merge " << m.begin << ".." << m.end;
        std::vector<Restored> after;
        std::vector<uint32_t> filesAfter;
        ASSERT_EQ(RestoreAll(dir.Path(), name, c.password, &after, &filesAfter), RC_OK);
        const std::vector<uint32_t> kept = Surviving(static_cast<uint32_t>(before.size()), m.begin, m.end);
        ASSERT_EQ(after.size(), kept.size());
        if (c.expectNewFile) {
            bool grew = false;
            for (size_t v = m.begin + 1; v < kept.size(); ++v) grew |= filesAfter[v] > filesBefore[kept[v]];
            EXPECT_TRUE(grew) << "no rebased version went on into a new file";
            EXPECT_GT(*std::max_element(filesBefore.begin() + m.end + 1, filesBefore.end()), 1u)
                << "no later version spans several files";
        }
        for (size_t v = 0; v < kept.size(); ++v) {
            ASSERT_EQ(after[v].size(), before[kept[v]].size()) << "version " << v;
            for (size_t vol = 0; vol < after[v].size(); ++vol)
                EXPECT_TRUE(after[v][vol] == before[kept[v]][vol])
                    << "version " << v << " (before: " << kept[v] << ") volume " << vol;
        }
        EXPECT_EQ(LeftBehind(dir.Path(), name), std::vector<std::string>{});
        before = after;
        filesBefore = filesAfter;
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, RebaseMergeTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RebaseCase>& info) { return std::string(info.param.name); });

// The media records (tail item 0x600005) in the last file of every version.
Result MediaOfEveryVersion(const std::string& folder, const std::string& name,
                           std::vector<std::vector<VoMediaRecord>>* media) {
    ComPtr<CVoImgUser> user;
    std::vector<VoVersionRecord> records;
    Result r = OpenSet(folder, name, u"", &user, &records);
    if (Failed(r)) return r;
    media->clear();
    for (const VoVersionRecord& record : records) {
        if (Failed(r = user->SelectLastFile(record.lastFileNumber))) return r;
        uint32_t bytes = 0;
        user->GetTailItem(kItemMediaRecords, nullptr, 0, &bytes);
        std::vector<VoMediaRecord> own(bytes / sizeof(VoMediaRecord));
        if (bytes && Failed(r = user->GetTailItem(kItemMediaRecords, own.data(), bytes, &bytes))) return r;
        media->push_back(own);
    }
    return RC_OK;
}

TEST(RebaseMerge, MediaRecordsOfRebasedVersionsNameTheFilesByTheirNewNumbers) {
    // Files 0..6, two to a media (7, 7, 8, 8, 9, ...).  Merging versions 1
    // and 2 gives files 0..5; the image service puts the merged and the
    // rebased files on no media, so every version's records must say: file
    // 0 on media 7, and nothing else (not the old numbers of files 1..6).
    LoadImageService();
    TempFolder dir;
    ImageChainOptions options;
    ASSERT_EQ(options.filesPerMedia, 2u);
    CImageChainBuilder chain(dir.Path(), options);
    const std::vector<Change> changes = FullIncDiffChain();
    for (size_t v = 0; v < changes.size(); ++v)
        ASSERT_EQ(chain.AddVersion(changes[v].type, Volumes(changes[v], v == 0)), RC_OK) << "version " << v;
    const std::string name = plat::Utf16ToUtf8(options.name);
    std::vector<std::vector<VoMediaRecord>> media;
    ASSERT_EQ(MediaOfEveryVersion(dir.Path(), name, &media), RC_OK);
    ASSERT_EQ(media.size(), changes.size());
    ASSERT_EQ(media.back().size(), 4u) << "files 0..6 on media 7, 8, 9 and 10";

    ASSERT_EQ(RunMerge(SetFiles(dir.Path(), name).begin()->second, u"", 1, 1, 2), RC_OK);  // into an incremental

    ASSERT_EQ(MediaOfEveryVersion(dir.Path(), name, &media), RC_OK);
    ASSERT_EQ(media.size(), changes.size() - 1);
    for (size_t v = 0; v < media.size(); ++v) {
        ASSERT_EQ(media[v].size(), 1u) << "version " << v;
        const VoMediaRecord r = media[v][0];
        const uint32_t id = r.mediaId, first = r.firstFileNumber, files = r.fileCount;
        EXPECT_EQ(id, 7u) << "version " << v;
        EXPECT_EQ(first, 0u) << "version " << v;
        EXPECT_EQ(files, 1u) << "version " << v;
    }
}

// The image service, with a racer that makes a file under the name the
// rebase is about to move a later file to, right after that name was given.
class RacingSteward : public CStewardDouble {
public:
    static uint32_t& RaceFile() {
        static uint32_t s_file = 0;
        return s_file;
    }
    static std::string& RacePath() {
        static std::string s_path;
        return s_path;
    }
    static int& Calls() {
        static int s_calls = 0;
        return s_calls;
    }

    RacingSteward() : m_real(CreateComponent<ISteward>("Steward", kTypeIdSteward)) {}

    Result Reserved4() override { return m_real->Reserved4(); }
    Result SetDiskImgCallBack(ImgEventFn fn, uintptr_t context) override {
        return m_real->SetDiskImgCallBack(fn, context);
    }
    Result GetImgHelpCallBack(ImgEventFn* fn, uintptr_t* context) override {
        const Result r = m_real->GetImgHelpCallBack(&m_fn, &m_context);
        *fn = &RacingSteward::Event;
        *context = reinterpret_cast<uintptr_t>(this);
        return r;
    }
    Result InitImgHelp(const char16_t* path, const void* info, uint32_t reserved) override {
        return m_real->InitImgHelp(path, info, reserved);
    }
    Result EnumImages(const char16_t* name, void* records, uint32_t* count, uint32_t reserved) override {
        return m_real->EnumImages(name, records, count, reserved);
    }
    Result GetImagePath(const char16_t* name, char16_t* buffer, uint32_t units, uint32_t reserved) override {
        return m_real->GetImagePath(name, buffer, units, reserved);
    }

private:
    static Result Event(uintptr_t context, uint32_t event, void* data) {
        auto* self = reinterpret_cast<RacingSteward*>(context);
        const Result r = self->m_fn(self->m_context, event, data);
        auto* request = static_cast<VoFileRequest*>(data);
        if (Succeeded(r) && event == kImgCallbackNextFile && request->fileNumber == RaceFile() && RacePath().empty()) {
            RacePath() = plat::Utf16ToUtf8(request->path);
            WriteWholeFile(RacePath(), "made by someone else");
        }
        return r;
    }

    ComPtr<ISteward> m_real;
    ImgEventFn m_fn = nullptr;
    uintptr_t m_context = 0;
};

std::map<std::string, std::string> FolderContent(const std::string& folder) {
    std::map<std::string, std::string> content;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) content[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    return content;
}

TEST(RebaseMerge, AMoveOntoATakenNameFailsAfterItWasJournalledAndRollsBackExactly) {
    LoadImageService();
    TempFolder dir;
    CImageChainBuilder chain(dir.Path(), ImageChainOptions{});
    const std::vector<Change> changes = FullIncDiffChain();
    for (size_t v = 0; v < 5; ++v) ASSERT_EQ(chain.AddVersion(changes[v].type, Volumes(changes[v], v == 0)), RC_OK);
    const auto before = FolderContent(dir.Path());
    // Merging 0..1 into one file makes old file 2 file 1 and old file 3 file 2:
    // the name of file 2 is taken when the second later version moves there.
    RacingSteward::RaceFile() = 2;
    RacingSteward::RacePath().clear();
    ImgMergePartsTable table = CImgMergeParts::Defaults();
    table.createSteward = []() -> ISteward* { return new RacingSteward(); };
    const ImgMergePartsTable previous = CImgMergeParts::Replace(table);
    const Result merged = RunMerge(chain.PathOfFile(0), u"", 0, 0, 1);
    CImgMergeParts::Replace(previous);
    EXPECT_EQ(ResultCode(merged), RC_OPEN_FAILED);
    ASSERT_FALSE(RacingSteward::RacePath().empty());
    EXPECT_EQ(ReadWholeFile(RacingSteward::RacePath()), "made by someone else");  // never replaced
    // The racer goes away; Recovery puts back exactly the set there was.
    std::filesystem::remove(RacingSteward::RacePath());
    ComPtr<CVoImgMerger> recoverer(new CVoImgMerger());
    ASSERT_EQ(recoverer->Recovery(plat::Utf8ToUtf16(dir.Path()).c_str()), RC_OK);
    EXPECT_EQ(FolderContent(dir.Path()), before);
    EXPECT_EQ(LeftBehind(dir.Path(), "chain"), std::vector<std::string>{});
}

// A merge whose disk fails for good at any file change while it rebases
// rolls back to exactly the set it started from; one that fails only after it
// committed leaves the merged set.
void NoSleep(uint32_t) {}

TEST(RebaseMerge, AFailureAtAnyChangeWhileRebasingRollsBackExactly) {
    LoadImageService();
    // A failed write is waited out and retried: no test waits for real.
    const plat::SleepFunction sleep = plat::SetSleepFunction(&NoSleep);
    const std::vector<Change> changes = FullIncDiffChain();
    auto build = [&](const std::string& folder) {
        CImageChainBuilder chain(folder, ImageChainOptions{});
        for (size_t v = 0; v < 5; ++v)
            if (Failed(chain.AddVersion(changes[v].type, Volumes(changes[v], v == 0)))) return std::string();
        return chain.PathOfFile(0);
    };
    // A clean run: how many changes the merge makes, and what it leaves.
    uint64_t calls = 0;
    std::vector<Restored> merged;
    {
        TempFolder dir;
        const std::string first = build(dir.Path());
        ASSERT_FALSE(first.empty());
        plat::fault::ResetCount();
        ASSERT_EQ(RunMerge(first, u"", 0, 0, 1), RC_OK);
        calls = plat::fault::CallCount();
        ASSERT_EQ(RestoreAll(dir.Path(), "chain", u"", &merged), RC_OK);
    }
    ASSERT_GT(calls, 20u);
    const uint64_t step = std::max<uint64_t>(1, calls / 30);
    int rolledBack = 0, points = 0;
    for (uint64_t n = 1; n <= calls; n += step, ++points) {
        TempFolder dir;
        const std::string first = build(dir.Path());
        ASSERT_FALSE(first.empty());
        const auto before = FolderContent(dir.Path());
        plat::fault::Arm(n, plat::fault::Kind::FailFromThen, EIO);
        const Result r = RunMerge(first, u"", 0, 0, 1);
        plat::fault::Disarm();
        if (Succeeded(r)) {
            // Failed after the commit: the merged set stands, whole.
            std::vector<Restored> after;
            ASSERT_EQ(RestoreAll(dir.Path(), "chain", u"", &after), RC_OK) << "call " << n;
            EXPECT_TRUE(after == merged) << "call " << n;
            continue;
        }
        ++rolledBack;
        ComPtr<CVoImgMerger> recoverer(new CVoImgMerger());
        ASSERT_EQ(recoverer->Recovery(plat::Utf8ToUtf16(dir.Path()).c_str()), RC_OK) << "call " << n;
        EXPECT_EQ(FolderContent(dir.Path()), before) << "call " << n << " of " << calls;
        EXPECT_EQ(LeftBehind(dir.Path(), "chain"), std::vector<std::string>{}) << "call " << n;
    }
    plat::SetSleepFunction(sleep);
    EXPECT_GT(rolledBack, points / 2);  // most changes come before the commit
}

}  // namespace
}  // namespace imgmerge::test
