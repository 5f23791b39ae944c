// The version chain analysis that Init runs: which files are selected, which
// earlier files the merged version depends on, which later files are rebased,
// and every rule that refuses a selection.
#include <gtest/gtest.h>

#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "MergeTestSupport.h"

namespace imgmerge::test {
namespace {

using Files = std::vector<uint32_t>;

// One row of the selection table: a set layout, the arguments given to Init, and the outcome the
// merger must report.
struct ChainCase {
    const char* name;
    std::vector<VersionLayout> set;
    // Init takes begin and end as version numbers, both inclusive: 1 to 2 in kFiFi selects files
    // 1, 2 and 3.
    uint32_t kind, begin, end;
    uint32_t code;  // expected low twelve bits
    // File numbers in the expected order, not version numbers. They are compared only when code is
    // RC_OK; a refused row leaves them empty.
    Files selected, earlier, dependency, later;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Versions 0 full (1 file), 1 incremental (2 files), 2 full (1), 3 incremental (1):
// files 0 | 1 2 | 3 | 4.
const std::vector<VersionLayout> kFiFi = {{F, 1}, {I, 2}, {F, 1}, {I, 1}};

// Rows on the same range show how the kind picks the dependency. For versions 2 to 3 of kFiFi the
// earlier files are 0, 1 and 2: a differential merge goes back to the last full backup before the
// range, file 0, while an incremental one takes every file of version 1, so 1 and 2. A full merge
// that is accepted has no dependency, and needs a full backup inside the range: 1 to 1 is refused,
// 1 to 2 is accepted.
const ChainCase kChainCases[] = {
    {"FullFromVersion0", kFiFi, BACKUP_FULL, 0, 1, RC_OK, {0, 1, 2}, {}, {}, {3, 4}},
    {"IncrementalFromVersion0", kFiFi, BACKUP_INCREMENTAL, 0, 1, RC_UNSUPPORTED, {}, {}, {}, {}},
    {"DifferentialFromVersion0", kFiFi, BACKUP_DIFFERENTIAL, 0, 0, RC_UNSUPPORTED, {}, {}, {}, {}},
    {"FullOfIncrementalsOnly", kFiFi, BACKUP_FULL, 1, 1, RC_UNSUPPORTED, {}, {}, {}, {}},
    {"FullOfIncrementalAndFull", kFiFi, BACKUP_FULL, 1, 2, RC_OK, {1, 2, 3}, {0}, {}, {4}},
    {"DifferentialDependsOnLastFull", kFiFi, BACKUP_DIFFERENTIAL, 3, 3, RC_OK, {4}, {0, 1, 2, 3}, {3}, {}},
    {"DifferentialSkipsIncrementals", kFiFi, BACKUP_DIFFERENTIAL, 2, 3, RC_OK, {3, 4}, {0, 1, 2}, {0}, {}},
    {"IncrementalDependsOnPrevious", kFiFi, BACKUP_INCREMENTAL, 3, 3, RC_OK, {4}, {0, 1, 2, 3}, {3}, {}},
    {"IncrementalTakesWholePreviousVersion", kFiFi, BACKUP_INCREMENTAL, 2, 3, RC_OK, {3, 4}, {0, 1, 2}, {1, 2}, {}},
    {"NewestLeavesNoLater", kFiFi, BACKUP_FULL, 0, 3, RC_OK, {0, 1, 2, 3, 4}, {}, {}, {}},
    {"RangeBeyondTheSet", kFiFi, BACKUP_INCREMENTAL, 5, 6, RC_UNSUPPORTED, {}, {}, {}, {}},
    {"SeveralFilesPerVersion",
     {{F, 3}, {I, 2}, {I, 3}},
     BACKUP_INCREMENTAL,
     1,
     1,
     RC_OK,
     {3, 4},
     {0, 1, 2},
     {0, 1, 2},
     {5, 6, 7}},
    // Version 1 has no image files left; the selection of 2 still finds version 0.
    {"VersionWithoutFiles", {{F, 1}, {I, 0}, {I, 1}}, BACKUP_DIFFERENTIAL, 2, 2, RC_OK, {1}, {0}, {0}, {}},
    // Differential whose earlier files hold no full backup: nothing to depend on.
    {"DifferentialWithoutEarlierFull",
     {{F, 0}, {I, 1}, {I, 1}},
     BACKUP_DIFFERENTIAL,
     2,
     2,
     RC_UNSUPPORTED,
     {},
     {},
     {},
     {}},
};

class VersionChain : public ::testing::TestWithParam<ChainCase> {};

// Runs Init on the doubles and compares the four lists it builds, or checks that a refusal leaves
// nothing behind.
TEST_P(VersionChain, SortsTheFilesIntoTheLists) {
    const ChainCase& c = GetParam();
    FakeImageSet set(c.set, u"/srv/backup");
    FakeScript script;
    script.set = &set;
    script.reverseEnumOrder = true;  // the list is sorted by file number, whatever the service's order
    // Must outlive the Init call, since the table's factories read the script through a static
    // pointer that this object sets and clears.
    ScopedParts parts(&script);
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());

