// What `imgmerge merge` refuses before it changes anything, and what every
// command does around a merge: the set and folder locks, a pending roll-back
// met by each command, what a finished merge left, a full disk, a crash.
// The oracle: a refusal or a rolled-back merge leaves every file of the
// folder with the names and bytes it had, and every version restores as before.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CliRun.h"
#include "MergeChain.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCrashStatus = 86;  // the platform layer's simulated crash

// An flock the test holds on a lock file, as another imgmerge would.
class HeldLock {
public:
    HeldLock(const std::string& path, int operation) {
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        m_ok = m_fd >= 0 && flock(m_fd, operation | LOCK_NB) == 0;
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    bool Ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// The file the newest entry of the journal in `folder` announces it is about
// to create (a creation record), or "" when the newest entry is none.
std::string NewestCreation(const std::string& folder) {
    const std::string recovery = folder + "/VORecovery/";
    const std::string index = ReadWholeFile(recovery + "TrackLog.itm");
    if (index.size() < 16) return "";
    const auto u32 = [](const std::string& b, size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
        return v;
    };
    const size_t entry = index.size() / 16 * 16 - 16;
    if (u32(index, entry) != 0) return "";  // type 0: a file is about to be created
    const uint64_t offset = u32(index, entry + 4) | uint64_t{u32(index, entry + 8)} << 32;
    const std::string stream = ReadWholeFile(recovery + "VO00000000.Track");
    if (stream.size() < offset + 544) return "";
    std::string path;
    for (size_t i = 0; i < 544; i += 2) {
        const char c = stream[offset + i];
        if (c == 0) break;
        path.push_back(c);  // the set's paths here are ASCII
    }
    return path;
}

class MergeRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string failure;
        ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;
        before = chain.Snapshot();
    }
    void ExpectUnchanged() { EXPECT_TRUE(chain.Snapshot() == before) << "the folder changed"; }
    // Crashes `imgmerge merge` at its mutating calls 1, 2, ... until one
    // leaves a journal with a moved file behind.
    bool LeavePendingMerge(const std::vector<std::string>& merge) {
        for (int call = 1; call < 60; ++call) {
            CliEnv crash;
            crash.vars.push_back({"IMGMERGE_FAULT", "crash@" + std::to_string(call)});
            const CliResult run = chain.Run(merge, crash);
            if (run.status != kCrashStatus) return false;
            bool moved = false;
            for (const auto& entry : fs::directory_iterator(chain.Folder()))
                moved = moved || entry.path().extension() == ".T";
            if (moved && fs::exists(chain.Folder() + "/VORecovery/TrackLog.itm")) return true;
            const CliResult recover = chain.Run({"recover", chain.Folder()});
            if (recover.status != 0) return false;
        }
        return false;
    }
    std::vector<std::string> Merge(uint32_t b, uint32_t e) const {
        return {"merge", chain.Set(), "--begin", std::to_string(b), "--end", std::to_string(e)};
    }

    TempFolder dir;
    ChainOptions options = [] {
        ChainOptions o;
        o.kinds = {"full", "incremental", "differential", "incremental"};
        return o;
    }();
    CMergeChain chain;
    std::map<std::string, std::string> before;
};

TEST_F(MergeRefusalTest, RequestsTheSetCannotHaveAreMisuseAndChangeNothing) {
    struct Case {
        std::vector<std::string> extra;
        uint32_t begin, end;
        const char* says;
    } cases[] = {
        {{}, 2, 9, "--end 9 is not one of them"},
        {{}, 7, 7, "--begin 7 is not one of them"},
        {{}, 3, 1, "--begin 3 comes after --end 1"},
        {{"--kind", "full"}, 1, 3, "hold no full backup"},
        {{"--kind", "incremental"}, 0, 2, "version 0 starts the set"},
        {{"--kind", "differential"}, 0, 0, "version 0 starts the set"},
        {{"--kind", "sideways"}, 1, 2, "--kind"},
        {{}, 2, 2, "a merge takes two or more versions"},
        {{"--kind", "full"}, 0, 0, "a merge takes two or more versions"},
        {{"--dry-run"}, 3, 3, "a merge takes two or more versions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = Merge(c.begin, c.end);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back("--json");
        const CliResult run = chain.Run(args);
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        ExpectUnchanged();
    }
    const CliResult run = chain.Run({"merge", chain.Set(), "--begin", "1", "--end", "2", "--json", "--kind", "full"});
    const auto lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["kind"], "misuse");
}

