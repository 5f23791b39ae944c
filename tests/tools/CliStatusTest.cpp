// How the program answers: exit statuses, the one-line failure report, help
// for every command, JSON Lines, the progress line and where a password may
// come from.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// One set is made for the whole suite: sets/disk with version 0, a full backup, and version 1, an
// incremental. The tests depend on exactly these two versions, so none may add a version to it or
// change the shared volume files.
class CliStatusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new TempFolder();
        fs::create_directories(*shared / "sets");
        std::mt19937_64 rnd(TestSeed(5));
        CTestVolume volume(*shared / "vol.img", 256 * 1024);
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        // Half the size of vol.img, for the case that must fail with "same size".
        CTestVolume other(*shared / "other.img", 128 * 1024);
        other.FillMixed(rnd);
        ASSERT_TRUE(other.Save());
        // Stands for a user's file that a restore may not overwrite without --force; its one byte
        // is checked afterwards.
        ASSERT_TRUE(WriteWholeFile(*shared / "existing.img", "x"));
        // The order matters: an incremental backup of a set with no version is refused, as a case
        // below shows.
        for (const char* kind : {"full", "incremental"}) {
            const CliResult run =
                RunImgMerge({"backup", *shared / "sets/disk", "--volume", *shared / "vol.img", "--kind", kind});
            ASSERT_EQ(run.status, 0) << run.Describe();
        }
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    static std::string Path(const std::string& name) { return *shared / name; }

    static TempFolder* shared;
};
TempFolder* CliStatusTest::shared = nullptr;

struct StatusCase {
    std::vector<std::string> args;  // "@x" stands for the shared folder's x
    int status;
    const char* said;  // text standard error holds
};

// Runs each case as its own process against the shared folder. Status 2 stands for a misuse,
// status 1 for a well-formed command that failed, for example on a missing file.
TEST_F(CliStatusTest, EveryMisuseAndFailureHasItsStatusAndSaysWhy) {
    // The cases lean on the set-up: "versions 0 to 1" and "1 volume(s)" describe sets/disk, and
    // naming vol.img twice asks for two volumes where the set has one. In "bad\x01name" the n ends
    // the hex escape; a letter from a to f there would be read as part of it. An unknown command
    // must leave standard output empty even with --json.
    const StatusCase cases[] = {
        {{}, 2, "subcommand"},
        {{"frob"},
         2,
         "unknown command frob; the commands are backup, list, verify, restore, merge, prune, serve, recover, completion"},
        {{"frob", "--version", "3"}, 2, "unknown command frob"},
        {{"--json", "frob", "@sets/disk"}, 2, "unknown command frob"},
        {{"backup", "@sets/disk", "--volume", "@vol.img"}, 2, "--kind"},
        {{"backup", "@sets/disk", "--volume", "@vol.img", "--kind", "weekly"}, 2, "--kind"},
        {{"backup", "@sets/new", "--volume", "@vol.img", "--kind", "incremental"}, 2, "must be --kind full"},
        {{"backup", "@sets/new", "--volume", "@vol.img", "--kind", "full", "--block-size", "6K"},
         2,
         "multiple of 4 KiB"},
        {{"backup", "@sets/new", "--volume", "@vol.img", "--kind", "full", "--block-size", "lots"}, 2, "not a size"},
        {{"backup", "@sets/new", "--volume", "@vol.img", "--kind", "full", "--max-file-size", "1K"}, 2, "64 KiB"},
        {{"backup", "@sets/new", "--volume", "@vol.img", "--kind", "full", "--max-file-size", "0"},
         2,
         "at least 64 KiB, the smallest image file"},
        {{"backup", "@sets/new", "--volume", "@vol.img", "--kind", "full", "--block-size", "0"},
         2,
         "multiple of 4 KiB"},
        {{"backup", "@sets/new", "--volume", "@vol.img", "--kind", "full", "--compress", "zip"}, 2, "--compress"},
        {{"backup", "@sets/bad\x01name", "--volume", "@vol.img", "--kind", "full"}, 2, "cannot name image files"},
        {{"backup", "@sets/disk", "--volume", "@vol.img", "--volume", "@vol.img", "--kind", "incremental"},
         2,
         "same volumes"},
        {{"backup", "@sets/disk", "--volume", "@other.img", "--kind", "differential"}, 2, "same size"},
        {{"backup", "@sets/disk", "--volume", "@sets", "--kind", "full"}, 2, "neither a file nor a block device"},
        {{"backup", "@no/such/folder/set", "--volume", "@vol.img", "--kind", "full"}, 1, "(file not found)"},
        {{"backup", "@sets/disk", "--volume", "@missing.img", "--kind", "incremental"}, 1, "(file not found)"},
        {{"list", "@sets/none"}, 1, "(file not found)"},
        {{"list", "@sets/disk", "--progress", "sometimes"}, 2, "--progress"},
        {{"verify", "@sets/disk", "--version", "7"}, 2, "versions 0 to 1"},
        {{"restore", "@sets/disk", "--output", "@out.img"}, 2, "--version"},
        {{"restore", "@sets/disk", "--version", "9", "--output", "@out.img"}, 2, "versions 0 to 1"},
        {{"restore", "@sets/disk", "--version", "0", "--volume", "3", "--output", "@out.img"}, 2, "1 volume(s)"},
        {{"restore", "@sets/disk", "--version", "0", "--output", "@existing.img"}, 2, "--force"},
        {{"restore", "@sets/disk", "--version", "0", "--output", "@sets"}, 2, "neither a file nor a block device"},
        {{"recover", "@no-such-folder"}, 2, "is not a folder"},
    };
    for (const StatusCase& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            // rfind from position 0 tests for a prefix: "@sets/disk" becomes the path of sets/disk
            // in the shared folder, and "--kind" is passed as it is. shown keeps the short form
            // for the failure message.
            args.push_back(a.rfind('@', 0) == 0 ? Path(a.substr(1)) : a);
            shown += " " + a;
        }
        SCOPED_TRACE("imgmerge" + shown);
        const CliResult run = RunImgMerge(args);
        EXPECT_EQ(run.status, c.status) << run.Describe();
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        if (c.status == 1) {
            // One line: what failed and why in words, the trace file; no code names.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(run.err.find(" 0x"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("RC_"), std::string::npos) << run.err;
            // The path begins with /tmp/ because no trace file is given, so CCliProcess puts it in
            // its own temporary folder.
            EXPECT_NE(run.err.find("see the trace file /tmp/"), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(Path("out.img")));
    EXPECT_EQ(ReadWholeFile(Path("existing.img")), "x");
}

TEST_F(CliStatusTest, EveryCommandHasItsHelp) {
    // Each entry pairs a command with words its help must hold; the empty name stands for the
    // program's own help, asked for without a command.
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"",
         {"backup", "list", "verify", "restore", "recover", "--json", "--progress", "--password-file", "Exit status"}},
        {"backup",
         {"--volume", "--kind", "--compress", "--password-file", "--max-file-size", "--block-size", "--encrypt"}},
        {"list", {"SET"}},
        {"verify", {"--version"}},
        {"restore", {"--version", "--volume", "--output", "--force"}},
        {"recover", {"DIR"}},
    };
    for (const auto& [command, options] : commands) {
        SCOPED_TRACE("imgmerge " + command + " --help");
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        args.push_back("--help");
        const CliResult run = RunImgMerge(args);
        EXPECT_EQ(run.status, 0) << run.Describe();
        for (const std::string& option : options) EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
}

