// imgmerge recover, after merges of a set the program made: the merger of
// libImgMerge.so (loaded as a host loads it, finding libSteward.so beside
// itself) is stopped by a simulated crash at every mutating call of its run in
// turn; each time, `imgmerge recover DIR` rolls the set back so that every
// version restores to the bytes it was made from.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CliRun.h"
#include "imgmerge/ImgMerge.h"
#include "support/TestJournal.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCrashStatus = 86;  // the platform layer's simulated crash
constexpr int kInitFailed = 10;

uint32_t AnswerEverything(const void*, uint32_t, void*, uint32_t, uintptr_t) { return 0; }

// Runs Init(range, kind) and Merge on the set in a child process whose
// library crashes before its `crashAt`-th mutating call (0: no crash).
// Returns the child's exit status: 0 merged, 1 merge failed, 10 Init failed,
// 86 crashed.
int MergeInChild(const std::string& file, uint32_t kind, uint32_t begin, uint32_t end, int crashAt,
                 const std::string& trace, Result* initResult = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (crashAt > 0) setenv("IMGMERGE_FAULT", ("crash@" + std::to_string(crashAt)).c_str(), 1);
        else unsetenv("IMGMERGE_FAULT");
        setenv("IMGMERGE_LOG", trace.c_str(), 1);
        void* lib = dlopen(IMGMERGE_BUILD_DIR "/lib/libImgMerge.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib) _exit(97);
        auto create = reinterpret_cast<VOCreateObjectFn>(dlsym(lib, "VOCreateObject"));
        IVoCreator* factory = nullptr;
        if (!create || create(kInterfaceVersion, kTypeIdImgMerger, &factory) != 0) _exit(98);
        auto* merger = static_cast<IVoImgMerger*>(factory->CreateInstance());
        factory->Release();
        const std::u16string path = plat::Utf8ToUtf16(file);
        const uint32_t hostBlock[kHostBlockWords] = {};
        merger->SetCallback(&AnswerEverything, 0, 1, hostBlock);
        const Result init = merger->Init(path.c_str(), u"", kind, begin, end);
        if (write(pipeFds[1], &init, sizeof init) != sizeof init) _exit(99);
        if (Failed(init)) _exit(kInitFailed);
        const Result merged = merger->Merge();
        _exit(Succeeded(merged) ? 0 : 1);
    }
    close(pipeFds[1]);
    Result init = 0;
    if (read(pipeFds[0], &init, sizeof init) == sizeof init && initResult) *initResult = init;
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class RecoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(61));
        volume.FillMixed(rnd);
        for (const char* kind : {"full", "incremental", "incremental", "incremental"}) {
            if (!states.empty()) volume.Change(rnd);
            ASSERT_TRUE(volume.Save());
            const CliResult run =
                RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", kind, "--max-file-size", "96K"});
            ASSERT_EQ(run.status, 0) << run.Describe();
            states.push_back(volume.Bytes());
        }
        files = Names();
    }
    std::vector<std::string> Names(const std::string& sub = "sets") const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / sub))
            if (entry.path().filename().string()[0] != '.')
                names.push_back(entry.path().filename().string());  // lock files stay
        std::sort(names.begin(), names.end());
        return names;
    }
    // Every version restores to its bytes.
    void ExpectSetAsMade() {
        const CliResult list = RunImgMerge({"list", set, "--json"});
        ASSERT_EQ(list.status, 0) << list.Describe();
        ASSERT_EQ(ResultRecord(list.out)["versions"].size(), states.size());
        for (uint32_t v = 0; v < states.size(); ++v) {
            const CliResult run =
                RunImgMerge({"restore", set, "--version", std::to_string(v), "--force", "--output", dir / "out"});
            ASSERT_EQ(run.status, 0) << run.Describe();
            EXPECT_TRUE(ReadFileBytes(dir / "out") == states[v]) << "version " << v;
        }
    }
    // Versions 1 to 3 were merged into one incremental version 1.
    void ExpectSetMerged() {
        const CliResult list = RunImgMerge({"list", set, "--json"});
        ASSERT_EQ(list.status, 0) << list.Describe();
        ASSERT_EQ(ResultRecord(list.out)["versions"].size(), 2u);
        for (uint32_t v = 0; v < 2; ++v) {
            const CliResult run =
                RunImgMerge({"restore", set, "--version", std::to_string(v), "--force", "--output", dir / "out"});
            ASSERT_EQ(run.status, 0) << run.Describe();
            EXPECT_TRUE(ReadFileBytes(dir / "out") == states[v == 0 ? 0 : 3]) << "version " << v;
        }
        EXPECT_EQ(RunImgMerge({"verify", set}).status, 0);
    }
    std::string LastFile() const { return dir / ("sets/" + files.back()); }
    // Every file of the set's folder, the recovery folder's included, with its bytes.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "sets"))
            all[fs::relative(entry.path(), dir / "sets").string()] =
                entry.is_regular_file() ? ReadWholeFile(entry.path().string()) : std::string("(folder)");
        return all;
    }

    TempFolder dir;
    std::string set = dir / "sets/disk";
    CTestVolume volume{dir / "vol.img", 768 * 1024};
    std::vector<std::vector<uint8_t>> states;
    std::vector<std::string> files;
};

