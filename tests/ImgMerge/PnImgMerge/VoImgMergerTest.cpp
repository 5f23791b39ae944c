// The merger object: argument checks, the state machine, the progress record,
// Stop, the callback record and the progress relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "MergeTestSupport.h"

namespace imgmerge::test {
namespace {

// Copies the four bytes instead of casting the pointer, so an offset that is not aligned for a
// uint32_t still works. The value is read in the byte order of the machine.
uint32_t U32At(const uint8_t* b, size_t offset) {
    uint32_t v;
    std::memcpy(&v, b + offset, 4);
    return v;
}

struct Progress {
    uint8_t bytes[progress::kSize];
    uint32_t At(size_t offset) const { return U32At(bytes, offset); }
};

// The record is filled with 0xCC before the call, so a byte that GetProgressInfo leaves unwritten
// comes back as 0xCC and not as a lucky zero. The sweep over unnamed bytes in the idle test
// depends on this.
Progress Read(CVoImgMerger* merger) {
    Progress p;
    std::memset(p.bytes, 0xCC, sizeof p.bytes);
    EXPECT_EQ(merger->GetProgressInfo(p.bytes), RC_OK);
    return p;
}

// Versions 0 full, 1 incremental, 2 incremental: one file each.
class MergerObject : public ::testing::Test {
protected:
    // The script keeps the address of the set, so the set must stay in place as long as the script
    // is used. It is declared first and is therefore destroyed after the script.
    MergerObject() : set({{F, 1}, {I, 1}, {I, 1}}, u"/srv/backup") { script.set = &set; }

    // A null path stands for the first file of the set, so this helper cannot pass a null path on;
    // the argument tests call the merger's Init directly for that. The ScopedParts object ends
    // when the helper returns, so whatever the test calls afterwards runs outside its scope.
    Result Init(uint32_t kind, uint32_t begin, uint32_t end, const char16_t* path = nullptr,
                const char16_t* password = nullptr) {
        ScopedParts parts(&script);
        const std::u16string first = set.FirstPath();
        return merger->Init(path ? path : first.c_str(), password, kind, begin, end);
    }

