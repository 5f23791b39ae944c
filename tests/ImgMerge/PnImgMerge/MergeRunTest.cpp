// The merge run's top level on real files: the moves to temporary names with
// their journal, the hand-over to the two mergers and their progress, the
// step messages, the final clean-up, and what a failure or a stop leaves for
// Recovery.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "platform/FaultInjection.h"
#include "MergeTestSupport.h"

namespace imgmerge::test {
namespace {

// The callback context is the merger's own address, so the percentage can be read back right after
// a report. The field is copied out with memcpy because the record is a plain byte array with no
// promised alignment for a 32-bit read.
uint32_t ShownPercent(uintptr_t merger) {
    uint8_t record[progress::kSize];
    reinterpret_cast<CVoImgMerger*>(merger)->GetProgressInfo(record);
    uint32_t percent;
    std::memcpy(&percent, record + progress::kPercent2, 4);
    return percent;
}

// What the doubles of the two mergers do and see in one run.
struct RunScript {
    std::vector<uint64_t> selPercents = {0, 50, 100};
    std::vector<uint64_t> laterPercents = {0, 50, 100};
    Result selMergeResult = RC_OK;
    Result globalResult = RC_OK;
    std::string newFile;          // made (journalled) by the selected-version merge
    std::string turnIntoFolder;   // a temporary file replaced by a folder during the merge
    bool failNextChange = false;  // the first file change after the selected-version merge fails
    uint64_t failChange = 0;      // or this one (1 = the first), once or from then on
    bool failFromThen = false;
    // Seen.
    int selMade = 0, laterMade = 0;
    std::vector<uint32_t> selShown, laterShown;
    std::vector<uint32_t> dependency, earlier, selected, later;
    uint32_t resultType = 99;
    std::u16string password;
    std::vector<std::string> presentDuringMerge;
    const MergeGlobalParams* paramsSeen = nullptr;
    size_t selectedRecordsSeen = 0;
    std::vector<std::string> watch;  // files whose presence is noted when the merge runs
    size_t stopAfterReports = 0;     // the host asks to stop, from its own thread, after this many
    uint32_t stateAtMerge = 0;       // progress state when the selected-version merge begins
};
// Set by the fixture for the length of one test. The factories and the parameter function take no
// test argument, so they reach the script through this pointer.
RunScript* g_run = nullptr;

// Plays a list of percentages into the merger's callback and notes what the merger then shows. A
// refused report ends the list before anything is noted, so shown holds accepted reports and its
// length tells where a stop took effect.
Result Report(MergeProcessFn fn, uintptr_t context, const std::vector<uint64_t>& percents,
              std::vector<uint32_t>* shown) {
    for (const uint64_t p : percents) {
        const Result r = fn(context, p);
        if (Failed(r)) return r;
        shown->push_back(ShownPercent(context));
        if (g_run->stopAfterReports != 0 && shown->size() == g_run->stopAfterReports) {
            // The stop comes from a second thread and is joined before the next report, which
            // makes the refused report predictable. Stop must return without waiting for the merge
            // to end, as the merging thread is blocked in this join.
            std::thread host([context] { EXPECT_EQ(reinterpret_cast<CVoImgMerger*>(context)->Stop(0), RC_OK); });
            host.join();
        }
    }
    return RC_OK;
}

// Stands in for the selected-version merge. Init stores its arguments in g_run, and Merge notes
// the state of the disk before changing it, makes one journalled file, sends its reports and arms
// the requested faults last.
class FakeSelImg : public IMergeSelImgPart {
public:
    explicit FakeSelImg(IJournal& journal) : m_journal(journal) {}
    Result Init(const ImgRecordList& dependency, const ImgRecordList& earlier, const ImgRecordList& selected,
                const char16_t* password, uint32_t resultType) override {
        g_run->dependency = FileNumbers(dependency);
        g_run->earlier = FileNumbers(earlier);
        g_run->selected = FileNumbers(selected);
        g_run->password = password ? password : u"";
        g_run->resultType = resultType;
        return RC_OK;
    }
    Result SetProcessCallback(MergeProcessFn fn, uintptr_t context) override {
        m_fn = fn;
        m_context = context;
        return RC_OK;
    }
    Result Merge() override {
        uint8_t record[progress::kSize];
        reinterpret_cast<CVoImgMerger*>(m_context)->GetProgressInfo(record);
        std::memcpy(&g_run->stateAtMerge, record + progress::kState, 4);
        // The names are looked up before this merge touches the disk, so the list shows what the
        // preparation alone left. It keeps the order of watch, which the expected lists follow.
        for (const std::string& f : g_run->watch) {
            if (Exists(f)) g_run->presentDuringMerge.push_back(f);
        }
        // The file inside makes the folder non-empty, so neither unlink nor rmdir can remove it
        // during the clean-up.
        if (!g_run->turnIntoFolder.empty()) {
            unlink(g_run->turnIntoFolder.c_str());
            mkdir(g_run->turnIntoFolder.c_str(), 0755);
            WriteFile(g_run->turnIntoFolder + "/keep");
        }
        if (!g_run->newFile.empty()) {
            const std::u16string path = U16(g_run->newFile);
            // The journal entry comes before the file. A run that ends between the two leaves an
            // entry without a file, whereas the other order could leave a file that Recovery knows
            // nothing about.
            const Result journalled = m_journal.RecordCreateFileLog(path.c_str());
            if (Failed(journalled)) return journalled;
            // Made as the merge makes its files: new, through the platform layer.
            const plat::FileHandle made =
                plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Creation::CreateNew, false);
            if (made == plat::kInvalidHandle) return MakeResult(__LINE__, MODULE_MERGE, RC_OPEN_FAILED);
            uint32_t written = 0;
            plat::WriteFile(made, "merged", 6, &written);
            plat::CloseHandle(made);
            VoFileRequest request{};
            // The added 1 copies the terminating null as well; the path with its terminator has to
            // fit into request.path.
            std::memcpy(request.path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
            m_created.push_back(request);
        }
        // A marker byte that the test later looks for in the merger's own copy of the backup info.
        m_backupInfo[0] = 0xB1;
        const Result r = Report(m_fn, m_context, g_run->selPercents, &g_run->selShown);
        if (Failed(r)) return r;
        // Armed after the last report, so the count starts with the first change the merger makes
        // once this merge has returned. The fake's own file work above is not counted, and a
        // refused report leaves nothing armed.
        if (g_run->failNextChange) plat::fault::Arm(1, plat::fault::Kind::Fail, EIO);
        if (g_run->failChange)
            plat::fault::Arm(g_run->failChange,
                             g_run->failFromThen ? plat::fault::Kind::FailFromThen : plat::fault::Kind::Fail, EIO);
        return g_run->selMergeResult;
    }
    const std::vector<VoFileRequest>& GetCreatedFileList() const override { return m_created; }
    const uint8_t* GetMergedBackupInfo() const override { return m_backupInfo; }

private:
    IJournal& m_journal;
    MergeProcessFn m_fn = nullptr;
    uintptr_t m_context = 0;
    std::vector<VoFileRequest> m_created;
    uint8_t m_backupInfo[kBackupInfoSize] = {};
};

// Stands in for the controller that rebases later versions. It changes no files, so whatever
// happens to the later files in a test is the work of the merger itself.
class FakeLater : public ILaterPart {
public:
    Result Init(MergeGlobalParams* params, const ImgRecordList& later) override {
        g_run->paramsSeen = params;
        // The count is taken now because the merger empties the parameters when the run ends;
        // afterwards the stored pointer is good for comparing addresses but no longer shows the
        // records.
        g_run->selectedRecordsSeen = params->selectedRecords.size();
        g_run->later = FileNumbers(later);
        return RC_OK;
    }
    Result SetProcessCallback(MergeProcessFn fn, uintptr_t context) override {
        m_fn = fn;
        m_context = context;
        return RC_OK;
    }
    Result Merge() override { return Report(m_fn, m_context, g_run->laterPercents, &g_run->laterShown); }

private:
    MergeProcessFn m_fn = nullptr;
    uintptr_t m_context = 0;
};

// The parameter builder's share that the run relies on: the selected records.
Result FakeInitGlobalParamter(const CMergeRun* run, MergeGlobalParams* params) {
    // A scripted failure returns before params is touched, as if the builder had given up at once.
    if (Failed(g_run->globalResult)) return g_run->globalResult;
    params->journal = &run->Journal();
    params->resultType = run->request.backupKind;
    params->selectedRecords = run->set.selectedImages;
    std::memcpy(params->mergedBackupInfo, run->mergedBackupInfo, kBackupInfoSize);
    return RC_OK;
}

// Starts from the default table and replaces the two mergers and the parameter function. Leaving a
// flag false keeps that factory null, which is how the tests present a missing part to the merger.
ImgMergePartsTable RunParts(bool withSel = true, bool withLater = true) {
    ImgMergePartsTable table = CImgMergeParts::Defaults();
    table.createMergeSelImg = nullptr;
    table.createLaterController = nullptr;
    if (withSel)
        table.createMergeSelImg = [](IJournal& journal, const IHostLink*) -> std::unique_ptr<IMergeSelImgPart> {
            // Counted when the part is made, so a count of 0 proves that the run ended before it
            // reached this merge.
            ++g_run->selMade;
            return std::make_unique<FakeSelImg>(journal);
        };
    table.createLaterController = nullptr;  // a build without the controller
    if (withLater)
        table.createLaterController = []() -> std::unique_ptr<ILaterPart> {
            ++g_run->laterMade;
            return std::make_unique<FakeLater>();
        };
    table.initGlobalParamter = &FakeInitGlobalParamter;
    return table;
}

struct Host {
    std::vector<std::u16string> steps;
};

// Receives the merger's messages as raw bytes, with the Host passed as context. Messages of other
// kinds are ignored, and the step text is read as UTF-16 up to its null.
uint32_t HostFunction(const void* message, uint32_t, void*, uint32_t, uintptr_t context) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    uint32_t kind;
    std::memcpy(&kind, bytes + hostmsg::kKind, 4);
    if (kind == hostmsg::kKindStep)
        reinterpret_cast<Host*>(context)->steps.push_back(
            reinterpret_cast<const char16_t*>(bytes + hostmsg::kStepText));
    return 0;
}

// Compared with the merger's messages character by character, so a change of wording there needs
// the same change here.
const char16_t* kMergeText = u"Merge selected backup images.";
const char16_t* kModifyText = u"Modify related backup images.";
const char16_t* kDeleteText = u"Delete temporary files.";

// Gives each test a scratch folder with an image set, a merger and a fresh script. A test calls
// Prepare first and then adjusts run, because the doubles read the script when Merge reaches them,
// not when they are installed.
class MergeRun : public ::testing::Test {
protected:
    // Only the address of run is taken here. The member is constructed before this body runs, and
    // the doubles use it later still.
    MergeRun() { g_run = &run; }
    ~MergeRun() override {
        // The init info is a singleton that outlives the test, so its callback is cleared rather
        // than left for the next test with a context that has gone.
        CImgMergeInitInfo::Instance()->SetCallback(nullptr, 0, 0, nullptr);
        g_run = nullptr;
    }