TEST_F(MergeRefusalTest, AWrongPasswordAndAMissingFileChangeNothing) {
    TempFolder other;
    ChainOptions protectedChain = options;
    protectedChain.password = "correct horse";
    CMergeChain locked;
    std::string failure;
    ASSERT_TRUE(locked.Make(other.Path(), protectedChain, &failure)) << failure;
    const auto lockedBefore = locked.Snapshot();
    CliEnv wrong;
    wrong.vars.push_back({"IMGMERGE_PASSWORD", "battery staple"});
    CliResult run = RunImgMerge({"merge", locked.Set(), "--begin", "1", "--end", "3"}, wrong);
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("password is not the set's"), std::string::npos) << run.err;
    EXPECT_TRUE(locked.Snapshot() == lockedBefore);

    // The first file of version 1 goes missing: merging 1..2 needs it.
    const nlohmann::json list = ResultRecord(chain.Run({"list", chain.Set(), "--json"}).out);
    const uint32_t first = list["versions"][1]["first_file"];
    const std::string missing = chain.Folder() + "/disk_" + std::to_string(first) + ".kzi";
    const std::string kept = dir / "kept.kzi";
    fs::rename(missing, kept);
    before = chain.Snapshot();
    run = chain.Run(Merge(1, 2));
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.err.find("disk_" + std::to_string(first) + ".kzi"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("of version 1"), std::string::npos) << run.err;
    ExpectUnchanged();
    fs::rename(kept, missing);
}

