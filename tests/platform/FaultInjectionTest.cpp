/*
 * Checks that an armed fault hits the intended mutating platform call, with the right error, the
 * right effect on disk and the right journal. The in-process tests share one scripted run of nine
 * calls: a test arms a fault by call number, runs the steps, then asks the folder through each
 * step's probe whether the call took effect. Crashes end the process, so they run in forked
 * children, and settings from the environment are tried in a freshly executed copy of the test
 * binary. Arming, counting and recording are process-wide state, so the fixture clears the armed
 * fault and the recording after each of its tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::plat {
namespace {

using fault::Kind;
using fault::Op;
using journal::RecordOp;
using test::PathExists;
using test::ReadWholeFile;
using test::TempFolder;

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

// One mutating call of each kind, in an order where each needs the one
// before: the run a test arms, counts or records.
class MutatingRun {
public:
    struct Step {
        const char* name;
        // What fault::LastOp() must report once this step's call has been reached.
        Op op;
        std::function<bool()> call;
        // True while the folder shows nothing of the call; empty where nothing shows (a flush).
        std::function<bool()> hadNoEffect;
    };

    // Several lambdas capture this to share h_, so the object has to stay where it was built: a
    // copy's steps would still work on the first object's handle. Paths are captured by value, so
    // the probes need nothing but the folder.
    explicit MutatingRun(const std::string& dir) : dir_(dir) {
        const std::string f = dir + "/f", g = dir + "/g", d = dir + "/d";
        // A step that failed by injection can be called again without redoing the earlier ones.
        // The size step, for example, seeks to 4 anew each time before it cuts the ten bytes down
        // to "0123".
        steps_ = {
            {"create", Op::Create,
             [this, f] {
                 // The handle stays open for the write, flush, size and time steps; the move step
                 // closes it.
                 h_ = CreateFile(U(f).c_str(), Access::ReadWrite, Creation::CreateNew, false);
                 return h_ != kInvalidHandle;
             },
             [f] { return !PathExists(f); }},
            {"write", Op::Write, [this] { return Write("0123456789"); }, [f] { return ReadWholeFile(f).empty(); }},
            {"flush", Op::Flush, [this] { return FlushFileBuffers(h_); }, nullptr},
            {"set size", Op::SetSize, [this] { return SetFilePointerEx(h_, 4, 0, nullptr) && SetEndOfFile(h_); },
             [f] { return ReadWholeFile(f) == "0123456789"; }},
            {"set time", Op::SetTime, [this] { return SetFileTime(h_, kTime); },
             [f] {
                 // A failed stat gives false, so a missing file is not mistaken for one whose time
                 // was left alone.
                 struct stat st {};
                 return stat(f.c_str(), &st) == 0 && FileTimeFromTimespec(st.st_mtim) != kTime;
             }},
            {"move", Op::Move,
             [this, f, g] {
                 // Closing is not a counted call, so the step still makes just one. When the move
                 // is tried again after an injected failure, h_ is already invalid and the step
                 // goes straight to MoveFile instead of failing on a second close.
                 if (h_ != kInvalidHandle && !CloseHandle(h_)) return false;
                 h_ = kInvalidHandle;
                 return MoveFile(U(f).c_str(), U(g).c_str());
             },
             [f, g] { return PathExists(f) && !PathExists(g); }},
            {"delete", Op::Delete, [g] { return DeleteFile(U(g).c_str()); }, [g] { return PathExists(g); }},
            {"create folder", Op::CreateDir, [d] { return CreateDirectory(U(d).c_str()); },
             [d] { return !PathExists(d); }},
            {"remove folder", Op::RemoveDir, [d] { return RemoveDirectory(U(d).c_str()); },
             [d] { return PathExists(d); }},
        };
    }
    ~MutatingRun() {
        // Needed when a run ends before the move step, as with a fault at call 3. A run that was
        // only built, or has moved its file, holds no handle here.
        if (h_ != kInvalidHandle) (void)CloseHandle(h_);
    }

    const std::vector<Step>& Steps() const { return steps_; }
    // Runs every step; the index of the first that fails, or the count.
    size_t RunAll() {
        // Indexes start at 0 and fault numbers at 1, and each step makes one counted call, so a
        // fault at call k makes this return k - 1.
        for (size_t i = 0; i < steps_.size(); ++i)
            if (!steps_[i].call()) return i;
        return steps_.size();
    }

    // The last seven digits are a fraction of a second in 100 ns units, so a layer that kept only
    // whole seconds would be noticed.
    static constexpr uint64_t kTime = 132593079671234567ull;

private:
    bool Write(const std::string& s) {
        uint32_t n = 0;
        // A partial write counts as a failed step even if the call itself reports success.
        return WriteFile(h_, s.data(), static_cast<uint32_t>(s.size()), &n) && n == s.size();
    }
    std::string dir_;
    FileHandle h_ = kInvalidHandle;
    std::vector<Step> steps_;
};

class FaultInjectionTest : public ::testing::Test {
protected:
    // Runs also when an ASSERT has left the test body early; otherwise a fault still armed would
    // strike the calls of the next test.
    void TearDown() override {
        fault::Disarm();
        fault::StopRecording();
    }
    TempFolder dir_;
};

TEST_F(FaultInjectionTest, CountsTheMutatingCallsOfARunAndNothingElse) {
    {
        fault::ResetCount();
        MutatingRun run(dir_.Path());
        ASSERT_EQ(run.RunAll(), run.Steps().size());
        // Nine steps, nine calls: the seek inside the size step and the close inside the move step
        // add nothing.
        EXPECT_EQ(fault::CallCount(), run.Steps().size());
        EXPECT_EQ(fault::LastOp(), Op::RemoveDir);
    }
    // Reads, opens of existing files, refused creates, folder syncs and attributes are no points.
    ASSERT_TRUE(test::WriteWholeFile(dir_ / "x", "abc"));
    // Back to zero, since the run above left the count at nine.
    fault::ResetCount();
    FileHandle h = CreateFile(U(dir_ / "x").c_str(), Access::ReadWrite, Creation::OpenAlways, false);
    ASSERT_NE(h, kInvalidHandle);
    char buf[4];
    uint32_t n = 0;
    uint64_t v = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n));
    EXPECT_TRUE(GetFileSizeEx(h, &v));
    EXPECT_TRUE(GetFileTime(h, &v));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(CreateFile(U(dir_ / "x").c_str(), Access::ReadWrite, Creation::CreateNew, false), kInvalidHandle);
    EXPECT_TRUE(SyncFolder(U(dir_.Path()).c_str()));
    EXPECT_TRUE(SetFileAttributes(U(dir_ / "x").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(FindFirstFile(U(dir_ / "*").c_str()));
    EXPECT_EQ(fault::CallCount(), 0u);
}

// Every kind of mutating call, failed at its turn with each error: it does
// nothing and leaves the mapped Windows error.
TEST_F(FaultInjectionTest, NthCallFailsWithTheChosenErrorAndDoesNothing) {
    // A full disk and an exhausted quota are different errno values but must come out as the same
    // Windows error.
    const struct {
        int err;
        uint32_t error;
    } errors[] = {{EIO, ERROR_IO_DEVICE}, {ENOSPC, ERROR_DISK_FULL}, {EDQUOT, ERROR_DISK_FULL}};
    // Building a run calls nothing, so this temporary object only supplies the number of steps and
    // leaves dir_ empty.
    const size_t stepCount = MutatingRun(dir_.Path()).Steps().size();
    for (const auto& e : errors) {
        for (size_t k = 1; k <= stepCount; ++k) {
            // Each round needs an empty folder: a file f left by an earlier round would make the
            // create step fail by itself.
            TempFolder dir;
            MutatingRun run(dir.Path());
            const auto& step = run.Steps()[k - 1];
            SCOPED_TRACE(std::string(step.name) + " errno " + std::to_string(e.err));
            // Counting starts at the arming, so calls made in earlier rounds do not matter. With k
            // = 3 the create and the write go through, the flush fails and RunAll returns 2.
            fault::Arm(k, Kind::Fail, e.err);
            EXPECT_EQ(run.RunAll(), k - 1);
            // Read before any further platform call can replace the error.
            EXPECT_EQ(GetLastError(), e.error);
            EXPECT_EQ(fault::LastOp(), step.op);
            if (step.hadNoEffect) {
                EXPECT_TRUE(step.hadNoEffect());
            }
            // Once only: the same call now goes through.
            EXPECT_TRUE(step.call());
            if (step.hadNoEffect) {
                // The probe has to change its answer now, which also proves that it can see this
                // step's effect at all.
                EXPECT_FALSE(step.hadNoEffect());
            }
        }
    }
}

TEST_F(FaultInjectionTest, FailFromThenFailsEveryLaterCallUntilDisarmed) {
    MutatingRun run(dir_.Path());
    const auto& steps = run.Steps();
    // Calls 1 and 2 are the create and the write, so the flush is the first to fail.
    fault::Arm(3, Kind::FailFromThen, ENOSPC);
    EXPECT_TRUE(steps[0].call());
    EXPECT_TRUE(steps[1].call());
    // Repeating two different kinds of call shows that the fault is neither used up by a failure
    // nor tied to the operation it first hit.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(steps[2].call());
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_FALSE(steps[3].call());
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    }
    // The seek in the size step did go through each time, but the file must still hold all ten
    // bytes.
    EXPECT_TRUE(steps[3].hadNoEffect());
    fault::Disarm();
    EXPECT_TRUE(steps[2].call());
    EXPECT_TRUE(steps[3].call());
}

// An unwritable folder: from the armed call on, the calls that make, move or
// remove a name fail and do nothing; the others go through.
TEST_F(FaultInjectionTest, FailNamesFromThenFailsOnlyTheCallsThatChangeNames) {
    for (const int err : {EACCES, EROFS}) {
        TempFolder dir;
        MutatingRun run(dir.Path());
        const auto& steps = run.Steps();
        // Call 2 is the write, which changes no name and so succeeds, yet it still marks the point
        // from which the name-changing calls fail.
        fault::Arm(2, Kind::FailNamesFromThen, err);
        ASSERT_TRUE(steps[0].call());  // the create before the armed call
        // The copied steps still point at run, so they share its open handle with the create made
        // above.
        for (const auto& step : std::vector<MutatingRun::Step>(steps.begin() + 1, steps.end())) {
            SCOPED_TRACE(step.name);
            const bool changesNames =
                step.op == Op::Move || step.op == Op::Delete || step.op == Op::CreateDir || step.op == Op::RemoveDir;
            EXPECT_EQ(step.call(), !changesNames);
            if (changesNames) {
                // For the delete this shows that the injected error comes first: the move failed,
                // so g does not exist, and a real attempt would have reported a missing file
                // instead.
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                // (the delete and the folder's removal find nothing to act on anyway)
                if (step.op == Op::Move || step.op == Op::CreateDir) {
                    EXPECT_TRUE(step.hadNoEffect());
                }
            }
        }
        // Creating a file changes names too. The loop could not show it, because the create step
        // had to succeed before the fault took hold.
        EXPECT_EQ(CreateFile(U(dir / "h").c_str(), Access::ReadWrite, Creation::CreateNew, false), kInvalidHandle);
        EXPECT_FALSE(PathExists(dir / "h"));
        fault::Disarm();
        // Step 5 closed the handle on its failed attempt and f is still in place, so only the
        // rename is left to do.
        EXPECT_TRUE(steps[5].call());  // the move goes through again
    }
}

TEST_F(FaultInjectionTest, ShortWriteWritesAboutHalfThenReportsAFullDisk) {
    FileHandle h = CreateFile(U(dir_ / "f").c_str(), Access::ReadWrite, Creation::CreateNew, false);
    ASSERT_NE(h, kInvalidHandle);
    // Half of 4196 is 2098, which is no multiple of 512, so the rounding down to 2048 becomes
    // visible.
    const std::string data(4096 + 100, 'w');
    fault::Arm(1, Kind::ShortWrite);
    uint32_t written = 0;
    EXPECT_FALSE(WriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &written));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // The count is filled in although the call failed; a caller needs it to know where to go on.
    EXPECT_EQ(written, 2048u);  // half, cut to a sector
    EXPECT_EQ(ReadWholeFile(dir_ / "f"), std::string(2048, 'w'));
    // The rest can follow once there is room again.
    EXPECT_TRUE(WriteFile(h, data.data() + written, static_cast<uint32_t>(data.size()) - written, &written));
    EXPECT_EQ(ReadWholeFile(dir_ / "f"), data);

    // Any other call simply meets the full disk.
    fault::Arm(1, Kind::ShortWrite);
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_TRUE(CloseHandle(h));
}

// Runs `body` in a forked child and returns its exit status.
int InChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // Leaves without running destructors or exit handlers; otherwise the child would go on
        // into the parent's cleanup and remove the folder the parent is about to inspect.
        _exit(0);
    }
    int status = 0;
    // The result is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. A
    // failed fork or wait gives -1, which on Linux does not read as a normal exit, so callers'
    // checks fail.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

TEST_F(FaultInjectionTest, CrashEndsTheProcessRightBeforeTheCall) {
    const size_t stepCount = MutatingRun(dir_.Path()).Steps().size();
    for (size_t k = 1; k <= stepCount; ++k) {
        TempFolder dir;
        MutatingRun run(dir.Path());
        SCOPED_TRACE(run.Steps()[k - 1].name);
        // Only the child executes the steps. The parent's copy of run never opens anything, but
        // its probes hold the same paths and can look at what the child left behind.
        const int status = InChild([&] {
            fault::Arm(k, Kind::Crash);
            run.RunAll();
        });
        ASSERT_TRUE(WIFEXITED(status));
        // If the fault never fired, the child would end with 0 from InChild and be caught here.
        EXPECT_EQ(WEXITSTATUS(status), fault::kCrashExitCode);
        const auto& crashed = run.Steps()[k - 1];
        if (crashed.hadNoEffect) {
            EXPECT_TRUE(crashed.hadNoEffect());
        }
        // The last step before it that shows anything was done.
        for (size_t i = k - 1; i-- > 0;) {
            // Steps without a probe are passed over: for a crash at call 4 the flush says nothing,
            // so the write is checked. Going further back would mislead, since later steps undo
            // earlier ones; after the move, f is gone as if never created. For k = 1 the loop has
            // nothing to look at.
            if (run.Steps()[i].hadNoEffect) {
                EXPECT_FALSE(run.Steps()[i].hadNoEffect()) << run.Steps()[i].name;
                break;
            }
        }
    }
}

// ---- the environment -------------------------------------------------------------

// Run only as a separate process by the tests below (hence disabled).
TEST(FaultEnvironmentChild, DISABLED_CreatesThreeFiles) {
    const char* folder = std::getenv("IMGMERGE_TEST_CHILD_FOLDER");
    ASSERT_NE(folder, nullptr);
    // Carries on after a failed create, so the files left behind tell a single fault from a
    // lasting one: "eio@2" leaves 1 and 3, "short@2+" leaves only 1.
    for (const char* name : {"/1", "/2", "/3"}) {
        const FileHandle h =
            CreateFile(U(std::string(folder) + name).c_str(), Access::ReadWrite, Creation::CreateNew, false);
        if (h != kInvalidHandle) CloseHandle(h);
    }
}

// Executes the test binary again rather than just forking, so that the child starts with fresh
// fault state and the given settings in its environment. Returns the raw wait status, or -1 if the
// child could not be started or awaited. An empty journal argument leaves that variable as
// inherited.
int RunChildWithFault(const std::string& folder, const std::string& setting, const std::string& journal = {}) {
    char exe[4096];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    const pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the parent's own environment stays unchanged.
        setenv("IMGMERGE_TEST_CHILD_FOLDER", folder.c_str(), 1);
        setenv("IMGMERGE_FAULT", setting.c_str(), 1);
        if (!journal.empty()) setenv("IMGMERGE_FAULT_JOURNAL", journal.c_str(), 1);
        // The child's own leak report would only add noise to a deliberate _exit.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The child test is disabled in normal runs, so it needs both the filter and the flag that
        // admits disabled tests.
        execl(exe, exe, "--gtest_filter=FaultEnvironmentChild.*", "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        // Reached only if the exec failed; the status then differs from the 0 of a child that ran
        // its test.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

TEST(FaultEnvironment, ConfiguresAChildProcess) {
    // The number in a setting is the turn of the call, a plus makes the fault last from there on,
    // and "+names" limits it to calls that change names. made tells which of the files 1, 2 and 3
    // must exist afterwards.
    struct Case {
        const char* setting;
        int exitCode;
        bool made[3];
    } cases[] = {
        {"crash@2", fault::kCrashExitCode, {true, false, false}},
        {"eio@2", 0, {true, false, true}},
        {"enospc@1+", 0, {false, false, false}},
        {"edquot@3", 0, {true, true, false}},
        {"short@2", 0, {true, false, true}},    // a create meets the full disk once
        {"short@2+", 0, {true, false, false}},  // and from then on
        {"eacces@2+names", 0, {true, false, false}},
        {"erofs@3+names", 0, {true, true, false}},
        {"", 0, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TempFolder dir;
        const int status = RunChildWithFault(dir.Path(), c.setting);
        ASSERT_TRUE(WIFEXITED(status));
        // Failed creates still end in exit code 0, because the child test does not check them;
        // only the crash changes the code.
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(PathExists(dir / std::to_string(i + 1)), c.made[i]) << i + 1;
    }
}

TEST(FaultEnvironment, ABadSpecStopsTheProcessLoudly) {
    TempFolder dir;
    // In order: no number, number zero, not a number, a second plus, an unknown fault, "+names" on
    // an error that does not take it, and the two access errors without "+names". One folder
    // serves them all, as no child may get as far as creating a file.
    for (const char* setting :
         {"crash", "crash@0", "crash@x", "eio@2++", "melt@2", "eio@2+names", "eacces@2", "erofs@2+"}) {
        const int status = RunChildWithFault(dir.Path(), setting);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << setting;
        EXPECT_FALSE(PathExists(dir / "1")) << setting;
    }
}

TEST(FaultEnvironment, JournalFromTheEnvironmentSurvivesTheCrash) {
    TempFolder dir, outside;
    const int status = RunChildWithFault(dir.Path(), "crash@3", outside / "journal");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), fault::kCrashExitCode);
    std::vector<journal::Record> records;
    // The child dies without ever stopping its recording, so each record must have reached the
    // file by the time of the crash.
    ASSERT_TRUE(journal::ReadJournal(outside / "journal", &records));
    std::vector<RecordOp> ops;
    for (const auto& r : records) ops.push_back(r.op);
    // Calls 1 and 2 each leave a create and the sync of its folder; the third create was cut off
    // before it happened and must not appear.
    EXPECT_EQ(ops,
              (std::vector<RecordOp>{RecordOp::Create, RecordOp::FolderSync, RecordOp::Create, RecordOp::FolderSync}));
}

// ---- recording --------------------------------------------------------------------

TEST_F(FaultInjectionTest, RecordingJournalsEveryOperationAndSyncInOrder) {
    TempFolder outside;
    ASSERT_TRUE(fault::StartRecording(outside / "journal"));
    fault::ResetCount();
    MutatingRun run(dir_.Path());
    ASSERT_EQ(run.RunAll(), run.Steps().size());
    EXPECT_EQ(fault::CallCount(), run.Steps().size());  // the journal's own writes are no calls
    fault::StopRecording();

    std::vector<journal::Record> records;
    ASSERT_TRUE(journal::ReadJournal(outside / "journal", &records));
    const std::string root = dir_.Path();
    // The nine calls give fifteen records. Each change of a name is followed by a sync of the
    // folder that holds it, and a second file sync stands between the time change and the move
    // although no step asks for one.
    struct Expected {
        RecordOp op;
        std::string path, path2;
    } expected[] = {
        {RecordOp::Create, root + "/f", ""},   {RecordOp::FolderSync, root, ""},
        {RecordOp::Write, root + "/f", ""},    {RecordOp::FileSync, root + "/f", ""},
        {RecordOp::SetSize, root + "/f", ""},  {RecordOp::SetTime, root + "/f", ""},
        {RecordOp::FileSync, root + "/f", ""}, {RecordOp::Move, root + "/f", root + "/g"},
        {RecordOp::FolderSync, root, ""},      {RecordOp::Delete, root + "/g", ""},
        {RecordOp::FolderSync, root, ""},      {RecordOp::CreateDir, root + "/d", ""},
        {RecordOp::FolderSync, root, ""},      {RecordOp::RemoveDir, root + "/d", ""},
        {RecordOp::FolderSync, root, ""},
    };
    // The checks below pick records by fixed position, so a wrong count has to end the test here.
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].op, expected[i].op);
        EXPECT_EQ(records[i].path, expected[i].path);
        EXPECT_EQ(records[i].path2, expected[i].path2);
    }
    const journal::Record& write = records[2];
    EXPECT_EQ(write.offset, 0u);
    EXPECT_EQ(std::string(write.data.begin(), write.data.end()), "0123456789");
    EXPECT_EQ(write.size, 10u);
    EXPECT_EQ(records[4].size, 4u);
    // Seconds and nanoseconds from the journal must convert back to the very same 100 ns value.
    EXPECT_EQ(FileTimeFromTimespec({records[5].mtimeSec, records[5].mtimeNsec}), MutatingRun::kTime);
    EXPECT_EQ(records[0].ino, write.ino);
    EXPECT_EQ(records[7].ino, write.ino);  // the move carries the file's identity
}

TEST_F(FaultInjectionTest, AFailedCallIsNotJournalled) {
    TempFolder outside;
    ASSERT_TRUE(fault::StartRecording(outside / "journal"));
    MutatingRun run(dir_.Path());
    // The second call is the write, so only the create succeeds.
    fault::Arm(2, Kind::Fail, EIO);
    EXPECT_EQ(run.RunAll(), 1u);
    // Comes before run's destructor closes the file that is still open, so whatever closing does
    // stays out of the journal.
    fault::StopRecording();
    std::vector<journal::Record> records;
    ASSERT_TRUE(journal::ReadJournal(outside / "journal", &records));
    ASSERT_EQ(records.size(), 2u);  // the create and its folder sync
    EXPECT_EQ(records[0].op, RecordOp::Create);
    EXPECT_EQ(records[1].op, RecordOp::FolderSync);
}

}  // namespace
}  // namespace imgmerge::plat