    // Lays out the set's files and initialises the merger on it.
    Result Prepare(const std::vector<VersionLayout>& layout, uint32_t kind, uint32_t begin, uint32_t end,
                   ImgMergePartsTable table = RunParts()) {
        // The files have to be on disk and the doubles installed before Init is called at the end.
        // Each file's content carries its number.
        set = std::make_unique<FakeImageSet>(layout, folder.Path16());
        for (const ImageRecord& image : set->images)
            WriteFile(U8(image.path), "file " + std::to_string(image.fileNumber));
        script.set = set.get();
        parts = std::make_unique<ScopedParts>(&script, table);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns a Result.
        EXPECT_EQ(merger->SetCallback(&HostFunction, reinterpret_cast<uintptr_t>(&host), 0, nullptr), RC_OK);
        run.newFile = folder.File("merged_0.kzi");
        return merger->Init(set->FirstPath().c_str(), u"pw", kind, begin, end);
    }

    std::string Image(uint32_t n) const { return folder.File("set_" + std::to_string(n) + ".kzi"); }
    // A moved file keeps its folder and stem and changes its extension, so set_1.kzi becomes
    // set_1.T.
    std::string Temporary(uint32_t n) const { return folder.File("set_" + std::to_string(n) + ".T"); }
    std::string Log() const { return folder.File("VORecovery/TrackLog.itm"); }
    uint32_t ProgressWord(size_t offset) {
        uint8_t record[progress::kSize];
        merger->GetProgressInfo(record);
        uint32_t v;
        std::memcpy(&v, record + offset, 4);
        return v;
    }
    // A missing log gives -1, so a check for more than 0 fails for an absent log as well as for an
    // empty one.
    off_t LogSize() const {
        struct stat st {};
        return stat(Log().c_str(), &st) == 0 ? st.st_size : -1;
    }

