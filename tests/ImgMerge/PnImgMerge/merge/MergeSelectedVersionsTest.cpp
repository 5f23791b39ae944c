// Merging the selected versions of real image sets through the merger, as a
// host drives it: every surviving version restores to exactly the bytes it
// restored to before, the numbering and kinds are those of the merged set,
// and nothing of the run is left behind.  Refusals change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "frame/CaptureLog.h"
#include "MergeSetSupport.h"

namespace imgmerge::test {
namespace {

// One merge of a set built from plan. The range begin..end is inclusive, so begin == end merges a
// single version, which can still change its kind. resultKind takes the merger's BACKUP_
// constants, while the plan's kinds take the kBackup ones; KindFlag goes from the former to the
// latter.
struct MergeCase {
    const char* name;
    ChainPlan plan;
    uint32_t begin, end, resultKind;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

// The defaults describe the plainest set: no compression, no password, no file size limit, one
// volume. Arguments are positional, so a case that needs a later one, such as the volume count,
// has to spell out those before it.
ChainPlan Plan(std::vector<uint32_t> kinds, uint32_t compression = 0, std::u16string password = {},
               uint64_t fileSizeLimit = 0, uint32_t volumes = 1) {
    return ChainPlan{std::move(kinds), compression, std::move(password), fileSizeLimit, volumes};
}

constexpr uint32_t Fu = kBackupFull, In = kBackupIncremental, Di = kBackupDifferential;

// Here each range ends at the last version of its plan, and the test body relies on it: it checks
// the versions before begin and the merged one, and nothing after. A case with later versions
// would also need a check that old version v comes back as v - (end - begin).
const MergeCase kMergeCases[] = {
    {"FullFromVersion0", Plan({Fu, In, In, In}), 0, 3, BACKUP_FULL},
    {"FullFromVersion0Lz4WithPassword", Plan({Fu, In, Di, In}, 3, u"pass word"), 0, 3, BACKUP_FULL},
    {"FullOfTheFirstTwo", Plan({Fu, In}, 5), 0, 1, BACKUP_FULL},
    {"IncrementalFromTheMiddleFastLz", Plan({Fu, In, In, In, In}, 1), 2, 4, BACKUP_INCREMENTAL},
    {"DifferentialWithADifferentialZlib", Plan({Fu, In, Di, In}, 5), 2, 3, BACKUP_DIFFERENTIAL},
    {"DifferentialWithoutADifferential", Plan({Fu, In, In, In}), 2, 3, BACKUP_DIFFERENTIAL},
    {"DifferentialWithoutADifferentialBackToOne", Plan({Fu, In, Di, In, In}, 3), 3, 4, BACKUP_DIFFERENTIAL},
    {"SingleDifferentialIntoAnIncremental", Plan({Fu, In, Di}), 2, 2, BACKUP_INCREMENTAL},
    {"SingleIncrementalIntoADifferential", Plan({Fu, In, In}, 0, u"pw"), 2, 2, BACKUP_DIFFERENTIAL},
    {"SingleFullInTheMiddle", Plan({Fu, In, Fu}), 2, 2, BACKUP_FULL},
    {"SingleVersion0", Plan({Fu}, 1), 0, 0, BACKUP_FULL},
    {"VersionsSpanningSeveralFiles", Plan({Fu, In, In, In}, 0, u"", 40 * 1024), 1, 3, BACKUP_INCREMENTAL},
    {"FullOfSeveralFilesEach", Plan({Fu, In, In}, 5, u"", 40 * 1024), 0, 2, BACKUP_FULL},
    {"SeveralVolumesWithPassword", Plan({Fu, In, Di, In}, 5, u"pw", 0, 3), 1, 3, BACKUP_INCREMENTAL},
    {"SeveralVolumesDifferentialSeveralFiles", Plan({Fu, Di, In, In}, 3, u"", 48 * 1024, 2), 2, 3, BACKUP_DIFFERENTIAL},
};

// The kind a restored version is expected to report for a merge result. A full result is expected
// as 0, the value that anything other than the two named kinds also falls into.
uint32_t KindFlag(uint32_t resultKind) {
    return resultKind == BACKUP_INCREMENTAL    ? kBackupIncremental
           : resultKind == BACKUP_DIFFERENTIAL ? kBackupDifferential
                                               : 0;
}

class MergeSelectedVersions : public ::testing::TestWithParam<MergeCase> {
protected:
    // Builds the set and restores it before any merge; that restore is what the merged set is
    // measured against. A fatal assertion here keeps the test body from running, so a merge is not
    // judged against a set that was wrong from the start.
    void SetUp() override {
        const MergeCase& c = GetParam();
        ImageChainOptions options;
        options.name = u"disk";
        options.compression = c.plan.compression;
        options.password = c.plan.password;
        options.fileSizeLimit = c.plan.fileSizeLimit;
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        ASSERT_EQ(BuildChain(*chain, c.plan), RC_OK);
        // Taken from the builder once and used for the restores before and after the merge, so
        // both read the same sectors and can be compared directly.
        extents = ExtentsOf(*chain);
        ASSERT_TRUE(RestoreEveryVersion(dir.Path(), c.plan.password, extents, &before));
        ASSERT_EQ(before.size(), c.plan.kinds.size());
        for (uint32_t v = 0; v < before.size(); ++v) {
            // Ties the reference to the sectors the builder says it wrote. Without this, a reader
            // that is wrong in the same way before and after the merge would still compare equal.
            // It covers the first volume.
            ASSERT_EQ(before[v].volumes[0], chain->ExpectedSectors(v, 0, extents[0].first, extents[0].count)) << v;
        }
    }