// Covers a success, a failure with status 1 and a misuse with status 2. Standard output must hold
// nothing but JSON, as JsonLines fails the test for any other line.
TEST_F(CliStatusTest, JsonResultsAndErrorsAreJsonLinesOnStandardOutput) {
    const CliResult list = RunImgMerge({"list", Path("sets/disk"), "--json"});
    ASSERT_EQ(list.status, 0) << list.Describe();
    const nlohmann::json result = ResultRecord(list.out);
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["command"], "list");
    EXPECT_EQ(result["set"], "disk");
    // Version 0 is the full backup and version 1 the incremental on top of it, hence base_version
    // 0.
    ASSERT_EQ(result["versions"].size(), 2u);
    EXPECT_EQ(result["versions"][1]["kind"], "incremental");
    EXPECT_EQ(result["versions"][1]["base_version"], 0);
    EXPECT_EQ(result["versions"][0]["volumes"], 1);
    EXPECT_NE(list.err.find("version  kind"), std::string::npos) << "the table goes to standard error";

    const CliResult missing = RunImgMerge({"list", Path("sets/none"), "--json"});
    EXPECT_EQ(missing.status, 1);
    const auto lines = JsonLines(missing.out);
    ASSERT_EQ(lines.size(), 1u) << missing.out;
    EXPECT_EQ(lines[0]["type"], "error");
    EXPECT_EQ(lines[0]["exit_status"], 1);
    // The JSON record gives the code's name to programs, though the plain report must not contain
    // "RC_".
    EXPECT_EQ(lines[0]["code"], "RC_FILE_NOT_FOUND");
    EXPECT_FALSE(lines[0]["trace_file"].get<std::string>().empty());

    const CliResult misuse = RunImgMerge({"verify", Path("sets/disk"), "--version", "5", "--json"});
    EXPECT_EQ(misuse.status, 2);
    const auto misuseLines = JsonLines(misuse.out);
    ASSERT_EQ(misuseLines.size(), 1u);
    EXPECT_EQ(misuseLines[0]["kind"], "misuse");
}