    ScratchFolder folder;
    RunScript run;
    Host host;
    FakeScript script;
    std::unique_ptr<FakeImageSet> set;
    std::unique_ptr<ScopedParts> parts;
    // Declared last and so released first, while the parts, the image set and the script it was
    // prepared with still exist.
    ComPtr<CVoImgMerger> merger{new CVoImgMerger()};
};

TEST_F(MergeRun, WithoutLaterVersionsTheSelectedMergeRunsTo100) {
    // The second number of each pair is the version's file count. Version 0 has file 0, version 1
    // has files 1 and 2, and version 2 has file 3, so the range 1 to 2 selects files 1, 2 and 3.
    ASSERT_EQ(Prepare({{F, 1}, {I, 2}, {I, 1}}, BACKUP_INCREMENTAL, 1, 2), RC_OK);
    // Both names of every selected file are watched, so the result shows that the old name is gone
    // as well as that the new one is there. Image(0) lies before the range and keeps its name.
    run.watch = {Image(1), Image(2), Image(3), Temporary(1), Temporary(2), Temporary(3), Image(0)};

    ASSERT_EQ(merger->Merge(), RC_OK);

    EXPECT_EQ(run.presentDuringMerge, (std::vector<std::string>{Temporary(1), Temporary(2), Temporary(3), Image(0)}))
        << "every selected file is under its temporary name before the merge writes";
    EXPECT_EQ(run.selected, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(run.earlier, (std::vector<uint32_t>{0}));
    EXPECT_EQ(run.dependency, (std::vector<uint32_t>{0}));
    EXPECT_EQ(run.password, u"pw");
    EXPECT_EQ(run.resultType, BACKUP_INCREMENTAL);
    EXPECT_EQ(run.stateAtMerge, progress::STATE_RUNNING);
    // With no later versions the selected merge has the whole scale, so 50 stays 50. A report of 0
    // already shows 1.
    EXPECT_EQ(run.selShown, (std::vector<uint32_t>{1, 50, 100}));
    EXPECT_EQ(run.laterMade, 0) << "nothing to rebase";
    EXPECT_EQ(host.steps, (std::vector<std::u16string>{kMergeText, kDeleteText}));
    EXPECT_EQ(merger->CreatedFiles().size(), 1u);
    EXPECT_EQ(merger->MergedBackupInfo()[0], 0xB1);

    for (uint32_t n : {1u, 2u, 3u}) {
        EXPECT_FALSE(Exists(Image(n)));
        EXPECT_FALSE(Exists(Temporary(n))) << "superseded files are deleted";
    }
    EXPECT_TRUE(Exists(Image(0)));
    EXPECT_TRUE(Exists(run.newFile));
    EXPECT_FALSE(Exists(folder.File("VORecovery"))) << "log and recovery folder are gone";
    EXPECT_EQ(ProgressWord(progress::kState), progress::STATE_FINISHED);
    EXPECT_EQ(ProgressWord(progress::kResult), 0u);
    EXPECT_EQ(ProgressWord(progress::kPercent), 100u);
    // The run fills the parameters only for its own length; a leftover record here could leak into
    // a following Init.
    EXPECT_TRUE(merger->GlobalParams().selectedRecords.empty()) << "the parameters are reset";
}

TEST_F(MergeRun, LaterVersionsAreRebasedFrom80To100) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}, {I, 2}}, BACKUP_FULL, 0, 1), RC_OK);
    run.watch = {Temporary(2), Temporary(3), Temporary(4), Image(2), Image(3), Image(4)};

    ASSERT_EQ(merger->Merge(), RC_OK);

    EXPECT_EQ(run.presentDuringMerge, (std::vector<std::string>{Temporary(2), Temporary(3), Temporary(4)}))
        << "later files are moved out of the way too";
    // With later versions the selected merge gets the first 80 points, so 50 shows as 40 and 100
    // as 80. The controller fills the remaining 20: its 50 shows as 80 + 10 = 90.
    EXPECT_EQ(run.selShown, (std::vector<uint32_t>{1, 40, 80}));
    EXPECT_EQ(run.laterShown, (std::vector<uint32_t>{80, 90, 100}));
    EXPECT_EQ(run.laterMade, 1);
    EXPECT_EQ(run.later, (std::vector<uint32_t>{2, 3, 4}));
    // The controller must be given the merger's own parameters and not a copy. The two selected
    // records are files 0 and 1.
    EXPECT_EQ(run.paramsSeen, &merger->GlobalParams());
    EXPECT_EQ(run.selectedRecordsSeen, 2u);
    EXPECT_EQ(host.steps, (std::vector<std::u16string>{kMergeText, kModifyText, kDeleteText}));
    EXPECT_FALSE(Exists(Temporary(0)));
    EXPECT_FALSE(Exists(Temporary(1)));
    EXPECT_TRUE(Exists(Temporary(2))) << "only the selected versions' files are deleted";
    EXPECT_FALSE(Exists(folder.File("VORecovery")));
}

