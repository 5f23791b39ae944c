/*
 * Checks a model that predicts what a folder holds after a process death or a power loss, with or
 * without torn writes. A test takes a snapshot of the folder, records real file operations into a
 * journal, replays the journal into the model and compares the predicted states with the real
 * folder or with expected bytes. After a process death the model must equal the folder as it
 * stands; after a power loss it keeps what was synced. The snapshot has to precede the recorded
 * operations, because the replay starts from it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/DurabilityModel.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

using namespace imgmerge::plat;

// The platform calls take UTF-16 names, while paths are built here as UTF-8.
std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

std::string Text(const FileState& f) { return std::string(f.bytes.begin(), f.bytes.end()); }

// The folder under test, its snapshot, and a run recorded into a journal
// kept in another folder.
class DurabilityModelTest : public ::testing::Test {
protected:
    // Recording and arming belong to the process, not to the fixture. An ASSERT can leave a test
    // early, and without this the next test would run with them still switched on.
    void TearDown() override {
        fault::StopRecording();
        fault::Disarm();
    }

    std::string P(const std::string& name) const { return dir_ / name; }

    // The snapshot comes first, so that operations recorded from here on are replayed onto the
    // state they really started from.
    void Start() {
        std::string error;
        ASSERT_TRUE(model_.Snapshot(dir_.Path(), &error)) << error;
        ASSERT_TRUE(fault::StartRecording(journal_));
    }
    // For runs that the model must understand completely. Recording stops before the replay reads
    // the journal. The first problem is added to the message only on failure, so front() is not
    // reached on an empty list.
    void Finish() {
        fault::StopRecording();
        std::string error;
        model_.Replay(journal_, &error);
        EXPECT_TRUE(model_.Problems().empty()) << model_.Problems().front();
    }
    FolderState Actual() const {
        FolderState s;
        std::string error;
        EXPECT_TRUE(ReadFolderState(dir_.Path(), &s, &error)) << error;
        return s;
    }

    FileHandle Open(const std::string& name, Creation creation = Creation::OpenExisting) const {
        const FileHandle h = CreateFile(U(P(name)).c_str(), Access::ReadWrite, creation, false);
        EXPECT_NE(h, kInvalidHandle) << name;
        return h;
    }
    // Moves the file pointer first, so a write does not depend on where the previous one ended. It
    // does not sync.
    static void WriteAt(FileHandle h, uint64_t offset, const std::string& bytes) {
        uint32_t n = 0;
        ASSERT_TRUE(SetFilePointerEx(h, static_cast<int64_t>(offset), 0, nullptr));
        ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &n));
    }

    TempFolder dir_, outside_;
    // The journal lies outside the folder under test; inside it, it would turn up in Actual() as
    // an extra file. The path is built from outside_, so this member must stay declared after it.
    std::string journal_ = outside_ / "journal";
    DurabilityModel model_;
};

TEST_F(DurabilityModelTest, UnsyncedWriteIsLostOnPowerLossAndKeptOnProcessDeath) {
    ASSERT_TRUE(WriteWholeFile(P("a"), "old data"));
    const FolderState before = Actual();
    Start();
    FileHandle h = Open("a");
    WriteAt(h, 0, "NEW");
    // Closing is not a sync: the bytes count as lost on a power loss although the handle was
    // closed properly.
    CloseHandle(h);
    Finish();

    const FolderState death = model_.AfterProcessDeath();
    // An empty Diff also means equal times and read-only flags, not just equal bytes.
    EXPECT_EQ(Diff(Actual(), death), "");
    EXPECT_EQ(Text(death.files.at("a")), "NEW data");
    EXPECT_EQ(Diff(before, model_.AfterPowerLoss()), "");  // bytes and time as before the run
}

TEST_F(DurabilityModelTest, SyncedDataAndTimeSurviveAPowerLoss) {
    ASSERT_TRUE(WriteWholeFile(P("a"), "old data"));
    Start();
    FileHandle h = Open("a");
    WriteAt(h, 4, "DATA");
    ASSERT_TRUE(FlushFileBuffers(h));
    // Lost as far as this handle goes, but SetFileTime below syncs the whole file, whichever
    // handle wrote to it. That is why "lost" is part of the expected power loss state and "gone",
    // written after it, is not.
    WriteAt(h, 0, "lost");  // after the last sync
    CloseHandle(h);
    FileHandle t = Open("a");
    WriteAt(t, 8, "+tail");
    // File times count steps of 100 ns, so the value survives the conversion to nanoseconds and
    // back without rounding.
    const uint64_t when = 132593079671234567ull;
    ASSERT_TRUE(SetFileTime(t, when));  // syncs all of it, with the time
    WriteAt(t, 0, "gone");
    CloseHandle(t);
    Finish();

    const FolderState power = model_.AfterPowerLoss();
    EXPECT_EQ(Text(power.files.at("a")), "lostDATA+tail");
    EXPECT_EQ(FileTimeFromTimespec(
                  {power.files.at("a").mtimeNs / 1000000000, power.files.at("a").mtimeNs % 1000000000}),
              when);
    EXPECT_EQ(Diff(Actual(), model_.AfterProcessDeath()), "");
    EXPECT_EQ(Text(model_.AfterProcessDeath().files.at("a")), "goneDATA+tail");
}

// The layer syncs the folder after a create, a move and a delete: the names
// survive a power loss, the unsynced bytes of the files behind them do not.
TEST_F(DurabilityModelTest, NamesAreDurableAtOnceFileBytesAtTheirSync) {
    ASSERT_TRUE(WriteWholeFile(P("old"), "old bytes"));
    ASSERT_TRUE(WriteWholeFile(P("doomed"), "x"));
    Start();
    ASSERT_TRUE(MoveFile(U(P("old")).c_str(), U(P("old.T")).c_str()));
    ASSERT_TRUE(DeleteFile(U(P("doomed")).c_str()));
    ASSERT_TRUE(CreateDirectory(U(P("VORecovery")).c_str()));
    FileHandle h = Open("VORecovery/TrackLog.itm", Creation::CreateNew);
    WriteAt(h, 0, "record 1;");
    ASSERT_TRUE(FlushFileBuffers(h));
    // Offset 9 is the end of "record 1;". The flush came before this write, so a power loss keeps
    // the first record alone.
    WriteAt(h, 9, "record 2;");
    CloseHandle(h);
    FileHandle n = Open("new", Creation::CreateNew);
    WriteAt(n, 0, "never synced");
    CloseHandle(n);
    Finish();

    const FolderState power = model_.AfterPowerLoss();
    EXPECT_EQ(power.folders, (std::set<std::string>{"VORecovery"}));
    // old.T, the log and new are left: the move dropped the name "old" and the delete dropped
    // "doomed". The message lists what was there instead, as a Diff against an empty state.
    ASSERT_EQ(power.files.size(), 3u) << Diff(FolderState{}, power);
    EXPECT_EQ(Text(power.files.at("old.T")), "old bytes");
    EXPECT_EQ(Text(power.files.at("VORecovery/TrackLog.itm")), "record 1;");
    EXPECT_EQ(Text(power.files.at("new")), "");  // created, never synced: empty
    EXPECT_EQ(Diff(Actual(), model_.AfterProcessDeath()), "");
}

TEST_F(DurabilityModelTest, AMoveTheFolderNeverSawIsNotDurable) {
    ASSERT_TRUE(WriteWholeFile(P("a"), "bytes"));
    const FolderState before = Actual();
    std::string error;
    ASSERT_TRUE(model_.Snapshot(dir_.Path(), &error)) << error;
    // A hand-made journal of a rename whose folder was never synced.
    struct stat st {};
    ASSERT_EQ(stat(P("a").c_str(), &st), 0);
    // The record names the file by path and also by its real device and inode. No folder sync
    // follows it in the journal, so a power loss must undo the move, while a process death keeps
    // it.
    journal::Record move;
    move.op = journal::RecordOp::Move;
    move.path = model_.Root() + "/a";
    move.path2 = model_.Root() + "/b";
    move.dev = st.st_dev;
    move.ino = st.st_ino;
    ASSERT_TRUE(model_.Replay(std::vector<journal::Record>{move}));
    EXPECT_EQ(Diff(before, model_.AfterPowerLoss()), "");
    const FolderState death = model_.AfterProcessDeath();
    EXPECT_EQ(death.files.count("a"), 0u);
    EXPECT_EQ(Text(death.files.at("b")), "bytes");
}

// A crash in a child process, which recorded into the journal up to its end:
// the process-death state is exactly what the folder shows afterwards.
TEST_F(DurabilityModelTest, CrashAfterCreateAndWriteMatchesTheFolder) {
    ASSERT_TRUE(WriteWholeFile(P("existing"), std::string(1000, 'e')));
    // The number is the counted operation at which the child ends, as marked in the child's code;
    // opening an existing file does not count. Operation 3 is the flush, so crashing there leaves
    // "f" without synced bytes.
    for (const uint64_t crashAt : {2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(crashAt);
        // Each round must start alike, so the file is restored and "f" is removed, both before
        // Start takes its snapshot.
        ASSERT_TRUE(WriteWholeFile(P("existing"), std::string(1000, 'e')));
        unlink(P("f").c_str());
        Start();
        const pid_t pid = fork();
        if (pid == 0) {
            // Armed in the child only, so the parent's own file operations cannot trip the crash.
            // Recording was started before the fork, which is how the child writes into the same
            // journal.
            fault::Arm(crashAt, fault::Kind::Crash);
            FileHandle h = Open("f", Creation::CreateNew);  // 1
            WriteAt(h, 0, "first");                         // 2
            FlushFileBuffers(h);                            // 3
            WriteAt(h, 5, " second");                       // 4
            FileHandle e = Open("existing");
            WriteAt(e, 100, "changed");  // 5
            // Reached only if the crash did not happen, and then the exit code check in the parent
            // fails. _exit keeps the child from running the rest of the test program.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), fault::kCrashExitCode);
        Finish();

        EXPECT_EQ(Diff(Actual(), model_.AfterProcessDeath()), "");
        const FolderState power = model_.AfterPowerLoss();
        // The first write survives only if the flush at 3 was completed, so for crashes at 4 and
        // 5. "second" and "changed" are never synced.
        EXPECT_EQ(Text(power.files.at("f")), crashAt > 3 ? "first" : "");
        EXPECT_EQ(Text(power.files.at("existing")), std::string(1000, 'e'));
    }
}

// Unsynced changes of a folder's entries reach the disk in the order they
// were made, up to a point of the file system's choosing; a move within the
// folder arrives whole.  A power loss without tearing keeps none of them, and
// a folder sync keeps all.
TEST_F(DurabilityModelTest, TornPowerLossKeepsUnsyncedFolderChangesUpToAPoint) {
    Start();
    for (const char* name : {"a", "b", "c"}) {
        const FileHandle h =
            CreateFile(U(P(name)).c_str(), Access::ReadWrite, Creation::CreateNew, false, FolderSync::Deferred);
        ASSERT_NE(h, kInvalidHandle) << name;
        CloseHandle(h);
    }
    ASSERT_TRUE(MoveFile(U(P("a")).c_str(), U(P("d")).c_str(), FolderSync::Deferred));
    Finish();

    EXPECT_TRUE(model_.AfterPowerLoss().files.empty());
    // The states after 0, 1, 2, 3 and 4 changes. The file map is sorted by name, so moving a to d
    // turns "abc" into "bcd"; "bc" or "abcd" would mean half a move.
    const std::set<std::string> prefixes = {"", "a", "ab", "abc", "bcd"};
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        std::string names;
        for (const auto& [name, f] : model_.AfterTornPowerLoss(seed).files) names += name;
        EXPECT_TRUE(prefixes.count(names)) << "seed " << seed << ": " << names;
        seen.insert(names);
    }
    // The 40 seeds together must reach each of the five states, not merely avoid wrong ones.
    EXPECT_EQ(seen, prefixes);

    // Start is not used because it would take a new snapshot. The model must go on from the state
    // in which the four changes are still unsynced, so that the folder sync has something to make
    // durable.
    fault::StartRecording(journal_);
    ASSERT_TRUE(SyncFolder(U(dir_.Path()).c_str()));
    Finish();
    for (uint64_t seed = 1; seed <= 5; ++seed) EXPECT_EQ(model_.AfterTornPowerLoss(seed).files.size(), 3u);
}

TEST_F(DurabilityModelTest, TornPowerLossKeepsWholeSectorsOfUnsyncedWrites) {
    ASSERT_TRUE(WriteWholeFile(P("a"), std::string(4096, 'o')));
    Start();
    FileHandle h = Open("a");
    WriteAt(h, 512, std::string(2048, 'n'));  // four whole sectors
    // Covers 3000 to 3600, cut at the sector boundaries 3072 and 3584. These pieces may survive
    // independently of one another.
    WriteAt(h, 3000, std::string(600, 'm'));  // 72 + 512 + 16 bytes in three sectors
    CloseHandle(h);
    Finish();

    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        const FolderState torn = model_.AfterTornPowerLoss(seed);
        EXPECT_EQ(torn, model_.AfterTornPowerLoss(seed)) << "seed " << seed;  // repeatable
        const std::string a = Text(torn.files.at("a"));
        ASSERT_EQ(a.size(), 4096u);
        EXPECT_EQ(a.substr(0, 512), std::string(512, 'o'));
        // Each piece between sector boundaries is all old or all new.
        const struct {
            size_t from, to;
            char fresh;
        } pieces[] = {{512, 1024, 'n'},  {1024, 1536, 'n'}, {1536, 2048, 'n'}, {2048, 2560, 'n'},
                      {3000, 3072, 'm'}, {3072, 3584, 'm'}, {3584, 3600, 'm'}};
        // One digit per piece, 1 for new and 0 for old, so a set of these strings counts the
        // different outcomes.
        std::string pattern;
        for (const auto& p : pieces) {
            const std::string piece = a.substr(p.from, p.to - p.from);
            const bool isOld = piece == std::string(piece.size(), 'o');
            const bool isNew = piece == std::string(piece.size(), p.fresh);
            EXPECT_TRUE(isOld || isNew) << "seed " << seed << " at " << p.from;
            pattern += isNew ? '1' : '0';
        }
        seen.insert(pattern);
    }
    EXPECT_GT(seen.size(), 10u);  // the seeds really pick different subsets

    // Once synced, nothing is left to tear.
    fault::StartRecording(journal_);
    // A second model starts from the folder as it is now, since model_ still holds unsynced
    // writes. After the flush the torn state must equal the plain power loss for any seed.
    DurabilityModel synced;
    ASSERT_TRUE(synced.Snapshot(dir_.Path()));
    FileHandle s = Open("a");
    WriteAt(s, 0, std::string(700, 'z'));
    ASSERT_TRUE(FlushFileBuffers(s));
    CloseHandle(s);
    fault::StopRecording();
    ASSERT_TRUE(synced.Replay(journal_));
    for (uint64_t seed = 1; seed <= 5; ++seed)
        EXPECT_EQ(Diff(synced.AfterPowerLoss(), synced.AfterTornPowerLoss(seed)), "");
}

TEST_F(DurabilityModelTest, UnsyncedGrowthAndCutsMayOrMayNotSurvive) {
    ASSERT_TRUE(WriteWholeFile(P("a"), "12345678"));
    Start();
    FileHandle h = Open("a");
    WriteAt(h, 8, std::string(1024, 'g'));  // grows the file over three sectors
    // SetEndOfFile cuts at the file pointer, so the file ends up 4 bytes long.
    ASSERT_TRUE(SetFilePointerEx(h, 4, 0, nullptr));
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
    Finish();
    EXPECT_EQ(Text(model_.AfterProcessDeath().files.at("a")), "1234");
    EXPECT_EQ(Text(model_.AfterPowerLoss().files.at("a")), "12345678");
    std::set<size_t> sizes;
    for (uint64_t seed = 1; seed <= 40; ++seed)
        sizes.insert(model_.AfterTornPowerLoss(seed).files.at("a").bytes.size());
    // Old size, the cut, or the growth by whole pieces up to the last surviving one.
    for (const size_t size : sizes)
        EXPECT_TRUE(size == 4 || size == 8 || size == 512 || size == 1024 || size == 1032) << size;
    EXPECT_GT(sizes.size(), 2u);
}

TEST_F(DurabilityModelTest, MaterialiseWritesTheStateAndReadsBackEqual) {
    FolderState s;
    s.folders = {"VORecovery", "VORecovery/inner"};
    // A state holds bytes, time in nanoseconds and the read-only flag. The samples include an
    // empty read-only file, a file in a nested folder and a time of 5 ns, which shows that times
    // are not rounded to 100 ns steps.
    s.files["img.kzi"] = FileState{{1, 2, 3}, 1614834367123456700LL, false};
    s.files["VORecovery/TrackLog.itm"] = FileState{{}, 1000000000LL, true};
    s.files["VORecovery/inner/x"] = FileState{std::vector<uint8_t>(5000, 0xAB), 5LL, false};
    ASSERT_TRUE(WriteWholeFile(P("leftover"), "removed by materialising"));
    std::string error;
    ASSERT_TRUE(Materialise(s, dir_.Path(), &error)) << error;
    FolderState back;
    ASSERT_TRUE(ReadFolderState(dir_.Path(), &back, &error)) << error;
    EXPECT_EQ(Diff(s, back), "");
    EXPECT_EQ(s, back);
    // Materialising removes whatever else the target holds, as "leftover" shows, so the root
    // folder must be refused.
    EXPECT_FALSE(Materialise(s, "/", &error));
}

TEST_F(DurabilityModelTest, DiffNamesEveryDifference) {
    FolderState expected;
    expected.folders = {"sub"};
    expected.files["a"] = FileState{{'a', 'b', 'c'}, 10, false};
    expected.files["gone"] = FileState{{'x'}, 10, false};
    FolderState actual;
    actual.folders = {"other"};
    actual.files["a"] = FileState{{'a', 'X', 'c', 'd'}, 11, true};
    actual.files["extra"] = FileState{{}, 10, false};
    // Folders come first, then the expected files with their differences, then the unexpected
    // ones. For "a", byte 1 is 'X' (0x58) against 'b' (0x62); the extra 'd' has no counterpart and
    // shows up in the size line alone.
    EXPECT_EQ(Diff(expected, actual),
              "missing folder sub\n"
              "unexpected folder other\n"
              "a: size 4, expected 3\n"
              "a: byte 1 is 0x58, expected 0x62\n"
              "a: mtime 11 ns, expected 10\n"
              "a: read-only, expected writable\n"
              "missing file gone (1 bytes)\n"
              "unexpected file extra (0 bytes)\n");
    EXPECT_EQ(Diff(expected, expected), "");
}

TEST_F(DurabilityModelTest, AFileMovedInWithUnknownBytesIsReported) {
    ASSERT_TRUE(WriteWholeFile(outside_ / "stranger", "unknown"));
    Start();
    // The model knows the contents of files in its snapshot and of those made during the
    // recording. This one is neither, so its bytes cannot be predicted.
    ASSERT_TRUE(MoveFile(U(outside_ / "stranger").c_str(), U(P("stranger")).c_str()));
    // A file made outside during the run is known, though.
    FileHandle h = CreateFile(U(outside_ / "made").c_str(), Access::ReadWrite, Creation::CreateNew, false);
    WriteAt(h, 0, "made outside");
    CloseHandle(h);
    ASSERT_TRUE(MoveFile(U(outside_ / "made").c_str(), U(P("made")).c_str()));
    // Finish() would fail here, as it expects no problems. The replay reports the one unknown file
    // and still carries on with the operations after it.
    fault::StopRecording();
    EXPECT_FALSE(model_.Replay(journal_));
    ASSERT_EQ(model_.Problems().size(), 1u);
    EXPECT_NE(model_.Problems()[0].find("stranger"), std::string::npos);
    EXPECT_EQ(Text(model_.AfterProcessDeath().files.at("made")), "made outside");
}

}  // namespace
}  // namespace imgmerge::test