// A carriage return is the sign of a drawn progress line. The same restore runs four times, and
// the later argument lists are built by adding to earlier ones.
TEST_F(CliStatusTest, ProgressIsDrawnOnlyOnATerminalOrWhenAskedFor) {
    // --force lets the later runs write over the progress.img that the first one made.
    const std::vector<std::string> restore = {"restore", Path("sets/disk"), "--version",         "1",
                                              "--force", "--output",        Path("progress.img")};
    // Standard error is a file here: nothing is drawn by default.
    CliResult run = RunImgMerge(restore);
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_EQ(run.out.find('\r'), std::string::npos);

    std::vector<std::string> always = restore;
    always.insert(always.end(), {"--progress", "always"});
    run = RunImgMerge(always);
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("\rrestore "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find('%'), std::string::npos);

    // With --json the progress is JSON Lines on standard output, ending finished.
    std::vector<std::string> json = restore;
    json.push_back("--json");
    run = RunImgMerge(json);
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    std::vector<nlohmann::json> progress;
    for (const auto& line : JsonLines(run.out))
        if (line["type"] == "progress") progress.push_back(line);
    // At least an opening and a closing record; size is checked with ASSERT because front and back
    // need a vector that is not empty.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front()["done"], 0);
    EXPECT_EQ(progress.back()["finished"], true);
    EXPECT_EQ(progress.back()["done"], progress.back()["total"]);
    EXPECT_EQ(progress.back()["percent"], 100.0);

    json.insert(json.end(), {"--progress", "never"});
    run = RunImgMerge(json);
    ASSERT_EQ(run.status, 0);
    for (const auto& line : JsonLines(run.out)) EXPECT_NE(line["type"], "progress");
}

// ---- passwords -------------------------------------------------------------------

class CliPasswordTest : public ::testing::Test {
protected:
    // Each test gets its own encrypted set with one version, because some tests add versions,
    // change the volume or expect exact counts.
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(11));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        // The CR LF end checks that both characters are cut off: the tests open the same set
        // through IMGMERGE_PASSWORD with the bare text. The wrong file differs in its last
        // character.
        ASSERT_TRUE(WriteWholeFile(dir / "pw", "open sesame 7\r\n"));
        ASSERT_TRUE(WriteWholeFile(dir / "wrong", "open sesame 8\n"));
        // A trace file in dir outlives the runs, so a test can search it for passwords after the
        // program has ended.
        env.traceFile = dir / "trace.log";
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "full", "--encrypt",
                                           "--password-file", dir / "pw"},
                                          env);
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    // Returns a copy, so env itself stays without a password for the runs that must do without
    // one.
    CliEnv WithVariable(const std::string& password) const {
        CliEnv e = env;
        e.vars.push_back({"IMGMERGE_PASSWORD", password});
        return e;
    }

    // dir must stay first: members are initialised in the order of declaration, and set and volume
    // build their paths from it.
    TempFolder dir;
    std::string set = dir / "sets/disk";
    CTestVolume volume{dir / "vol.img", 192 * 1024};
    CliEnv env;
};

TEST_F(CliPasswordTest, ThePasswordComesFromTheFileOrTheEnvironment) {
    // The file's first line without its line end is the password.
    CliResult run = RunImgMerge({"verify", set, "--password-file", dir / "pw"}, env);
    EXPECT_EQ(run.status, 0) << run.Describe();
    run = RunImgMerge({"verify", set}, WithVariable("open sesame 7"));
    EXPECT_EQ(run.status, 0) << run.Describe();
    // The file wins over the environment.
    run = RunImgMerge({"verify", set, "--password-file", dir / "pw"}, WithVariable("nonsense"));
    EXPECT_EQ(run.status, 0) << run.Describe();
    // An incremental takes the set's password; the restore gives the bytes back.
    volume.Bytes()[4096] ^= 0xFF;
    // The flip with 0xFF changes the byte whatever it was, and only Save brings it to the file
    // that the backup reads.
    ASSERT_TRUE(volume.Save());
    run =
        RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental"}, WithVariable("open sesame 7"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    run = RunImgMerge({"restore", set, "--version", "1", "--output", dir / "out"}, WithVariable("open sesame 7"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(dir / "out") == volume.Bytes());
}