    FakeImageSet set;
    FakeScript script;
    ComPtr<CVoImgMerger> merger{new CVoImgMerger()};
};

TEST_F(MergerObject, AFreshProgressRecordIsIdle) {
    const Progress p = Read(merger.Get());
    EXPECT_EQ(p.At(progress::kMagic), 0x46425342u);
    // The same field is checked as text and as a number: the bytes 42 53 42 46 spell "BSBF" and
    // read as 0x46425342 on a little-endian machine. Together the two checks pin the byte order of
    // the record.
    EXPECT_EQ(std::memcmp(p.bytes, "BSBF", 4), 0);
    EXPECT_EQ(p.At(progress::kOne), 1u);
    EXPECT_EQ(p.At(progress::kState), progress::STATE_IDLE);
    EXPECT_GE(p.At(progress::kElapsedMs), 1000u) << "shown as at least one second";
    EXPECT_EQ(p.At(progress::kPercent), 1u) << "shown as at least one percent";
    EXPECT_EQ(p.At(progress::kPercent2), 0u) << "the second percent is not raised";
    EXPECT_EQ(p.At(progress::kResult), 0u);
    // The second percent and the result are left out on purpose: both are zero in an idle record,
    // so the sweep below covers them like any unnamed byte.
    const size_t named[] = {progress::kMagic, progress::kOne, progress::kElapsedMs, progress::kPercent,
                            progress::kState};
    for (size_t i = 0; i < progress::kSize; ++i) {
        // A named field covers four bytes from its offset, so byte i belongs to it when offset <=
        // i < offset + 4.
        const bool isNamed = std::any_of(std::begin(named), std::end(named),
                                         [i](size_t offset) { return i >= offset && i < offset + 4; });
        if (!isNamed) {
            ASSERT_EQ(p.bytes[i], 0) << "unnamed byte " << i;
        }
    }
    EXPECT_EQ(ResultCode(merger->GetProgressInfo(nullptr)), RC_INVALID_ARG);
}

// Setting the percent is enough to take the state from idle to running, without Init or Merge.
// Above zero both percent fields agree; they differ only at zero, where the first is shown as 1
// and the second stays 0.
TEST_F(MergerObject, ThePercentIsWhatWasSetOnceAboveZero) {
    merger->SetPercent(37);
    const Progress p = Read(merger.Get());
    EXPECT_EQ(p.At(progress::kPercent), 37u);
    EXPECT_EQ(p.At(progress::kPercent2), 37u);
    EXPECT_EQ(p.At(progress::kState), progress::STATE_RUNNING);
}

// A null path in a row means "use the set's first file", so a null argument needs the separate
// nullPath flag. The last field is the code Init must return.
struct ArgumentCase {
    const char* name;
    const char16_t* path;  // nullptr: the set's first file
    bool nullPath;
    const char16_t* password;
    uint32_t kind, begin, end;
    uint32_t code;
};

// googletest finds this overload by argument lookup and prints the case name in failure messages;
// without it the row would be shown as raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

// The folder prefix is 12 units long, so 259 units of filler make 271 in total, the longest path
// accepted; one more is refused. These strings must stay above the table, because the table takes
// their c_str() pointers and globals of one source file are initialised in the order they are
// written.
const std::u16string kPath271 = u"/srv/backup/" + std::u16string(271 - 12, u'p');
const std::u16string kPath272 = u"/srv/backup/" + std::u16string(272 - 12, u'p');
const std::u16string kPassword63(63, u'w');
const std::u16string kPassword64(64, u'w');

// Each limit appears on both sides: 271 and 272 units for the path, 63 and 64 for the password.
// Only a begin above the end is refused as a range, and an empty password is accepted just like a
// null one.
const ArgumentCase kArgumentCases[] = {
    {"NullPath", nullptr, true, nullptr, BACKUP_FULL, 0, 1, RC_INVALID_ARG},
    {"BeginAboveEnd", nullptr, false, nullptr, BACKUP_FULL, 5, 4, RC_INVALID_ARG},
    {"UnknownKind", nullptr, false, nullptr, 3, 0, 1, RC_INVALID_ARG},
    {"PathOf272Units", kPath272.c_str(), false, nullptr, BACKUP_FULL, 0, 1, RC_INVALID_ARG},
    {"PasswordOf64Units", nullptr, false, kPassword64.c_str(), BACKUP_FULL, 0, 1, RC_INVALID_ARG},
    {"PathOf271Units", kPath271.c_str(), false, nullptr, BACKUP_FULL, 0, 1, RC_OK},
    {"PasswordOf63Units", nullptr, false, kPassword63.c_str(), BACKUP_FULL, 0, 1, RC_OK},
    {"EmptyPassword", nullptr, false, u"", BACKUP_FULL, 0, 1, RC_OK},
};

class MergerArguments : public MergerObject, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(MergerArguments, AreCheckedBeforeAnythingIsRead) {
    const ArgumentCase& c = GetParam();
    ScopedParts parts(&script);
    const std::u16string first = set.FirstPath();
    // nullPath is looked at first; otherwise a row with a null path would silently get the first
    // file of the set.
    const char16_t* path = c.nullPath ? nullptr : (c.path ? c.path : first.c_str());
    const Result r = merger->Init(path, c.password, c.kind, c.begin, c.end);
    EXPECT_EQ(ResultCode(r), c.code) << std::hex << r;
    EXPECT_EQ(merger->IsInitialised(), c.code == RC_OK);
    if (c.code == RC_OK) {
        EXPECT_EQ(std::u16string(merger->ImagePath()), std::u16string(path));
        EXPECT_EQ(std::u16string(merger->Password()), c.password ? c.password : u"");
        // The length is counted in bytes, two for each unit: 63 units give 126, and a null and an
        // empty password both give 0.
        EXPECT_EQ(script.passwordBytes, 2 * (c.password ? std::u16string(c.password).size() : 0));
    } else {
        // No name was enumerated, which shows that the checks come before any reading. A refused
        // Init also leaves the object unready, so Merge and Stop both answer RC_NOT_READY.
        EXPECT_TRUE(script.enumNames.empty()) << "refused before the set is read";
        EXPECT_EQ(ResultCode(merger->Merge()), RC_NOT_READY);
        EXPECT_EQ(ResultCode(merger->Stop(0)), RC_NOT_READY);
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, MergerArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop only raises a flag, and only on an initialised object. Uninit takes back both the flag and
// the initialised state.
TEST_F(MergerObject, StopNeedsInitAndStaysSetUntilUninit) {
    EXPECT_EQ(ResultCode(merger->Stop(0)), RC_NOT_READY);
    ASSERT_EQ(Init(BACKUP_FULL, 0, 1), RC_OK);
    EXPECT_EQ(merger->Stop(0), RC_OK);
    EXPECT_TRUE(merger->IsStopRequested());
    EXPECT_EQ(merger->Uninit(), RC_OK);
    EXPECT_FALSE(merger->IsStopRequested());
    EXPECT_FALSE(merger->IsInitialised());
}

// The request is one with a password and a single incremental version, so that the fields have
// something to lose. The percent set before Uninit can still be read after it, which lets a host
// fetch the final progress of a closed request.
TEST_F(MergerObject, UninitEmptiesEverythingButTheProgressRecord) {
    ASSERT_EQ(Init(BACKUP_INCREMENTAL, 1, 1, nullptr, u"pw"), RC_OK);
    merger->SetPercent(12);
    EXPECT_EQ(merger->Uninit(), RC_OK);
    EXPECT_EQ(merger->Uninit(), RC_OK) << "always 0";
    EXPECT_EQ(std::u16string(merger->ImagePath()), u"");
    EXPECT_EQ(std::u16string(merger->SaveFolder()), u"");
    EXPECT_EQ(std::u16string(merger->Password()), u"");
    EXPECT_EQ(merger->BackupKind(), 0u);
    EXPECT_EQ(merger->BeginVersion(), 0u);
    EXPECT_EQ(merger->EndVersion(), 0u);
    EXPECT_TRUE(merger->AllImages().empty());
    EXPECT_TRUE(merger->DependencyImages().empty());
    EXPECT_TRUE(merger->EarlierImages().empty());
    EXPECT_TRUE(merger->LaterImages().empty());
    EXPECT_TRUE(merger->PresentVersions().empty());
    EXPECT_EQ(Read(merger.Get()).At(progress::kPercent), 12u);
}

TEST_F(MergerObject, InitOnAnInitialisedObjectTakesTheNewRequest) {
    ASSERT_EQ(Init(BACKUP_FULL, 0, 1), RC_OK);
    ASSERT_EQ(merger->Stop(0), RC_OK);
    ASSERT_EQ(Init(BACKUP_INCREMENTAL, 2, 2), RC_OK);
    EXPECT_FALSE(merger->IsStopRequested()) << "the old request's stop is gone";
    // Version 2 alone is selected, but the list of all images still holds files 0, 1 and 2. The
    // selection narrows what is merged, not what is read from the set.
    EXPECT_EQ(FileNumbers(merger->SelectedImages()), (std::vector<uint32_t>{2}));
    EXPECT_EQ(FileNumbers(merger->AllImages()), (std::vector<uint32_t>{0, 1, 2}));
    // A refused new request leaves nothing of the old one either.
    EXPECT_EQ(ResultCode(Init(BACKUP_FULL, 2, 1)), RC_INVALID_ARG);
    // The range 2 to 1 fails the argument check, yet the request accepted before it is gone as
    // well. A caller must not count on the old request after a failed Init.
    EXPECT_FALSE(merger->IsInitialised());
    EXPECT_TRUE(merger->AllImages().empty());
}

// Even a Merge refused at once closes the progress record: the state becomes finished and the
// result field holds the complete returned value, not just its code part. A host that polls the
// record therefore sees the end of the run.
TEST_F(MergerObject, MergeBeforeInitIsNotReadyAndFinishes) {
    const Result r = merger->Merge();
    EXPECT_EQ(ResultCode(r), RC_NOT_READY);
    const Progress p = Read(merger.Get());
    EXPECT_EQ(p.At(progress::kResult), r);
    EXPECT_EQ(p.At(progress::kState), progress::STATE_FINISHED);
}

TEST_F(MergerObject, SetCallbackFillsTheProcessRecord) {
    CImgMergeInitInfo* info = CImgMergeInitInfo::Instance();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(ResultCode(merger->SetCallback(nullptr, 1, 0, nullptr)), RC_INVALID_ARG);
    uint32_t block[kHostBlockWords];
    for (uint32_t i = 0; i < kHostBlockWords; ++i) block[i] = i * 3;
    // A lambda without captures converts to a plain function pointer, which is what the record
    // stores and what the comparison below looks at.
    auto fn = [](const void*, uint32_t, void*, uint32_t, uintptr_t) -> uint32_t { return 0; };
    ASSERT_EQ(merger->SetCallback(fn, 77, 1, block), RC_OK);
    EXPECT_EQ(info->Function(), fn);
    EXPECT_EQ(info->Context(), 77u);
    EXPECT_TRUE(info->IsQuiet());
    EXPECT_EQ(std::memcmp(info->HostBlock(), block, sizeof block), 0);
    merger->Uninit();
    EXPECT_EQ(info->Context(), 77u) << "Uninit keeps the callback";
    // Every merger of the process shares it: the last one wins.
    ComPtr<CVoImgMerger> other(new CVoImgMerger());
    ASSERT_EQ(other->SetCallback(fn, 78, 0, block), RC_OK);
    EXPECT_EQ(info->Context(), 78u);
    // The record belongs to the whole process, so it is emptied here to keep this lambda and its
    // context out of later tests. The call goes to the record itself, since the merger's own
    // SetCallback refuses a null function.
    info->SetCallback(nullptr, 0, 0, nullptr);
}

TEST_F(MergerObject, RecoveryWithoutAPathIsRefused) {
    EXPECT_EQ(ResultCode(merger->Recovery(nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(Read(merger.Get()).At(progress::kState), progress::STATE_IDLE) << "Recovery leaves the progress alone";
}

TEST_F(MergerObject, QueryInterfaceHandsNothingOut) {
    // 0x1234 is a marker that is compared and not dereferenced. It shows that the refused call
    // leaves the caller's pointer as it was, and does not set it to null.
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(ResultCode(merger->QueryInterface(1, &out)), RC_UNSUPPORTED);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
}

struct RelayCase {
    bool later;
    bool withLater;
    uint64_t percent;
    uint32_t shown;
};

// Without later images the selected part fills the whole scale. With them it takes 0 to 80 and the
// later part 80 to 100: 50 becomes 50 * 80 / 100 = 40, or 80 + 50 * 20 / 100 = 90. Fractions are
// dropped, so 1 percent of the later part is still 80 while 5 percent gives 81. Input above 100
// counts as 100, and a result of 0 is raised to 1.
TEST_F(MergerObject, TheRelaysScaleAndClampThePercent) {
    const RelayCase cases[] = {
        {false, false, 0, 1},     {false, false, 1, 1},   {false, false, 50, 50}, {false, false, 100, 100},
        {false, false, 250, 100}, {false, true, 0, 1},    {false, true, 1, 1},    {false, true, 50, 40},
        {false, true, 100, 80},   {false, true, 250, 80}, {true, true, 0, 80},    {true, true, 1, 80},
        {true, true, 5, 81},      {true, true, 50, 90},   {true, true, 100, 100}, {true, true, 250, 100},
    };
    for (const RelayCase& c : cases) {
        // The set ends at version 2, so the range 0 to 1 leaves one later image and the range 0 to
        // 2 leaves none. The split of the scale depends on that.
        ASSERT_EQ(Init(BACKUP_FULL, 0, c.withLater ? 1 : 2), RC_OK);
        ASSERT_EQ(merger->LaterImages().empty(), !c.withLater);
        // The relays are static and get the merger's address back as a plain integer.
        const uintptr_t context = reinterpret_cast<uintptr_t>(merger.Get());
        const Result r = c.later ? CVoImgMerger::MergeSubsequentImgProcessCallback(context, c.percent)
                                 : CVoImgMerger::MergeSelImgProcessCallback(context, c.percent);
        ASSERT_EQ(r, RC_OK);
        const Progress p = Read(merger.Get());
        EXPECT_EQ(p.At(progress::kPercent2), c.shown) << c.later << c.withLater << " " << c.percent;
        EXPECT_EQ(p.At(progress::kState), progress::STATE_RUNNING);
    }
}

TEST_F(MergerObject, TheRelaysEndTheRunAfterStop) {
    ASSERT_EQ(Init(BACKUP_FULL, 0, 1), RC_OK);
    const uintptr_t context = reinterpret_cast<uintptr_t>(merger.Get());
    ASSERT_EQ(CVoImgMerger::MergeSelImgProcessCallback(context, 30), RC_OK);
    // Stop comes from another thread while the merge runs.
    std::thread host([&] { EXPECT_EQ(merger->Stop(0), RC_OK); });
    // Joining before the next relay makes the outcome certain: the stop request is in place when
    // the relay looks at it.
    host.join();
    EXPECT_EQ(ResultCode(CVoImgMerger::MergeSelImgProcessCallback(context, 60)), RC_STOPPED);
    EXPECT_EQ(ResultCode(CVoImgMerger::MergeSubsequentImgProcessCallback(context, 60)), RC_STOPPED);
    // 24 is the report made before the stop, 30 * 80 / 100, because version 2 is a later image
    // here. The 60 reported afterwards was refused before it reached the record.
    EXPECT_EQ(Read(merger.Get()).At(progress::kPercent2), 24u) << "the stopped report is not shown";
    EXPECT_EQ(ResultCode(CVoImgMerger::MergeSelImgProcessCallback(0, 10)), RC_NO_OBJECT);
    EXPECT_EQ(ResultCode(CVoImgMerger::MergeSubsequentImgProcessCallback(0, 10)), RC_NO_OBJECT);
}

}  // namespace
}  // namespace imgmerge::test