// An early stop is remembered, not refused: the moves still take place and the first progress
// report returns the stop. No percentage is noted, since Report leaves before it records one.
TEST_F(MergeRun, AStopBeforeMergeEndsAtTheFirstReport) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 1), RC_OK);
    ASSERT_EQ(merger->Stop(0), RC_OK);

    const Result r = merger->Merge();

    EXPECT_EQ(ResultCode(r), RC_STOPPED);
    EXPECT_EQ(ProgressWord(progress::kState), progress::STATE_STOPPED);
    EXPECT_EQ(ProgressWord(progress::kResult), r);
    EXPECT_TRUE(run.selShown.empty());
    EXPECT_TRUE(Exists(Temporary(0)) && Exists(Temporary(1)) && Exists(Temporary(2))) << "the run was prepared";
    EXPECT_GT(LogSize(), 0) << "the log stays for Recovery";

    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    for (uint32_t n : {0u, 1u, 2u}) {
        EXPECT_TRUE(Exists(Image(n))) << n;
        EXPECT_FALSE(Exists(Temporary(n))) << n;
    }
    // The new file was made before the first report, so it existed when the run stopped and
    // Recovery had to remove it by its journal entry.
    EXPECT_FALSE(Exists(run.newFile));
    EXPECT_FALSE(Exists(Log()));
}