    // Declared before the builder that works in its path, so it is destroyed after it.
    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
    std::vector<VolumeExtent> extents;
    std::vector<VersionImage> before;
};

TEST_P(MergeSelectedVersions, EverySurvivingVersionRestoresAsBefore) {
    const MergeCase& c = GetParam();
    ScopedBuiltParts parts;
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    const std::u16string first = plat::Utf8ToUtf16(chain->Files().front());
    ASSERT_EQ(merger->Init(first.c_str(), c.plan.password.c_str(), c.resultKind, c.begin, c.end), RC_OK);

    {
        // The capture lives for this block alone, so traces from the restores later in the test
        // are not counted against the merge.
        ScopedCapture capture;
        ASSERT_EQ(merger->Merge(), RC_OK);
        // Blocks left to earlier versions are known from the view's files,
        // not probed: no read of a file outside the view is traced.
        for (const CapturedTrace& t : capture.Traces()) {
            // Matches one trace by its exact format text and passes over the rest. The fourth
            // argument is the result, and the size test keeps args[3] in range. If the format text
            // in the merger changes, nothing matches and this check passes without testing
            // anything, so the two must change together.
            if (t.format != u"%S %S %d nRet=0x%08X\n" || t.args.size() < 4) continue;
            EXPECT_NE(ResultCode(static_cast<Result>(std::stoul(t.args[3]))), RC_NOT_PRESENT)
                << t.args[0] << " " << t.args[1] << " traced a block outside the view";
        }
    }

    // The record is a plain byte buffer with fields at fixed offsets; copying them out with memcpy
    // avoids any assumption about alignment.
    uint8_t progressRecord[progress::kSize];
    ASSERT_EQ(merger->GetProgressInfo(progressRecord), RC_OK);
    uint32_t percent = 0, state = 0;
    std::memcpy(&percent, progressRecord + progress::kPercent, 4);
    std::memcpy(&state, progressRecord + progress::kState, 4);
    EXPECT_EQ(percent, 100u);
    EXPECT_EQ(state, progress::STATE_FINISHED);

    std::vector<VersionImage> after;
    ASSERT_TRUE(RestoreEveryVersion(dir.Path(), c.plan.password, extents, &after, true))
        << "the merged set reads and checks";
    // The range collapses into one version, so end - begin versions disappear: merging 2..4 of
    // five versions leaves 5 - 2 = 3, and merging 2..2 of three leaves all 3.
    ASSERT_EQ(after.size(), before.size() - (c.end - c.begin));
    // Versions before the range are compared whole, kind included, because the merge must not
    // alter them.
    for (uint32_t v = 0; v < c.begin; ++v) EXPECT_TRUE(after[v] == before[v]) << "version " << v;
    EXPECT_EQ(after[c.begin].backupType, KindFlag(c.resultKind));
    // Compares the volumes alone, since the kind may rightly differ from that of the old end
    // version; the line above checks it separately. For 2..4, new version 2 must hold what old
    // version 4 held.
    EXPECT_TRUE(after[c.begin].volumes == before[c.end].volumes)
        << "the new version " << c.begin << " restores as version " << c.end << " did";

    for (const auto& [name, bytes] : FolderBytes(dir.Path())) {
        EXPECT_EQ(name.substr(name.size() - 4), ".kzi") << name << " is left behind";
    }
    // Restoring the same bytes would not show that an earlier version's files were renamed, so
    // their original paths are checked too.
    for (uint32_t v = 0; v < c.begin; ++v) {
        for (const std::string& file : chain->FilesOfVersion(v)) EXPECT_TRUE(PathExists(file)) << file;
    }
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, MergeSelectedVersions, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgmerge::test

namespace imgmerge::test {
namespace {

// A set of its own for the refusals and the parameter checks.
class MergeSet : public ::testing::Test {
protected:
    // Builds the set and then takes the snapshot that the refusal tests compare the folder with. A
    // test that alters the folder itself afterwards must take the snapshot again.
    void Make(const ChainPlan& plan) {
        ImageChainOptions options;
        options.name = u"disk";
        options.compression = plan.compression;
        options.password = plan.password;
        options.fileSizeLimit = plan.fileSizeLimit;
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        ASSERT_EQ(BuildChain(*chain, plan), RC_OK);
        initial = FolderBytes(dir.Path());
    }
    std::u16string FirstFile() const { return plat::Utf8ToUtf16(chain->Files().front()); }

    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
    std::map<std::string, std::string> initial;
    // GoogleTest makes a new fixture object for each test, so a merger left stopped or
    // uninitialised by one test does not reach the next.
    ComPtr<CVoImgMerger> merger{new CVoImgMerger()};
};

// The refusal comes from Init, and Merge then reports that it is not ready instead of running with
// what Init was given. A null password on a protected set counts as a mismatch too, and the same
// merger can be asked again after a refusal.
TEST_F(MergeSet, AWrongPasswordIsRefusedAndChangesNothing) {
    Make(Plan({Fu, In, In}, 3, u"right"));
    ScopedBuiltParts parts;
    EXPECT_EQ(ResultCode(merger->Init(FirstFile().c_str(), u"wrong", BACKUP_FULL, 0, 2)), RC_PASSWORD_MISMATCH);
    EXPECT_EQ(ResultCode(merger->Merge()), RC_NOT_READY);
    EXPECT_EQ(ResultCode(merger->Init(FirstFile().c_str(), nullptr, BACKUP_FULL, 0, 2)), RC_PASSWORD_MISMATCH);
    EXPECT_TRUE(FolderBytes(dir.Path()) == initial);
}

TEST_F(MergeSet, ASelectedVersionMissingAFileIsRefusedAndChangesNothing) {
    Make(Plan({Fu, In, In}, 0, u"", 40 * 1024));
    // The size limit is there to split version 1 over at least two files, so that removing one
    // leaves the version incomplete, not absent.
    ASSERT_GE(chain->FilesOfVersion(1).size(), 2u);
    ScopedBuiltParts parts;
    ASSERT_EQ(unlink(chain->FilesOfVersion(1).front().c_str()), 0);
    // The unlink has changed the folder, so the earlier snapshot would no longer match even if the
    // merge touched nothing.
    initial = FolderBytes(dir.Path());
    // Init accepts the incomplete set; the missing file is reported by Merge.
    ASSERT_EQ(merger->Init(FirstFile().c_str(), nullptr, BACKUP_INCREMENTAL, 1, 2), RC_OK);
    EXPECT_EQ(ResultCode(merger->Merge()), RC_FILE_NOT_FOUND);
    EXPECT_TRUE(FolderBytes(dir.Path()) == initial) << "refused before anything changed";
}

// Merging 1..2 of four versions leaves version 3 behind the range. With no factory for the part
// that handles later versions, Merge has to refuse before it touches the folder, although Init
// succeeds.
TEST_F(MergeSet, ARangeWithLaterVersionsIsRefusedUntilTheyCanBeRebased) {
    Make(Plan({Fu, In, In, In}));
    ImgMergePartsTable table = CImgMergeParts::Defaults();
    table.createLaterController = nullptr;
    ScopedBuiltParts parts(table);
    ASSERT_EQ(merger->Init(FirstFile().c_str(), nullptr, BACKUP_INCREMENTAL, 1, 2), RC_OK);
    EXPECT_EQ(ResultCode(merger->Merge()), RC_UNSUPPORTED);
    EXPECT_TRUE(FolderBytes(dir.Path()) == initial) << "no recovery folder, no moved file";
}

TEST_F(MergeSet, AStopEndsTheMergeAndRecoveryPutsTheSetBack) {
    Make(Plan({Fu, In, In}, 3));
    ScopedBuiltParts parts;
    ASSERT_EQ(merger->Init(FirstFile().c_str(), nullptr, BACKUP_FULL, 0, 2), RC_OK);
    // The stop is requested before Merge starts and must still be in force once it runs, which
    // makes the point of interruption repeatable without a second thread.
    ASSERT_EQ(merger->Stop(0), RC_OK);

    EXPECT_EQ(ResultCode(merger->Merge()), RC_STOPPED) << "at the first progress report";
    // Shows that the stop came after the folder had been changed; otherwise the comparison after
    // Recovery would prove nothing.
    EXPECT_FALSE(FolderBytes(dir.Path()) == initial);

    ASSERT_EQ(merger->Recovery(plat::Utf8ToUtf16(dir.Path()).c_str()), RC_OK);
    EXPECT_TRUE(FolderBytes(dir.Path()) == initial);
}

// What the rebasing controller is handed, noted when it is initialised.
struct SeenParams {
    // Tells whether Init ran at all, so that fields still at their starting values are not taken
    // for values handed over.
    bool seen = false;
    uint32_t lastFileNumber = 0, versionNumber = 0, resultType = 99;
    size_t nameRecords = 0, dataLengths = 0, versionRecords = 0, selected = 0, later = 0;
    uint32_t dataIndexKeys = 0;
    std::vector<uint32_t> lastFull;
    // Kept for failed lookups as well, whereas indexes and lists get an entry when the lookup
    // succeeds.
    std::map<uint32_t, Result> indexResults;
    std::map<uint32_t, uint32_t> indexes;
    std::map<uint32_t, CFileListManager::PathList> lists;
    std::vector<uint64_t> lengths;
    // The test fills this with the last file number of each version in the old numbering; Init
    // adds the last file number of the new image.
    std::vector<uint32_t> probeKeys;  // file numbers to look up
};
// A global because the controller is made by a lambda without captures and owned by whoever called
// it, so the test has no handle on the object. It has to be reset before each merge that uses it.
SeenParams g_seen;

// Stands in for the part that rebases later versions: it notes what it is given and reports
// success without touching a file. The set is therefore not rebased after such a merge, and the
// test using it does not restore it.
class NotingController : public ILaterPart {
public:
    Result Init(MergeGlobalParams* params, const ImgRecordList& later) override {
        g_seen.seen = true;
        g_seen.probeKeys.push_back(params->lastFileNumber);
        g_seen.lastFileNumber = params->lastFileNumber;
        g_seen.versionNumber = params->versionNumber;
        g_seen.resultType = params->resultType;
        g_seen.nameRecords = params->imgNameRecords.size();
        g_seen.dataLengths = params->fileDataLengths.size();
        g_seen.lengths = params->fileDataLengths;
        g_seen.versionRecords = params->versionRecords.size();
        g_seen.selected = params->selectedRecords.size();
        g_seen.later = later.size();
        // Copies the file numbers, not the record pointers, because the notes are read after the
        // merge has ended.
        for (const ImageRecord* r : params->lastFullBackupRecords) g_seen.lastFull.push_back(r->fileNumber);
        if (params->mergeDataIndexManager) {
            // Called without a key buffer, it yields the number of keys, which is all the test
            // needs.
            params->mergeDataIndexManager->GetDataIndexKey(nullptr, &g_seen.dataIndexKeys);
        }
        for (uint32_t key : g_seen.probeKeys) {
            uint32_t value = 0;
            g_seen.indexResults[key] = ResultCode(params->fileIndexManager->GetFileIndex(key, &value));
            if (Succeeded(g_seen.indexResults[key])) g_seen.indexes[key] = value;
            CFileListManager::PathList paths;
            if (Succeeded(params->fileListManager->GetFileList(key, &paths))) g_seen.lists[key] = paths;
        }
        return RC_OK;
    }
    Result SetProcessCallback(MergeProcessFn, uintptr_t) override { return RC_OK; }
    Result Merge() override { return RC_OK; }
};

struct ParamsCase {
    const char* name;
    uint32_t resultKind, begin, end;
};
void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

// MergeSet already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class MergeParams : public MergeSet, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(MergeParams, DescribeTheNewVersionForTheRebasing) {
    const ParamsCase& c = GetParam();
    // Seven versions with full backups at 0 and 2. The ranges used end at 3, 4 or 5, so there are
    // always later versions and the controller is called for. The size limit is meant to spread
    // versions over several files, so that file numbers and version numbers differ.
    Make(Plan({Fu, In, Fu, In, In, In, In}, 5, u"", 40 * 1024));
    g_seen = SeenParams{};
    for (uint32_t v = 0; v < chain->VersionCount(); ++v) g_seen.probeKeys.push_back(chain->LastFileOfVersion(v));
    ImgMergePartsTable table = CImgMergeParts::Defaults();
    table.createLaterController = []() -> std::unique_ptr<ILaterPart> { return std::make_unique<NotingController>(); };
    ScopedBuiltParts parts(table);
    ASSERT_EQ(merger->Init(FirstFile().c_str(), nullptr, c.resultKind, c.begin, c.end), RC_OK);

    ASSERT_EQ(merger->Merge(), RC_OK);

    ASSERT_TRUE(g_seen.seen);
    const uint32_t lastBefore = c.begin == 0 ? 0 : chain->LastFileOfVersion(c.begin - 1);
    const uint32_t created = static_cast<uint32_t>(merger->CreatedFiles().size());
    ASSERT_GE(created, 1u);
    // File numbers start at 0, hence the two forms. If the version before the range ends at file 5
    // and the merge creates 3 files, the new last file is 5 + 3 = 8. When the range starts at
    // version 0, the same 3 files are 0 to 2, so it is 3 - 1 = 2.
    const uint32_t newLast = c.begin == 0 ? created - 1 : lastBefore + created;
    EXPECT_EQ(g_seen.lastFileNumber, newLast);
    // One record per file from 0 to the new last one, so later versions' files are not among them:
    // a last file of 8 gives 9 records.
    EXPECT_EQ(g_seen.nameRecords, newLast + 1);
    EXPECT_EQ(g_seen.dataLengths, newLast + 1);
    EXPECT_EQ(g_seen.versionNumber, c.begin);
    EXPECT_EQ(g_seen.versionRecords, c.begin + 1u);
    EXPECT_EQ(g_seen.resultType, c.resultKind);
    EXPECT_EQ(g_seen.dataIndexKeys, 2u) << "one per zone of the one volume";
    size_t selected = 0;
    // The selected records are counted per file, not per version, so a version split over several
    // files adds several.
    for (uint32_t v = c.begin; v <= c.end; ++v) selected += chain->FilesOfVersion(v).size();
    EXPECT_EQ(g_seen.selected, selected);
    // Looks up each old version by its old last file number. Earlier versions map to themselves,
    // merged ones all lead to the new image's last file, and later ones must be unknown, as they
    // are handed over separately.
    for (uint32_t v = 0; v < chain->VersionCount(); ++v) {
        const uint32_t key = chain->LastFileOfVersion(v);
        if (v < c.begin) {
            EXPECT_EQ(g_seen.indexes[key], key) << "earlier version " << v << " keeps its number";
            ASSERT_EQ(g_seen.lists[key].size(), chain->FilesOfVersion(v).size()) << v;
            EXPECT_EQ(plat::Utf16ToUtf8(g_seen.lists[key].back()), chain->FilesOfVersion(v).back());
        } else if (v <= c.end) {
            EXPECT_EQ(g_seen.indexes[key], newLast) << "merged version " << v << " is reached through the new image";
        } else {
            EXPECT_EQ(g_seen.indexResults[key], RC_INVALID_ARG) << "later version " << v << " is not listed";
        }
    }
    EXPECT_EQ(g_seen.lists[newLast].size(), created) << "the new image's files are listed under its last file";
    if (c.resultKind == BACKUP_FULL) {
        // The newest full backup among the selected versions.
        const uint32_t full = c.end >= 2 && c.begin <= 2 ? 2 : 0;
        std::vector<uint32_t> files;
        for (uint32_t n = chain->FirstFileOfVersion(full); n <= chain->LastFileOfVersion(full); ++n) files.push_back(n);
        EXPECT_EQ(g_seen.lastFull, files);
    } else {
        EXPECT_TRUE(g_seen.lastFull.empty());
    }
}

const ParamsCase kParamsCases[] = {
    {"IncrementalTwoToFour", BACKUP_INCREMENTAL, 2, 4},
    {"FullFromZeroOverTwoFullBackups", BACKUP_FULL, 0, 3},
    {"DifferentialThreeToFive", BACKUP_DIFFERENTIAL, 3, 5},
};
INSTANTIATE_TEST_SUITE_P(Cases, MergeParams, ::testing::ValuesIn(kParamsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that loads the library: its class factory, its own message
// function, the step texts and the progress record.
struct HostSeen {
    // Step texts in the order they arrived, so the test can check both their wording and their
    // sequence.
    std::vector<std::u16string> steps;
};

// The context is the HostSeen address given to SetCallback, so that object must outlive the merge.
// Messages other than steps are ignored. The text is copied as a zero-terminated string, so
// nothing points into the message after the return.
uint32_t HostMessage(const void* message, uint32_t, void*, uint32_t, uintptr_t context) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    uint32_t kind = 0;
    std::memcpy(&kind, bytes + hostmsg::kKind, 4);
    if (kind == hostmsg::kKindStep)
        reinterpret_cast<HostSeen*>(context)->steps.push_back(
            reinterpret_cast<const char16_t*>(bytes + hostmsg::kStepText));
    return 0;
}

// Goes through the exported factory function and the interfaces instead of constructing the merger
// class directly, so it also covers loading the library, creating the object and calling back into
// the host.
TEST_F(MergeSet, AHostThatLoadsTheLibraryMergesTheNewestVersions) {
    Make(Plan({Fu, In, Di, In}, 3, u"pw", 40 * 1024));
    const std::vector<VolumeExtent> extents = ExtentsOf(*chain);
    std::vector<VersionImage> before;
    ASSERT_TRUE(RestoreEveryVersion(dir.Path(), u"pw", extents, &before));

    void* module = dlopen(IMGMERGE_BUILD_DIR "/lib/libImgMerge.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = reinterpret_cast<VOCreateObjectFn>(dlsym(module, "VOCreateObject"));
    ASSERT_NE(create, nullptr);
    IVoCreator* factory = nullptr;
    ASSERT_EQ(create(kInterfaceVersion, kTypeIdImgMerger, &factory), RC_OK);
    auto* host = static_cast<IVoImgMerger*>(factory->CreateInstance());
    // The factory is needed just to create the instance and is released before the instance is
    // used; the merger has to work without it.
    factory->Release();
    ASSERT_NE(host, nullptr);
    HostSeen seen;
    ASSERT_EQ(host->SetCallback(&HostMessage, reinterpret_cast<uintptr_t>(&seen), 0, nullptr), RC_OK);
    ASSERT_EQ(host->Init(FirstFile().c_str(), u"pw", BACKUP_INCREMENTAL, 1, 3), RC_OK);

    EXPECT_EQ(host->Merge(), RC_OK);

    uint8_t record[progress::kSize];
    ASSERT_EQ(host->GetProgressInfo(record), RC_OK);
    uint32_t percent = 0, state = 0;
    std::memcpy(&percent, record + progress::kPercent, 4);
    std::memcpy(&state, record + progress::kState, 4);
    EXPECT_EQ(percent, 100u);
    EXPECT_EQ(state, progress::STATE_FINISHED);
    // The whole list is compared, so a missing, repeated, extra or reordered step fails.
    EXPECT_EQ(seen.steps, (std::vector<std::u16string>{u"Merge selected backup images.", u"Delete temporary files."}));
    host->Release();

    std::vector<VersionImage> after;
    ASSERT_TRUE(RestoreEveryVersion(dir.Path(), u"pw", extents, &after, true));
    // Merging 1..3 of four versions leaves 4 - 2 = 2: the untouched full backup, and a version 1
    // that holds what version 3 held.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[0] == before[0]);
    EXPECT_TRUE(after[1].volumes == before[3].volumes);
    EXPECT_EQ(after[1].backupType, kBackupIncremental);
}

}  // namespace
}  // namespace imgmerge::test