TEST_F(MergeRefusalTest, ADamagedBlockOfASelectedVersionRefusesTheMergeNamingIt) {
    TempFolder other;
    ChainOptions plain = options;
    plain.compress = "none";
    CMergeChain damaged;
    std::string failure;
    ASSERT_TRUE(damaged.Make(other.Path(), plain, &failure)) << failure;
    // A byte in the middle of version 2's first file: verify names the block.
    const nlohmann::json list = ResultRecord(damaged.Run({"list", damaged.Set(), "--json"}).out);
    const uint32_t first = list["versions"][2]["first_file"];
    const std::string file = damaged.Folder() + "/disk_" + std::to_string(first) + ".kzi";
    std::string bytes = ReadWholeFile(file);
    ASSERT_GT(bytes.size(), 40000u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
    ASSERT_TRUE(WriteWholeFile(file, bytes));
    const nlohmann::json verify = ResultRecord(damaged.Run({"verify", damaged.Set(), "--version", "2", "--json"}).out);
    ASSERT_EQ(verify["versions"][0]["damaged_blocks"], 1) << verify.dump();
    const uint32_t block = verify["versions"][0]["damaged"][0]["block"];
    const auto damagedBefore = damaged.Snapshot();

    CliResult run = damaged.Run({"merge", damaged.Set(), "--begin", "1", "--end", "2"});
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.err.find("version 2, " + file + ": volume 0 zone 0 block " + std::to_string(block)),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(damaged.Snapshot() == damagedBefore);
    // A range that does not copy the damaged block is not refused for it.
    run = damaged.Run({"merge", damaged.Set(), "--begin", "0", "--end", "1", "--kind", "full"});
    EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
    // --no-check leaves the blocks unread.
    run = damaged.Run({"merge", damaged.Set(), "--begin", "1", "--end", "2", "--no-check"});
    EXPECT_NE(run.status, 3) << run.Describe();
    EXPECT_EQ(run.err.find("are damaged"), std::string::npos) << run.err;
}

TEST_F(MergeRefusalTest, ABusySetOrFolderIsNamedAndWaitedForWithWait) {
    HeldLock setLock(chain.Folder() + "/.disk.lock", LOCK_EX);
    ASSERT_TRUE(setLock.Ok());
    const std::vector<std::vector<std::string>> commands = {
        Merge(1, 2),
        {"list", chain.Set()},
        {"verify", chain.Set()},
        {"restore", chain.Set(), "--version", "0", "--output", dir / "out.img"},
        {"backup", chain.Set(), "--volume", dir / "vol0.img", "--kind", "incremental"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        const CliResult run = chain.Run(command);
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_NE(run.err.find("the set disk in " + chain.Folder() + " is in use by another imgmerge command"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("RC_"), std::string::npos) << "one sentence, no codes: " << run.err;
    }
    ExpectUnchanged();
    setLock.Release();

    // A reader shares the set with another reader, never with a merge.
    HeldLock reader(chain.Folder() + "/.disk.lock", LOCK_SH);
    ASSERT_TRUE(reader.Ok());
    EXPECT_EQ(chain.Run({"list", chain.Set()}).status, 0);
    EXPECT_EQ(chain.Run(Merge(1, 2)).status, 1);
    reader.Release();

    // The folder's journal lock: merges wait for it, readers do not.
    HeldLock folderLock(chain.Folder() + "/.imgmerge.lock", LOCK_EX);
    ASSERT_TRUE(folderLock.Ok());
    CliResult run = chain.Run(Merge(1, 2));
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("the folder " + chain.Folder()), std::string::npos) << run.err;
    EXPECT_EQ(chain.Run({"recover", chain.Folder()}).status, 1);
    EXPECT_EQ(chain.Run({"verify", chain.Set()}).status, 0);
    ExpectUnchanged();

    CCliProcess waiting;
    ASSERT_TRUE(waiting.Start({"recover", chain.Folder(), "--wait"}, chain.Env()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(fs::exists(chain.Folder())) << "";
    folderLock.Release();
    run = waiting.Wait();
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.out.find("nothing to do"), std::string::npos) << run.out;
}

TEST_F(MergeRefusalTest, APendingRollBackIsMetByEveryCommand) {
    ASSERT_TRUE(LeavePendingMerge(Merge(1, 3)));
    const auto pending = chain.Snapshot();
    for (const auto& command :
         std::vector<std::vector<std::string>>{{"list", chain.Set()},
                                               {"verify", chain.Set()},
                                               {"restore", chain.Set(), "--version", "0", "--output", dir / "out.img"},
                                               {"serve", chain.Set(), "--version", "0", "--run", "true"}}) {
        SCOPED_TRACE(command[0]);
        const CliResult run = chain.Run(command);
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_NE(run.err.find("run imgmerge recover " + chain.Folder()), std::string::npos) << run.err;
        EXPECT_TRUE(chain.Snapshot() == pending) << "a half-merged set is never read as if whole";
    }
    EXPECT_FALSE(fs::exists(dir / "out.img"));

    // backup rolls it back first and says so, then makes its version.
    CliResult run = chain.Run({"backup", chain.Set(), "--volume", dir / "vol0.img", "--kind", "incremental"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("an interrupted merge in " + chain.Folder() + " was rolled back first"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("moved back"), std::string::npos) << run.err;
    EXPECT_EQ(chain.ListedKinds().size(), 5u);
    EXPECT_EQ(chain.CheckRestores(), "");  // the four versions as made (the fifth is not in the states)

    // merge does the same.
    ASSERT_TRUE(LeavePendingMerge(Merge(2, 4)));
    run = chain.Run(Merge(9, 9));
    EXPECT_EQ(run.status, 2) << run.Describe();
    EXPECT_NE(run.err.find("was rolled back first"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(chain.Folder() + "/VORecovery"));

    // recover says what it did, and the second time that there is nothing to do.
    ASSERT_TRUE(LeavePendingMerge(Merge(3, 4)));
    run = chain.Run({"recover", chain.Folder(), "--json"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    const nlohmann::json result = ResultRecord(run.out);
    EXPECT_EQ(result["action"], "rolled-back");
    EXPECT_FALSE(result["moved_back"].empty()) << result.dump();
    EXPECT_NE(run.err.find("moved back"), std::string::npos) << run.err;
    const auto recovered = chain.Snapshot();
    run = chain.Run({"recover", chain.Folder(), "--json"});
    EXPECT_EQ(ResultRecord(run.out)["action"], "nothing");
    EXPECT_TRUE(chain.Snapshot() == recovered);
    EXPECT_EQ(chain.CheckRestores(), "");
}

TEST_F(MergeRefusalTest, WhatAFinishedMergeLeftIsRemovedByTheNextMutatingCommand) {
    // A merge that committed and died in its clean-up: superseded ".T" files
    // and an empty recovery folder, no journal.
    for (const char* leftover : {"disk_1.T", "disk_2.T"})
        ASSERT_TRUE(WriteWholeFile(chain.Folder() + "/" + leftover, std::string(8192, 'x')));
    fs::create_directories(chain.Folder() + "/VORecovery");
    EXPECT_EQ(chain.Run({"list", chain.Set()}).status, 0) << "no journal: nothing to refuse";
    CliResult run = chain.Run({"backup", chain.Set(), "--volume", dir / "vol0.img", "--kind", "incremental"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("removed what a finished merge left in " + chain.Folder()), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(chain.Folder() + "/disk_1.T"));
    EXPECT_FALSE(fs::exists(chain.Folder() + "/disk_2.T"));
    EXPECT_FALSE(fs::exists(chain.Folder() + "/VORecovery"));

    ASSERT_TRUE(WriteWholeFile(chain.Folder() + "/disk_3.T", "x"));
    run = chain.Run({"recover", chain.Folder(), "--json"});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(ResultRecord(run.out)["action"], "cleaned-up");
    EXPECT_EQ(ResultRecord(run.out)["superseded_removed"][0], "disk_3.T");
    EXPECT_FALSE(fs::exists(chain.Folder() + "/disk_3.T"));
}

TEST_F(MergeRefusalTest, AFullDiskDuringTheMergeIsRolledBackOrLeftForRecover) {
    // One call of the run finds the disk full: the merge fails (status 4 when
    // it was a write), is rolled back at once, and the set is as it was.
    CliEnv full;
    full.vars.push_back({"IMGMERGE_FAULT", ""});
    int fullWrites = 0;
    for (int call = 1; call <= 16; ++call) {
        SCOPED_TRACE("ENOSPC at call " + std::to_string(call));
        full.vars[0].second = "enospc@" + std::to_string(call);
        const CliResult run = chain.Run(Merge(1, 3), full);
        ASSERT_TRUE(run.status == 4 || run.status == 1) << run.Describe();
        EXPECT_NE(run.err.find("the set is as it was"), std::string::npos) << run.err;
        fullWrites += run.status == 4 && run.err.find("(disk full)") != std::string::npos;
        ExpectUnchanged();
    }
    EXPECT_GT(fullWrites, 0);

    // From some call on nothing can be written, not even the roll-back: the
    // journal is kept, status 5 says so, and recover finishes the job later.
    int leftForRecover = 0;
    for (int call = 3; call <= 16; ++call) {
        SCOPED_TRACE("ENOSPC from call " + std::to_string(call));
        full.vars[0].second = "enospc@" + std::to_string(call) + "+";
        CliResult run = chain.Run(Merge(1, 3), full);
        ASSERT_TRUE(run.status == 4 || run.status == 1 || run.status == 5) << run.Describe();
        if (run.status != 5) {
            ExpectUnchanged();
            continue;
        }
        ++leftForRecover;
        EXPECT_NE(run.err.find("its journal is kept"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(", then run imgmerge recover " + chain.Folder()), std::string::npos) << run.err;
        EXPECT_TRUE(fs::exists(chain.Folder() + "/VORecovery/TrackLog.itm"));
        run = chain.Run({"recover", chain.Folder()});
        EXPECT_EQ(run.status, 0) << run.Describe();
        ExpectUnchanged();
    }
    EXPECT_GT(leftForRecover, 0);
    EXPECT_EQ(chain.CheckRestores(), "");
}

TEST_F(MergeRefusalTest, TooLittleFreeSpaceRefusesWithTheFigures) {
    // A small file system of its own, where the machine lets the test mount one.
    TempFolder small;
    if (mount("tmpfs", small.Path().c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small.Path()};
    ChainOptions tight = options;
    tight.compress = "none";
    tight.volumeSize = 1 << 20;
    tight.kinds = {"full", "incremental"};
    CMergeChain chainOnTmpfs;
    std::string failure;
    ASSERT_TRUE(chainOnTmpfs.Make(small.Path(), tight, &failure)) << failure;
    // Fill what is left but a little.
    const std::string filler = small / "filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(64 * 1024, 'f');
    while (write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {}
    close(fd);
    fs::resize_file(filler, fs::file_size(filler) - 256 * 1024);
    const auto tmpfsBefore = chainOnTmpfs.Snapshot();
    const CliResult run = chainOnTmpfs.Run({"merge", chainOnTmpfs.Set(), "--begin", "0", "--end", "1"});
    EXPECT_EQ(run.status, 4) << run.Describe();
    EXPECT_NE(run.err.find("free and the merge needs about"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
    EXPECT_TRUE(chainOnTmpfs.Snapshot() == tmpfsBefore);
}

TEST_F(MergeRefusalTest, AMergeCrashedAtItsFirstCallsIsRolledBackByRecover) {
    int crashes = 0;
    for (int call = 1; call <= 12; ++call) {
        SCOPED_TRACE("crash at call " + std::to_string(call));
        CliEnv crash;
        crash.vars.push_back({"IMGMERGE_FAULT", "crash@" + std::to_string(call)});
        const CliResult run = chain.Run(Merge(1, 3), crash);
        if (run.status != kCrashStatus) break;
        ++crashes;
        const CliResult recover = chain.Run({"recover", chain.Folder()});
        EXPECT_EQ(recover.status, 0) << recover.Describe();
        ExpectUnchanged();
    }
    EXPECT_GT(crashes, 3);
    EXPECT_EQ(chain.CheckRestores(), "");
}

TEST_F(MergeRefusalTest, NothingIsCreatedInAFolderWhoseJournalAnnouncesACreationBeforeItIsRolledBack) {
    // A merge that died between journalling a new image file and creating it
    // leaves a journal whose roll-back deletes that name.  Had a backup taken
    // the name meanwhile (it would: the merge moved the files it replaces out
    // of the way), the roll-back would delete the backup's file.  The backup
    // rolls the journal back before it makes anything, so it takes a name of
    // its own and nothing it made is ever rolled back.
    std::string announced;
    for (int call = 1; call < 200 && announced.empty(); ++call) {
        CliEnv crash;
        crash.vars.push_back({"IMGMERGE_FAULT", "crash@" + std::to_string(call)});
        const CliResult run = chain.Run(Merge(1, 3), crash);
        ASSERT_EQ(run.status, kCrashStatus) << "the merge ended before creating an image file: " << run.Describe();
        const std::string named = NewestCreation(chain.Folder());
        if (named.ends_with(".kzi") && !fs::exists(named)) {
            announced = named;
            break;
        }
        ASSERT_EQ(chain.Run({"recover", chain.Folder()}).status, 0);
    }
    ASSERT_FALSE(announced.empty()) << "no crash fell between a creation record and its create";
    SCOPED_TRACE("announced " + announced);
    for (const auto& command : std::vector<std::vector<std::string>>{{"list", chain.Set()}, {"verify", chain.Set()}}) {
        EXPECT_NE(chain.Run(command).status, 0) << command[0];
        EXPECT_FALSE(fs::exists(announced)) << command[0] << " made the announced file";
    }

    const CliResult backup = chain.Run({"backup", chain.Set(), "--volume", dir / "vol0.img", "--kind", "incremental"});
    ASSERT_EQ(backup.status, 0) << backup.Describe();
    EXPECT_NE(backup.err.find("was rolled back first"), std::string::npos) << backup.err;
    EXPECT_FALSE(fs::exists(chain.Folder() + "/VORecovery"));
    const auto afterBackup = chain.Snapshot();
    const CliResult recover = chain.Run({"recover", chain.Folder(), "--json"});
    EXPECT_EQ(ResultRecord(recover.out)["action"], "nothing") << recover.Describe();
    EXPECT_TRUE(chain.Snapshot() == afterBackup) << "nothing the backup made is rolled back";
    EXPECT_EQ(chain.ListedKinds().size(), 5u);
    EXPECT_EQ(chain.Run({"verify", chain.Set()}).status, 0);
    EXPECT_EQ(chain.CheckRestores(), "");
}

}  // namespace
}  // namespace imgmerge::test
