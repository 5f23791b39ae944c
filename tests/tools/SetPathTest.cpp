// Every command reads SET the same way: DIR/NAME, an image file of the set,
// the set's folder when it holds one set, each with or without a trailing
// slash; a folder with several sets, or none, is refused by every command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture, so both start from a set of exactly two versions in a folder of
// their own, whatever the other test added or merged.
class SetPathTest : public ::testing::Test {
protected:
    // Makes versions 0 and 1, the least that the merge of 0 to 1 and the restore of version 1 in
    // Commands can work on. The volume is saved once and not changed between the two backups, so
    // both hold the same bytes. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(41));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        for (const char* kind : {"full", "incremental"}) {
            const CliResult run = Backup(set, kind);
            ASSERT_EQ(run.status, 0) << run.Describe();
        }
    }
    CliResult Backup(const std::string& target, const char* kind) {
        return RunImgMerge({"backup", target, "--volume", volume.Path(), "--kind", kind});
    }
    // Counts through the plain DIR/NAME path rather than the form under test, so a backup that a
    // form sent to some other set shows up as a version missing here.
    size_t Versions() {
        const CliResult run = RunImgMerge({"list", set, "--json"});
        return ResultRecord(run.out)["versions"].size();
    }
    // Every command in turn over one form of SET; each version restores to
    // the volume, which never changes.
    std::vector<std::vector<std::string>> Commands(const std::string& form, const std::string& output) {
        // Merge and prune run dry and the backup comes last, so the commands before it all see the
        // same versions, and one pass over the list adds exactly one.
        return {
            {"list", form},
            {"verify", form},
            {"restore", form, "--version", "1", "--output", output},
            {"merge", form, "--begin", "0", "--end", "1", "--dry-run"},
            {"prune", form, "--keep-last", "1", "--dry-run"},
            {"recover", form},
            {"backup", form, "--volume", volume.Path(), "--kind", "incremental"},
        };
    }

    // The folder is declared first because the set's path and the volume's path are built from it,
    // and members are initialized in the order of their declaration.
    TempFolder dir;
    std::string set = dir / "sets/disk";
    CTestVolume volume{dir / "vol.img", 256 * 1024};
};

TEST_F(SetPathTest, EveryCommandTakesEveryFormOfSet) {
    const std::vector<std::string> forms = {
        set, set + "/", dir / "sets/disk_0.kzi", dir / "sets/disk_1.kzi/", dir / "sets", dir / "sets/", dir / "sets//",
    };
    int n = 0;
    for (const std::string& form : forms) {
        // A fresh output name for each form, so that a match below can't come from the file an
        // earlier form restored.
        const std::string output = dir / ("out" + std::to_string(n++));
        for (const auto& args : Commands(form, output)) {
            SCOPED_TRACE(args[0] + " " + form);
            const size_t before = Versions();
            const CliResult run = RunImgMerge(args);
            ASSERT_EQ(run.status, 0) << run.Describe();
            const std::string said = args[0] == "list"      ? "image set disk in " + (dir / "sets")
                                     : args[0] == "recover" ? "nothing to do"
                                                            : "";
            EXPECT_NE(run.out.find(said), std::string::npos) << run.out;
            // Only restore writes the output file, so the comparison is made for that command
            // alone.
            EXPECT_TRUE(args[0] != "restore" || ReadFileBytes(output) == volume.Bytes());
            // The backup went to this set, not a set of another name.
            EXPECT_EQ(Versions(), before + (args[0] == "backup")) << run.Describe();
        }
    }
    // The forms change a set as well as they read it.
    const size_t before = Versions();
    // The seven forms each added a version to the first two, which makes nine, 0 to 8. Merging 1
    // and 2 into one leaves eight, and the prune below brings those down to two, numbered 0 and 1.
    CliResult run = RunImgMerge({"merge", dir / "sets/", "--begin", "1", "--end", "2"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(Versions(), before - 1);
    run = RunImgMerge({"prune", set + "/", "--keep-last", "2"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(Versions(), 2u);
    for (const char* version : {"0", "1"}) {
        // Both versions are restored to the same file, so the second needs --force to write over
        // the first.
        run = RunImgMerge(
            {"restore", dir / "sets/disk_0.kzi", "--version", version, "--output", dir / "last", "--force"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(ReadFileBytes(dir / "last") == volume.Bytes()) << "version " << version;
    }
    EXPECT_TRUE(fs::exists(dir / "sets/.disk.lock"));
    // A lock's name is a dot, the set's name and ".lock". Taking the name from what follows the
    // last slash of "sets/" would leave it out and give "..lock".
    EXPECT_FALSE(fs::exists(dir / "sets/..lock")) << "a folder form takes the set's own lock";
}

TEST_F(SetPathTest, AFolderWithSeveralSetsOrNoneIsRefusedByEveryCommand) {
    ASSERT_EQ(Backup(dir / "sets/other", "full").status, 0);
    fs::create_directories(dir / "empty");
    // The form ends in a slash, yet the message must join the folder and NAME with a single one.
    for (const auto& args : Commands(dir / "sets/", dir / "out")) {
        if (args[0] == "recover") continue;  // a folder is what recover works on
        SCOPED_TRACE(args[0]);
        const CliResult run = RunImgMerge(args);
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find("holds 2 image sets (disk, other); name one of them as " + (dir / "sets/NAME")),
                  std::string::npos)
            << run.err;
    }
    // The list includes backup, so an empty folder given as SET must not start a new set either.
    // The status is 1 here, against 2 for a folder with several sets.
    for (const auto& args : Commands(dir / "empty", dir / "out")) {
        if (args[0] == "recover") continue;
        SCOPED_TRACE(args[0]);
        const CliResult run = RunImgMerge(args);
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_NE(run.err.find("the folder " + (dir / "empty") + " holds no image set"), std::string::npos) << run.err;
    }
    // Restore was among the refused commands in both loops, and neither refusal may leave an
    // output file behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(RunImgMerge({"recover", dir / "sets/"}).status, 0);
    EXPECT_EQ(RunImgMerge({"recover", dir / "sets/other_0.kzi"}).status, 0);
}

}  // namespace
}  // namespace imgmerge::test