TEST_F(MergeRun, AStopFromTheHostEndsTheMergeAtTheNextReport) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 1), RC_OK);
    // Scaled by 80 percent, 10 shows as 8 and 20 as 16. The stop follows the second report, so 30
    // is refused and the displayed percentage stays at 16.
    run.selPercents = {10, 20, 30, 40};
    run.stopAfterReports = 2;

    EXPECT_EQ(ResultCode(merger->Merge()), RC_STOPPED);

    EXPECT_EQ(run.selShown, (std::vector<uint32_t>{8, 16})) << "the report after the stop is not shown";
    EXPECT_EQ(run.laterMade, 0);
    EXPECT_EQ(ProgressWord(progress::kState), progress::STATE_STOPPED);
    EXPECT_EQ(ProgressWord(progress::kPercent), 16u);
    EXPECT_GT(LogSize(), 0);
    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    for (uint32_t n : {0u, 1u, 2u}) EXPECT_TRUE(Exists(Image(n))) << n;
}

TEST_F(MergeRun, AFileThatCannotBeMovedStopsThePreparation) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 1), RC_OK);
    // On POSIX a rename asks for write permission on the folder, not on the file, so the expected
    // open failure depends on the move checking the file itself.
    ASSERT_EQ(chmod(Image(2).c_str(), 0444), 0);  // a later file, read-only

    EXPECT_EQ(ResultCode(merger->Merge()), RC_OPEN_FAILED);
    EXPECT_EQ(run.selMade, 0);
    EXPECT_TRUE(Exists(Image(2)));
    EXPECT_FALSE(Exists(Temporary(2)));

    // The move was journalled but never made; Recovery copes with that.
    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    // File 2 never moved, and Recovery must still bring back whatever was moved before it and
    // accept the journal entry that has no temporary file.
    for (uint32_t n : {0u, 1u, 2u}) {
        EXPECT_TRUE(Exists(Image(n))) << n;
        EXPECT_FALSE(Exists(Temporary(n))) << n;
    }
}

