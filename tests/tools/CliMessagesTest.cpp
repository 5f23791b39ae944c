// What the program tells its user, and when: lines reach a pipe as they are
// written, a refused write names its path and the system's reason, a folder
// that cannot be written is refused before a command starts, and a stop
// ends a merge that waits to retry a failing write at once.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CliRun.h"
#include "MergeChain.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

class CliMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ChainOptions options;
        options.kinds = {"full", "incremental", "incremental"};
        options.compress = "none";
        std::string failure;
        ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;
        before = chain.Snapshot();
    }
    TempFolder dir;
    CMergeChain chain;
    std::map<std::string, std::string> before;
};

TEST_F(CliMessagesTest, ThePlanIsInAPipeBeforeTheFirstChange) {
    CliEnv env = PausedAt(1, chain.Env());
    env.out = CliEnv::Out::Pipe;
    CCliProcess prune;
    ASSERT_TRUE(prune.Start({"prune", chain.Set(), "--keep-last", "1"}, env));
    ASSERT_TRUE(prune.WaitUntilStopped(10000)) << "the prune never reached its first change";
    EXPECT_EQ(chain.Snapshot(), before) << "paused before its first change";
    const std::string shown = prune.ReadOut();
    EXPECT_NE(shown.find("plan"), std::string::npos) << shown;
    prune.Signal(SIGCONT);
    const CliResult run = prune.Wait(60000);
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(run.out.substr(0, shown.size()), shown) << "the plan comes first";
    EXPECT_NE(run.out.find("pruned disk"), std::string::npos) << run.out;
}

TEST_F(CliMessagesTest, ARefusedRestoreNamesItsOutputAndTheSystemsReason) {
    struct Case {
        const char* output;  // "-" for standard output
        CliEnv::Out out;
        const char* fault;
        const char* named;
        const char* reason;
    };
    const std::string file = dir / "restored.img";
    const Case cases[] = {
        // Its temporary file cannot be made, or its first write fails.
        {"file", CliEnv::Out::File, "enospc@1", "cannot create ", ".part: No space left on device"},
        {"file", CliEnv::Out::File, "enospc@2+", "cannot write the volume to ",
         ": No space left on device; free space"},
        {"-", CliEnv::Out::ClosedPipe, "", "cannot write the volume to standard output: Broken pipe",
         "ended before the volume was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.fault);
        CliEnv env = chain.Env();
        env.out = c.out;
        if (*c.fault) env.vars.push_back({"IMGMERGE_FAULT", c.fault});
        const std::string output = std::string(c.output) == "-" ? "-" : file;
        const CliResult run = RunImgMerge({"restore", chain.Set(), "--version", "2", "--output", output}, env);
        EXPECT_EQ(run.status, 4) << run.Describe();
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        if (output != "-") {
            EXPECT_NE(run.err.find(file), std::string::npos) << "the path is named: " << run.err;
        }
        EXPECT_EQ(run.err.find("RC_"), std::string::npos) << run.err;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            EXPECT_EQ(entry.path().string().find("restored.img"), std::string::npos) << "left " << entry.path();
    }
}

// A tmpfs of its own, made read-only after the set was written into it.
class CReadOnlyTmpfs {
public:
    explicit CReadOnlyTmpfs(const std::string& path) : m_path(path) {
        fs::create_directories(path);
        m_mounted = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0;
    }
    ~CReadOnlyTmpfs() {
        if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
    }
    CReadOnlyTmpfs(const CReadOnlyTmpfs&) = delete;
    CReadOnlyTmpfs& operator=(const CReadOnlyTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }
    bool MakeReadOnly() { return mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::string m_path;
    bool m_mounted = false;
};

TEST_F(CliMessagesTest, AFolderThatCannotBeWrittenIsRefusedBeforeAnyCommandWrites) {
    CReadOnlyTmpfs tmpfs(dir / "ro");
    if (!tmpfs.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    CMergeChain ro;
    ChainOptions options;
    options.kinds = {"full", "incremental", "incremental"};
    std::string failure;
    ASSERT_TRUE(ro.Make(dir / "ro", options, &failure)) << failure;
    const auto made = ro.Snapshot();
    ASSERT_TRUE(tmpfs.MakeReadOnly());

    const std::vector<std::vector<std::string>> writers = {
        {"backup", ro.Set(), "--volume", dir / "ro/vol0.img", "--kind", "incremental"},
        {"merge", ro.Set(), "--begin", "1", "--end", "2"},
        {"prune", ro.Set(), "--keep-last", "1"},
        {"recover", ro.Folder()},
    };
    for (const auto& args : writers) {
        SCOPED_TRACE(args[0]);
        const CliResult run = ro.Run(args);
        EXPECT_EQ(run.status, 4) << run.Describe();
        EXPECT_NE(run.err.find("cannot write into the folder " + ro.Folder() + ": Read-only file system"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_EQ(run.err.find("roll"), std::string::npos) << "nothing began, nothing to roll back: " << run.err;
        EXPECT_EQ(run.err.find("again finishes"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("RC_"), std::string::npos) << run.err;
        EXPECT_EQ(ro.Snapshot(), made);
    }
    // Reading needs no writing.
    const CliResult dryRun = ro.Run({"merge", ro.Set(), "--begin", "1", "--end", "2", "--dry-run"});
    EXPECT_EQ(dryRun.status, 0) << dryRun.Describe();
    const CliResult run = ro.Run({"restore", ro.Set(), "--version", "2", "--output", dir / "restored.img"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(dir / "restored.img") == ro.States()[2][0]);
}

// A merge whose writes fail from some call on waits to retry them; a stop
// ends the wait, and the merge is rolled back (or, the roll-back failing
// too, left for recover) as after any other stop.
TEST_F(CliMessagesTest, AStopEndsAMergeThatWaitsToRetryAFailingWrite) {
    const std::vector<std::string> merge = {"merge", chain.Set(), "--begin", "1", "--end", "2"};
    bool waited = false;
    for (int call = 1; call <= 60 && !waited; ++call) {
        SCOPED_TRACE("EIO from call " + std::to_string(call));
        CliEnv env = chain.Env();
        env.vars.push_back({"IMGMERGE_FAULT", "eio@" + std::to_string(call) + "+"});
        CCliProcess process;
        ASSERT_TRUE(process.Start(merge, env));
        CliResult run;
        // A merge of this small set fails within milliseconds unless it waits.
        if (process.EndsWithin(3000)) {
            run = process.Wait();
            EXPECT_NE(run.status, 0) << run.Describe();
        } else {
            waited = true;
            process.Signal(SIGTERM);
            run = process.Wait(40000);  // a wait that is not cut lasts 90 s
            ASSERT_FALSE(run.timedOut) << run.Describe();
            EXPECT_TRUE(run.status == 130 || run.status == 5) << run.Describe();
            EXPECT_NE(run.err.find("the merge was stopped"), std::string::npos) << run.err;
        }
        // What the failing disk left is rolled back once it works again.
        if (chain.Snapshot() != before) {
            const CliResult recover = chain.Run({"recover", chain.Folder()});
            ASSERT_EQ(recover.status, 0) << recover.Describe() << run.Describe();
        }
        ASSERT_EQ(chain.Snapshot(), before) << run.Describe();
    }
    EXPECT_TRUE(waited) << "no failing write was waited for";
    EXPECT_EQ(chain.CheckRestores(), "");
}

}  // namespace
}  // namespace imgmerge::test