// Three ways to fail: a wrong password is status 1, no password at all is status 2, and a password
// file that does not exist is status 1.
TEST_F(CliPasswordTest, AWrongOrMissingPasswordIsRefusedAndNeverShown) {
    CliResult run = RunImgMerge({"restore", set, "--version", "0", "--output", dir / "out"}, WithVariable("guess"));
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("(wrong password)"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out"));
    run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental", "--password-file",
                       dir / "wrong"},
                      env);
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("(wrong password)"), std::string::npos);
    EXPECT_EQ(RunImgMerge({"list", set, "--json"}, env).status, 0) << "the failed backup left nothing";
    EXPECT_EQ(ResultRecord(RunImgMerge({"list", set, "--json"}, env).out)["versions"].size(), 1u);

    // No file, no variable and no terminal to ask on: a misuse that says what to do.
    run = RunImgMerge({"verify", set}, env);
    // CCliProcess starts the program in a session without a terminal and with /dev/null as input,
    // so it must fail here rather than wait for someone to type.
    EXPECT_EQ(run.status, 2) << run.Describe();
    EXPECT_NE(run.err.find("--password-file"), std::string::npos);
    EXPECT_NE(run.err.find("IMGMERGE_PASSWORD"), std::string::npos);
    // list still shows the versions, without the volumes it needs the password for.
    run = RunImgMerge({"list", set, "--json"}, env);
    EXPECT_EQ(run.status, 0) << run.Describe();
    // null means unknown here, unlike the count of 1 that the JSON test expects for a set without
    // encryption.
    EXPECT_TRUE(ResultRecord(run.out)["versions"][0]["volumes"].is_null());

    run = RunImgMerge({"verify", set, "--password-file", dir / "no-such-file"}, env);
    EXPECT_EQ(run.status, 1) << run.Describe();

    const std::string trace = ReadWholeFile(dir / "trace.log");
    // Makes sure there is a trace at all, or the searches below would pass on an empty text.
    EXPECT_FALSE(trace.empty());
    for (const char* secret : {"open sesame", "guess"}) EXPECT_EQ(trace.find(secret), std::string::npos);
    // A password kept as UTF-16 would escape the search above, with each letter taking two bytes.
    // The six letters become 12 bytes in the machine's own byte order, and the length is given
    // because the bytes include zeros.
    std::u16string wide = u"sesame";
    const std::string wideBytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    EXPECT_EQ(trace.find(wideBytes), std::string::npos);
}

// Each file breaks one rule: a first line with nothing in it, 64 characters where 63 is the most,
// and a lone byte E9, which is not valid UTF-8.
TEST_F(CliPasswordTest, PasswordsTheSetCannotTakeAreRefused) {
    ASSERT_TRUE(WriteWholeFile(dir / "empty", "\n"));
    ASSERT_TRUE(WriteWholeFile(dir / "long", std::string(64, 'p')));
    ASSERT_TRUE(WriteWholeFile(dir / "latin1", "caf\xE9"));
    for (const char* file : {"empty", "long", "latin1"}) {
        SCOPED_TRACE(file);
        const CliResult run = RunImgMerge({"backup", dir / "sets/fresh", "--volume", volume.Path(), "--kind", "full",
                                           "--encrypt", "--password-file", dir / file},
                                          env);
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find("password"), std::string::npos);
    }
    // No image file may be left: the backup below uses the same set name and has to start it anew.
    EXPECT_FALSE(fs::exists(dir / "sets/fresh_0.kzi"));
    // 63 units is the longest the set keeps.
    ASSERT_TRUE(WriteWholeFile(dir / "longest", std::string(63, 'p')));
    const CliResult run = RunImgMerge({"backup", dir / "sets/fresh", "--volume", volume.Path(), "--kind", "full",
                                       "--encrypt", "--password-file", dir / "longest"},
                                      env);
    EXPECT_EQ(run.status, 0) << run.Describe();
}

// An incremental that asks for other settings still succeeds: the set's own values are kept and
// each ignored option is named on standard error.
TEST_F(CliPasswordTest, OptionsTheSetFixesAreTakenFromTheSet) {
    const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental", "--json",
                                       "--compress", "zlib", "--block-size", "16K"},
                                      WithVariable("open sesame 7"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    const nlohmann::json result = ResultRecord(run.out);
    EXPECT_EQ(result["compression"], "lz4") << "a new set's default";
    // The set's own 64 KiB, not the 16384 that 16K asks for.
    EXPECT_EQ(result["block_size"], 65536);
    // True without --encrypt on this command line, as the set was made with it.
    EXPECT_EQ(result["encrypted"], true);
    EXPECT_NE(run.err.find("--compress zlib is not used"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--block-size is not used"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace imgmerge::test