TEST_F(MergeRun, AnExistingTemporaryNameStopsThePreparation) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 1), RC_OK);
    // The name is taken by a file that the run does not own. Moving set_1.kzi onto it would
    // destroy that content, so the merge must refuse.
    WriteFile(Temporary(1), "someone else's");

    const Result r = merger->Merge();

    EXPECT_EQ(ResultCode(r), RC_OPEN_FAILED);
    EXPECT_EQ(ProgressWord(progress::kState), progress::STATE_FINISHED);
    EXPECT_EQ(run.selMade, 0);
    // Every name of the pass is looked at before the first move.
    EXPECT_TRUE(Exists(Image(0))) << "nothing is moved";
    EXPECT_FALSE(Exists(Temporary(0)));
    EXPECT_TRUE(Exists(Image(1))) << "not moved";
    EXPECT_TRUE(Exists(Image(2))) << "nothing after it is moved";

    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    EXPECT_TRUE(Exists(Image(0)));
    EXPECT_FALSE(Exists(Temporary(0)));
    // Recovery may undo moves that the journal lists, but must not take a file for its own just
    // because the name fits.
    EXPECT_TRUE(Exists(Temporary(1))) << "a file the run did not move is left alone";
}

// One way for a run to fail after the files have been moved. The two results are full values with
// line and module, while code is the bare result code expected from Merge.
struct PartFailure {
    const char* name;
    bool withSel, withLater;
    Result selMerge, global;
    uint32_t code;
};

// GoogleTest finds this by its name and prints the case's name instead of the bytes of the struct.
void PrintTo(const PartFailure& c, std::ostream* os) { *os << c.name; }

// The made-up line numbers 901 and 902 set these results apart from any with the same code raised
// elsewhere, so an equal value proves that it was passed up unchanged.
const PartFailure kPartFailures[] = {
    {"SelectedMergerMissing", false, true, RC_OK, RC_OK, RC_NOT_READY},
    {"SelectedMergeFails", true, true, MakeResult(901, MODULE_MERGE, RC_DISK_FULL), RC_OK, RC_DISK_FULL},
    {"ParametersFail", true, true, RC_OK, MakeResult(902, MODULE_MERGE, RC_BAD_DATA), RC_BAD_DATA},
};

class MergeRunFailure : public MergeRun, public ::testing::WithParamInterface<PartFailure> {};