    const Result r = merger->Init(set.FirstPath().c_str(), nullptr, c.kind, c.begin, c.end);

    ASSERT_EQ(ResultCode(r), c.code) << std::hex << r;
    // A refused selection must not leave a half-filled object, even though the records had to be
    // read before the range could be judged.
    if (c.code != RC_OK) {
        EXPECT_FALSE(merger->IsInitialised());
        EXPECT_TRUE(merger->AllImages().empty());
        EXPECT_TRUE(merger->SelectedImages().empty());
        return;
    }
    EXPECT_TRUE(merger->IsInitialised());
    EXPECT_EQ(FileNumbers(merger->SelectedImages()), c.selected);
    EXPECT_EQ(FileNumbers(merger->EarlierImages()), c.earlier);
    EXPECT_EQ(FileNumbers(merger->DependencyImages()), c.dependency);
    EXPECT_EQ(FileNumbers(merger->LaterImages()), c.later);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionChain, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps set, script and merger together so that a test can change the script, run Init and then
// read what both sides recorded.
class VersionChainFixture : public ::testing::Test {
protected:
    VersionChainFixture() : set(kFiFi, u"/srv/backup") { script.set = &set; }

    // The doubles are installed only for the duration of this call. Afterwards the previous parts
    // table is back, so tests look at the state kept in the merger and at the calls noted in the
    // script.
    Result Init(uint32_t kind = BACKUP_FULL, uint32_t begin = 0, uint32_t end = 1, const char16_t* password = nullptr) {
        ScopedParts parts(&script);
        return merger->Init(set.FirstPath().c_str(), password, kind, begin, end);
    }