TEST_F(RecoverTest, NothingToDoInAFolderWithoutAnInterruptedMerge) {
    const CliResult run = RunImgMerge({"recover", dir / "sets", "--json"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("nothing to do"), std::string::npos);
    EXPECT_EQ(ResultRecord(run.out)["action"], "nothing");
    EXPECT_EQ(Names(), files);
}

TEST_F(RecoverTest, TheLibrarysMergerReadsTheSetThroughTheImageService) {
    // A selection the version chain analysis refuses, and one it takes.
    Result init = 0;
    EXPECT_EQ(MergeInChild(LastFile(), 1, 0, 1, 0, dir / "trace.log", &init), kInitFailed);
    EXPECT_EQ(ResultCode(init), RC_UNSUPPORTED) << "an incremental result needs a version before the range";
    const int status = MergeInChild(LastFile(), 1, 1, 3, 0, dir / "trace.log", &init);
    EXPECT_EQ(init, RC_OK);
    EXPECT_TRUE(status == 0 || status == 1) << status;
    if (status == 0) ExpectSetMerged();
    if (status == 1) {
        // The run could not finish: what it changed is rolled back.
        const CliResult run = RunImgMerge({"recover", dir / "sets"});
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_NE(run.out.find("rolled back"), std::string::npos) << run.out;
        EXPECT_EQ(Names(), files);
        ExpectSetAsMade();
    }
}

TEST_F(RecoverTest, AMergeCrashedAtAnyPointIsRolledBack) {
    int rolledBack = 0;
    bool merged = false;
    for (int call = 1; call <= 80; ++call) {
        SCOPED_TRACE("crash before mutating call " + std::to_string(call));
        const int status = MergeInChild(LastFile(), 1, 1, 3, call, dir / "trace.log");
        ASSERT_TRUE(status == kCrashStatus || status == 0 || status == 1) << status;
        if (status == 0) {  // the merge went through before the crash point
            merged = true;
            break;
        }
        const bool changed = fs::exists(dir / "sets/VORecovery") || Names() != files;
        const CliResult run = RunImgMerge({"recover", dir / "sets", "--json"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        if (Names() != files) {
            // Past the commit: the set is the merged one; superseded files
            // under their temporary names may be left over.
            for (const std::string& name : Names()) {
                EXPECT_TRUE(name.ends_with(".kzi") || name.ends_with(".T")) << name;
            }
            merged = true;
            break;
        }
        const std::string action = ResultRecord(run.out)["action"];
        EXPECT_EQ(action, changed ? "rolled-back" : "nothing");
        rolledBack += action == "rolled-back";
        if (status == 1) break;  // the run ended on its own: no later crash point
    }
    EXPECT_GT(rolledBack, 2);
    if (merged) {
        ExpectSetMerged();
        return;
    }
    ExpectSetAsMade();
    EXPECT_EQ(RunImgMerge({"verify", set}).status, 0);
}

TEST_F(RecoverTest, ADamagedJournalIsKeptAndReported) {
    fs::create_directories(dir / "sets/VORecovery");
    ASSERT_TRUE(WriteWholeFile(dir / "sets/VORecovery/TrackLog.itm", std::string(48, '\x07')));
    const CliResult run = RunImgMerge({"recover", dir / "sets"});
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("its journal is kept"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(file not found)"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "sets/VORecovery/TrackLog.itm"));
}

// A merge killed mid-way, then the set's folder moved (a backup disk mounted
// elsewhere): recover in the new place rolls it back and says where the
// journal was written; every version restores as it was made.
TEST_F(RecoverTest, AMergeKilledThenItsFolderMovedIsRolledBackInTheNewPlace) {
    const int status = MergeInChild(LastFile(), 1, 1, 3, 30, dir / "trace.log");
    ASSERT_EQ(status, kCrashStatus);
    ASSERT_TRUE(fs::exists(dir / "sets/VORecovery/TrackLog.itm"));
    ASSERT_NE(Names(), files) << "the merge had changed the set";
    fs::rename(dir / "sets", dir / "moved");
    const CliResult run = RunImgMerge({"recover", dir / "moved"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE((run.out + run.err).find("written for the folder " + fs::canonical(dir.Path()).string() + "/sets"),
              std::string::npos)
        << run.Describe();
    EXPECT_EQ(Names("moved"), files);
    set = dir / "moved/disk";
    ExpectSetAsMade();
    EXPECT_EQ(RunImgMerge({"verify", set}).status, 0);
}

// The folder stops taking new names, renames and deletes during a merge (a
// permission change, an immutable flag, a remount): the merge fails and so
// does its roll-back; once the folder is writable again one recover exits 0
// and leaves the set exactly as it was, and the next backup runs.
TEST_F(RecoverTest, AFolderThatStoppedTakingNamesIsRecoveredWhenWritableAgain) {
    const std::map<std::string, std::string> before = Snapshot();
    const std::vector<std::string> merge = {"merge", set, "--begin", "1", "--end", "3"};
    int failedMerges = 0;
    for (int call = 1; call <= 120; call += 3) {
        const std::string setting = (call % 2 ? "eacces@" : "erofs@") + std::to_string(call) + "+names";
        SCOPED_TRACE(setting);
        CliEnv env;
        env.vars.push_back({"IMGMERGE_FAULT", setting});
        const CliResult merged = RunImgMerge(merge, env);
        if (merged.status == 0) break;  // past the last call of the merge
        ++failedMerges;
        const CliResult recovered = RunImgMerge({"recover", dir / "sets"});
        ASSERT_EQ(recovered.status, 0) << merged.Describe() << recovered.Describe();
        ASSERT_EQ(Snapshot(), before) << merged.Describe();
    }
    EXPECT_GT(failedMerges, 5);
    std::mt19937_64 rnd(TestSeed(62));
    volume.Change(rnd);
    ASSERT_TRUE(volume.Save());
    const CliResult backup = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental"});
    EXPECT_EQ(backup.status, 0) << backup.Describe();
}

// A journal someone planted to cut a file outside the set: refused whole, in
// one sentence, exit 3; the outside file, the set and the journal stay.
TEST_F(RecoverTest, AJournalNamingAFileOutsideTheSetIsRefused) {
    const std::string victim = dir / "victim";
    ASSERT_TRUE(WriteWholeFile(victim, "precious bytes"));
    fs::create_directories(dir / "sets/VORecovery");
    ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(plat::Utf8ToUtf16(dir / "sets/VORecovery").c_str())), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(plat::Utf8ToUtf16(victim).c_str(), 0, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    const std::string journal = ReadWholeFile(dir / "sets/VORecovery/TrackLog.itm");

    const CliResult run = RunImgMerge({"recover", dir / "sets"});
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("it was written for the folder " + dir.Path() + ";"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(ReadWholeFile(victim), "precious bytes");
    EXPECT_EQ(ReadWholeFile(dir / "sets/VORecovery/TrackLog.itm"), journal);
    std::vector<std::string> expected = files;
    expected.push_back("VORecovery");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);

    // Entries of the set's folder and of another one: refused, naming both.
    fs::remove_all(dir / "sets/VORecovery");
    fs::create_directories(dir / "sets/VORecovery");
    ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(plat::Utf8ToUtf16(dir / "sets/VORecovery").c_str())), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(plat::Utf8ToUtf16(LastFile()).c_str(), 0, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(plat::Utf8ToUtf16(victim).c_str(), 0, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    const CliResult mixed = RunImgMerge({"recover", dir / "sets"});
    EXPECT_EQ(mixed.status, 3) << mixed.Describe();
    EXPECT_NE(mixed.err.find("its entries name files of the folders " + dir.Path() + " and " + dir.Path() + "/sets"),
              std::string::npos)
        << mixed.err;
    EXPECT_EQ(ReadWholeFile(victim), "precious bytes");
    EXPECT_EQ(Names(), expected);
}

}  // namespace
}  // namespace imgmerge::test