// Covers failures found after the preparation: file 0 is already under its temporary name and the
// log is not empty. The run must then end as finished with the error in its result, delete
// nothing, and leave enough for Recovery to restore the names.
TEST_P(MergeRunFailure, KeepsEverythingForRecovery) {
    const PartFailure& c = GetParam();
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 1, RunParts(c.withSel, c.withLater)), RC_OK);
    run.selMergeResult = c.selMerge;
    run.globalResult = c.global;

    const Result r = merger->Merge();

    EXPECT_EQ(ResultCode(r), c.code) << std::hex << r;
    if (Failed(c.selMerge)) {
        EXPECT_EQ(r, c.selMerge) << "passed up unchanged";
    }
    if (Failed(c.global)) {
        EXPECT_EQ(r, c.global);
    }
    EXPECT_EQ(ProgressWord(progress::kState), progress::STATE_FINISHED);
    EXPECT_EQ(ProgressWord(progress::kResult), r);
    EXPECT_GT(LogSize(), 0);
    EXPECT_TRUE(merger->GlobalParams().selectedRecords.empty()) << "the parameters are reset";
    EXPECT_FALSE(Exists(Image(0)));
    EXPECT_TRUE(Exists(Temporary(0)));

    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    for (uint32_t n : {0u, 1u, 2u}) EXPECT_TRUE(Exists(Image(n))) << n;
    EXPECT_FALSE(Exists(run.newFile));
    EXPECT_FALSE(Exists(folder.File("VORecovery")));
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MergeRunFailure, ::testing::ValuesIn(kPartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MergeRun, AFailedCleanUpStepDoesNotFailTheMerge) {
    // The range covers all three versions, so no controller runs and the three temporary files are
    // the ones to delete.
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 2), RC_OK);
    run.turnIntoFolder = Temporary(0);  // cannot be deleted as a file

    ASSERT_EQ(merger->Merge(), RC_OK);

    // A superseded file that cannot be deleted is a leftover and not a lost merge, so the result
    // stays RC_OK and the remaining files are still deleted.
    EXPECT_TRUE(Exists(Temporary(0)));
    EXPECT_FALSE(Exists(Temporary(1))) << "the next file is still tried";
    EXPECT_FALSE(Exists(Temporary(2)));
    EXPECT_EQ(ProgressWord(progress::kState), progress::STATE_FINISHED);
}

TEST_F(MergeRun, AMergeWhoseLogCannotBeVoidedFailsAndRollsBack) {
    // Deleting the track log commits the merge. When its index cannot be
    // emptied durably the merge did not commit: it fails, and Recovery rolls
    // it back from the log, which is kept with every superseded file.
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 2), RC_OK);
    // With no later versions in the range, nothing comes between the selected merge and the
    // clean-up, so the first change after it is the cut of the log index.
    run.failNextChange = true;

    const Result r = merger->Merge();
    // Disarmed before Recovery, which makes file changes of its own that must not meet an armed
    // fault.
    plat::fault::Disarm();

    EXPECT_EQ(ResultCode(r), RC_SYSTEM_CALL_FAILED) << std::hex << r;
    EXPECT_EQ(ProgressWord(progress::kResult), r);
    // Superseded files may go only after the log is void. Deleted earlier, they would be missing
    // when Recovery tries to move them back.
    for (uint32_t n : {0u, 1u, 2u}) EXPECT_TRUE(Exists(Temporary(n))) << n;
    EXPECT_GT(LogSize(), 0) << "kept for Recovery";

    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    for (uint32_t n : {0u, 1u, 2u}) {
        EXPECT_TRUE(Exists(Image(n))) << n;
        EXPECT_FALSE(Exists(Temporary(n))) << n;
    }
    EXPECT_FALSE(Exists(run.newFile));
    EXPECT_FALSE(Exists(folder.File("VORecovery")));
}

TEST_F(MergeRun, AFailedFlushOfTheEmptiedLogIndexIsMadeGoodByDeletingIt) {
    // The index is cut (the first change after the merge), then its flush
    // fails: the end of the log is made durable by deleting the index, and
    // the merge that has finished is reported as finished.
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 2), RC_OK);
    run.newFile = folder.File("merged_0.kzi");
    // Change 1 is the cut of the index and succeeds; change 2 is its flush and fails once, so the
    // deletion that follows can go through.
    run.failChange = 2;

    const Result r = merger->Merge();
    plat::fault::Disarm();

    EXPECT_EQ(r, RC_OK) << std::hex << r;
    EXPECT_EQ(ProgressWord(progress::kState), progress::STATE_FINISHED);
    EXPECT_FALSE(Exists(folder.File("VORecovery"))) << "the log and its folder are gone";
    for (uint32_t n : {0u, 1u, 2u}) EXPECT_FALSE(Exists(Temporary(n))) << n;
    EXPECT_TRUE(Exists(run.newFile));
    // Recovery after a committed merge must find no log and so keep the merged file, which a
    // rollback would have deleted.
    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    EXPECT_TRUE(Exists(run.newFile)) << "nothing is left to roll back";
}