    FakeImageSet set;
    FakeScript script;
    ComPtr<CVoImgMerger> merger{new CVoImgMerger()};
};

TEST_F(VersionChainFixture, CompletesTheRecordsFromTheVersions) {
    ASSERT_EQ(Init(), RC_OK);
    const ImgRecordList& all = merger->AllImages();
    ASSERT_EQ(FileNumbers(all), (Files{0, 1, 2, 3, 4}));
    // The doubles hand out every image record with the flags 0xDEAD, so equality here proves that
    // Init copied the flags from the version records. Indexing by version number works because
    // FakeImageSet numbers its versions from 0 without gaps.
    for (const ImageRecord* image : all) EXPECT_EQ(image->backupFlags, set.versions[image->version].backupFlags);
    std::vector<uint32_t> present;
    for (const VersionRecord* v : merger->PresentVersions()) present.push_back(v->version);
    EXPECT_EQ(present, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(U8(merger->SaveFolder()), "/srv/backup");
}

TEST_F(VersionChainFixture, AsksTheServiceAndOpensWhatItNames) {
    ASSERT_EQ(Init(BACKUP_FULL, 0, 1, u"secret"), RC_OK);
    EXPECT_EQ(script.getImagePathArgument, set.FirstPath());
    EXPECT_EQ(script.getImagePathUnits, 260u);
    EXPECT_EQ(script.openedPath, set.FirstPath());
    EXPECT_EQ(script.passwordSeen, u"secret");
    EXPECT_EQ(script.passwordBytes, 12u);  // bytes, not characters
    // One slot for each of the four versions in kFiFi.
    EXPECT_EQ(script.versionListCapacity, 4u);
    ASSERT_EQ(script.enumNames.size(), 2u);  // once for the count, once for the records
    EXPECT_EQ(script.enumNames[0], set.FirstPath());
}

// The empty string alone proves little, because the double also records a null pointer as empty.
// The byte count does: it starts at 0xFFFFFFFF, so 0 shows that SetPassword was called.
TEST_F(VersionChainFixture, AnUnprotectedSetGetsAnEmptyPassword) {
    ASSERT_EQ(Init(), RC_OK);
    EXPECT_EQ(script.passwordSeen, u"");
    EXPECT_EQ(script.passwordBytes, 0u);
}

TEST_F(VersionChainFixture, ReleasesTheServiceAndTheInformationObject) {
    // Taken while the fixture's merger already exists, so a difference can come only from objects
    // that Init created and did not release.
    const int32_t before = ModuleCount();
    ASSERT_EQ(Init(), RC_OK);
    EXPECT_EQ(ModuleCount(), before);
    // The second Init reuses the same merger and stops at Open, when the information object
    // already exists, so the failure path has to release it as well.
    script.openResult = MakeResult(77, MODULE_MERGE, RC_PASSWORD_MISMATCH);
    ASSERT_NE(Init(), RC_OK);
    EXPECT_EQ(ModuleCount(), before);
}

// One way for the collaborators to fail, and the code that Init must return for it.
struct FailureCase {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to; the test applies it
    // twice, to the live script and to a fresh one.
    void (*script)(FakeScript&);
    uint32_t code;
    bool exactValue;  // the callee's code reaches the host unchanged
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The first seven rows are refusals that the merger decides itself, the last four are errors
// returned by a double. In FileOfUnknownVersion only versions 0 and 1 are reported, so files 3 and
// 4 belong to versions the merger does not know.
const FailureCase kFailureCases[] = {
    {"NoImageService", [](FakeScript& s) { s.stewardMissing = true; }, RC_NOT_READY, false},
    {"NoInformationObject", [](FakeScript& s) { s.infoMissing = true; }, RC_NOT_READY, false},
    {"NoVersions", [](FakeScript& s) { s.versionCountOverride = 0; }, RC_BAD_DATA, false},
    {"NoImageFiles", [](FakeScript& s) { s.enumCountOverride = 0; }, RC_BAD_DATA, false},
    {"CountChangedBetweenCalls", [](FakeScript& s) { s.enumFilledOverride = 3; }, RC_BAD_DATA, false},
    {"PathWithoutTerminator", [](FakeScript& s) { s.unterminatedPath = true; }, RC_BAD_DATA, false},
    {"FileOfUnknownVersion", [](FakeScript& s) { s.versionCountOverride = 2; }, RC_VERSION_OUT_OF_RANGE, false},
    {"ServicePathFails", [](FakeScript& s) { s.getImagePathResult = MakeResult(11, 0x3A, RC_FILE_NOT_FOUND); },
     RC_FILE_NOT_FOUND, true},
    {"ServiceEnumFails", [](FakeScript& s) { s.enumResult = MakeResult(12, 0x3A, RC_READ_FAILED); }, RC_READ_FAILED,
     true},
    {"OpenFails", [](FakeScript& s) { s.openResult = MakeResult(13, MODULE_MERGE, RC_BAD_FILE_SIZE); },
     RC_BAD_FILE_SIZE, true},
    {"WrongPassword", [](FakeScript& s) { s.passwordResult = MakeResult(14, MODULE_MERGE, RC_PASSWORD_MISMATCH); },
     RC_PASSWORD_MISMATCH, true},
};

class VersionChainFailure : public ::testing::TestWithParam<FailureCase> {};

// Besides the code, checks where the result came from and that the object is unusable afterwards.
TEST_P(VersionChainFailure, RefusesAndEmptiesTheObject) {
    const FailureCase& c = GetParam();
    FakeImageSet set(kFiFi, u"/srv/backup");
    FakeScript script;
    script.set = &set;
    c.script(script);
    ScopedParts parts(&script);
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());

    const Result r = merger->Init(set.FirstPath().c_str(), nullptr, BACKUP_FULL, 0, 1);

    EXPECT_EQ(ResultCode(r), c.code) << std::hex << r;
    if (c.exactValue) {
        FakeScript fresh;
        fresh.set = &set;
        c.script(fresh);
        // Each exactValue row sets just one of these four results and leaves the others at RC_OK,
        // so combining them yields that one value without naming the field. A row that set two
        // would break this.
        const Result expected = fresh.getImagePathResult | fresh.enumResult | fresh.openResult | fresh.passwordResult;
        EXPECT_EQ(r, expected) << "line and module of the callee are kept";
    } else {
        EXPECT_EQ(ResultModule(r), MODULE_MERGE);
    }
    EXPECT_FALSE(merger->IsInitialised());
    EXPECT_TRUE(merger->AllImages().empty());
    EXPECT_TRUE(merger->VersionRecords().empty());
    // Merge must refuse an object whose Init failed instead of working on empty lists.
    EXPECT_EQ(ResultCode(merger->Merge()), RC_NOT_READY);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionChainFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VersionChainFirstVersion, MustBeAFullBackup) {
    // A full backup has neither flag set, so each flag alone and both together must be refused for
    // version 0.
    for (const uint32_t flags : {I, D, I | D}) {
        FakeImageSet set({{flags, 1}, {I, 1}}, u"/srv/backup");
        FakeScript script;
        script.set = &set;
        ScopedParts parts(&script);
        ComPtr<CVoImgMerger> merger(new CVoImgMerger());
        EXPECT_EQ(ResultCode(merger->Init(set.FirstPath().c_str(), nullptr, BACKUP_FULL, 0, 1)), RC_NO_FULL_BACKUP);
    }
}

}  // namespace
}  // namespace imgmerge::test