TEST_F(MergeRun, AnEmptiedLogIndexThatCannotBeMadeDurableFailsTheMergeAndKeepsEverything) {
    // The flush fails and so does every change after it: the emptied index is
    // not known to be durable, so the merge is not reported as done, and no
    // superseded file is deleted (the old log may still come back).
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 2), RC_OK);
    run.failChange = 2;
    // The flush fails as change 2, and the deletion that made up for it in the test above now
    // fails too, so the merger has no way left to make the end of the log durable.
    run.failFromThen = true;

    const Result r = merger->Merge();
    plat::fault::Disarm();

    EXPECT_TRUE(Failed(r));
    EXPECT_EQ(ResultCode(r), RC_WRITE_FAILED) << std::hex << r;
    EXPECT_EQ(ProgressWord(progress::kResult), r);
    for (uint32_t n : {0u, 1u, 2u}) EXPECT_TRUE(Exists(Temporary(n))) << n;
}

// Without a controller the later versions could not be rebased onto the merged result. The merger
// has to see this before the first move, so the original names are still in place and no Recovery
// is needed.
TEST_F(MergeRun, ARangeWithLaterVersionsIsRefusedBeforeAnythingChangesWithoutAController) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 1, RunParts(true, false)), RC_OK);

    const Result r = merger->Merge();

    EXPECT_EQ(ResultCode(r), RC_UNSUPPORTED) << std::hex << r;
    EXPECT_EQ(run.selMade, 0);
    EXPECT_EQ(ProgressWord(progress::kResult), r);
    EXPECT_FALSE(Exists(folder.File("VORecovery"))) << "refused before the recovery folder is made";
    for (uint32_t n : {0u, 1u, 2u}) {
        EXPECT_TRUE(Exists(Image(n))) << n;
        EXPECT_FALSE(Exists(Temporary(n))) << n;
    }
}

TEST_F(MergeRun, ASelectedVersionWithoutAllItsFilesIsRefusedBeforeAnythingChanges) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 2}}, BACKUP_FULL, 0, 1), RC_OK);
    // Removed after Init has succeeded, so Merge must look for the files again and cannot rely on
    // what Init found.
    ASSERT_EQ(unlink(Image(2).c_str()), 0);

    EXPECT_EQ(ResultCode(merger->Merge()), RC_FILE_NOT_FOUND);
    EXPECT_EQ(run.selMade, 0);
    EXPECT_FALSE(Exists(folder.File("VORecovery")));
    EXPECT_TRUE(Exists(Image(0)) && Exists(Image(1)));
}

// A finished merge uses up its Init: the second call is turned away before a merger is made, which
// the count of 1 shows.
TEST_F(MergeRun, OneMergePerInit) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}}, BACKUP_FULL, 0, 1), RC_OK);
    ASSERT_EQ(merger->Merge(), RC_OK);
    EXPECT_EQ(ResultCode(merger->Merge()), RC_NOT_READY);
    EXPECT_EQ(run.selMade, 1);
}

TEST_F(MergeRun, AQuietHostGetsNoStepMessages) {
    ASSERT_EQ(Prepare({{F, 1}, {I, 1}, {I, 1}}, BACKUP_FULL, 0, 1), RC_OK);
    // Replaces the callback settings from Prepare after Init. The third argument is now 1 instead
    // of 0, which silences the step messages although the function is still registered.
    ASSERT_EQ(merger->SetCallback(&HostFunction, reinterpret_cast<uintptr_t>(&host), 1, nullptr), RC_OK);
    ASSERT_EQ(merger->Merge(), RC_OK);
    EXPECT_TRUE(host.steps.empty());
}

TEST_F(MergeRun, RecoveryOfAFolderWithoutALogChangesNothing) {
    WriteFile(folder.File("set_0.kzi"));
    WriteFile(folder.File("set_1.T"));
    ASSERT_EQ(merger->Recovery(folder.Path16().c_str()), RC_OK);
    EXPECT_TRUE(Exists(folder.File("set_0.kzi")));
    EXPECT_TRUE(Exists(folder.File("set_1.T")));
    EXPECT_FALSE(Exists(folder.File("VORecovery")));
}

}  // namespace
}  // namespace imgmerge::test
