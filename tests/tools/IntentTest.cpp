// The program does what was asked, or says why not: protection only where
// --encrypt asked for it, a set folder made when missing and refused with
// the system's reason when it cannot be written, a volume restored to
// standard output, and list shows each version's layout.
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/BackupIntent.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// Runs imgmerge on a terminal of its own (all three standard streams);
// returns its exit status, with what it wrote in *text.
int RunOnTerminal(const std::vector<std::string>& args, std::string* text) {
    std::string program = ImgMergeProgram();
    // execv wants pointers to writable characters, so the arguments are copied. The pointers in
    // argv stay good because neither the copy nor program changes after they are taken.
    std::vector<std::string> copy = args;
    std::vector<char*> argv{program.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error, the parent the
    // other end of it. argv is built beforehand, so the child has little left to do before execv.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv("IMGMERGE_LOG", "", 1);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; 127 is the shell's status for a command that could not be
        // run.
        _exit(127);
    }
    char buffer[4096];
    // Linux reports the end of a terminal as a read error (EIO) once the child's side is closed,
    // so 0 and -1 both end the loop. Reading comes before waitpid: a child that fills the
    // terminal's buffer would otherwise block while the parent waits for it.
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    // A child killed by a signal gives 128 plus the signal's number, as in a shell, so it cannot
    // pass for one of the exit statuses expected here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class IntentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937_64 rnd(TestSeed(101));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
    }
    // Builds the arguments only, so that a test can add options before it runs them.
    std::vector<std::string> Backup(const std::string& set, const char* kind) {
        return {"backup", set, "--volume", volume.Path(), "--kind", kind};
    }
    // Declared before volume, whose initializer uses it: members are built in the order they are
    // declared and destroyed in reverse.
    TempFolder dir;
    CTestVolume volume{dir / "vol.img", 512 << 10};
};

TEST_F(IntentTest, OnlyEncryptProtectsANewSetAndEveryResultSaysWhetherItIs) {
    // A password in the environment is not a request for protection: the first backup has one at
    // hand and must still write a plain set and say so on standard error.
    CliEnv password;
    password.vars.push_back({"IMGMERGE_PASSWORD", "secret words"});
    const std::string plain = dir / "plain/disk";
    CliResult run = RunImgMerge(Backup(plain, "full"), password);
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.out.find("; not password-protected"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("only --encrypt protects it"), std::string::npos) << run.err;
    EXPECT_EQ(ResultRecord(RunImgMerge({"list", plain, "--json"}).out)["protected"], false);

    // Protection is chosen at the first backup: --encrypt later is misuse and writes nothing.
    const auto before = ReadWholeFile(dir / "plain/disk_0.kzi");
    std::vector<std::string> encrypt = Backup(plain, "incremental");
    encrypt.push_back("--encrypt");
    run = RunImgMerge(encrypt, password);
    EXPECT_EQ(run.status, 2) << run.Describe();
    EXPECT_NE(run.err.find("--encrypt cannot protect an existing set"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "plain/disk_1.kzi"));
    // Compared byte for byte, so the refused backup may not even have touched the existing file.
    EXPECT_EQ(ReadWholeFile(dir / "plain/disk_0.kzi"), before);

    const std::string secret = dir / "secret/disk";
    encrypt = Backup(secret, "full");
    encrypt.push_back("--encrypt");
    encrypt.push_back("--json");
    run = RunImgMerge(encrypt, password);
    ASSERT_EQ(run.status, 0) << run.Describe();
    // With --json standard output belongs to the record, so the sentence for people is looked for
    // on standard error.
    EXPECT_NE(run.err.find("; password-protected"), std::string::npos) << run.err;
    EXPECT_EQ(ResultRecord(run.out)["protected"], true);
    // No --encrypt this time: an existing set keeps the protection it was made with, and the
    // password is needed only to go on with it.
    run = RunImgMerge(Backup(secret, "incremental"), password);
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.out.find("; password-protected"), std::string::npos) << run.out;
}

TEST_F(IntentTest, BackupMakesAMissingSetFolderForItsOwnerOnly) {
    const std::string folder = dir / "new";
    CliResult run = RunImgMerge(Backup(folder + "/disk", "full"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so an
    // unexpected special bit fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Only the set's own folder: a missing parent is a mistake to report.
    run = RunImgMerge(Backup(dir / "no/such/disk", "full"));
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("nor does its parent"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "no"));
}

// A read-only view of a folder (a read-only bind mount: root ignores the
// permission bits, a mount does not), unmounted at the end.
class CReadOnlyMount {
public:
    CReadOnlyMount(const std::string& source, const std::string& target) {
        // Mounting needs privileges, and create_directories returns false for a folder that is
        // already there, so the target must be new. In either case m_path stays empty and Usable()
        // is false.
        if (geteuid() != 0 || !fs::create_directories(target)) return;
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        // Set as soon as the first mount stands, so that the destructor unmounts it even if the
        // second call fails.
        m_path = target;
        // A bind mount does not take the read-only flag when it is made; a remount of it has to
        // add the flag.
        if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) m_readOnly = false;
    }
    ~CReadOnlyMount() {
        // MNT_DETACH takes the mount out of the tree even while something still uses it. In the
        // test this object is local and goes before the fixture's folder, so the folder is not
        // removed with the mount still in it.
        if (!m_path.empty()) umount2(m_path.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    CReadOnlyMount(const CReadOnlyMount&) = delete;
    CReadOnlyMount& operator=(const CReadOnlyMount&) = delete;
    bool Usable() const { return !m_path.empty() && m_readOnly; }

private:
    std::string m_path;
    bool m_readOnly = true;
};

TEST_F(IntentTest, AReadOnlySetFolderIsNamedWithTheSystemsReason) {
    fs::create_directories(dir / "sets");
    CliResult run = RunImgMerge(Backup(dir / "sets/disk", "full"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    // Made through the writable path before the mount, so that a first backup into an existing
    // empty folder can be tried on the read-only side.
    fs::create_directories(dir / "sets/new");
    CReadOnlyMount readOnly(dir / "sets", dir / "ro");
    if (!readOnly.Usable()) GTEST_SKIP() << "no read-only bind mount can be made here";

    const auto files = ReadWholeFile(dir / "sets/disk_0.kzi");
    for (const std::string& set : {dir / "ro/disk", dir / "ro/new/disk"}) {
        SCOPED_TRACE(set);
        // The existing set takes an incremental backup and the empty folder a full one, so both
        // ways of starting to write meet the read-only folder.
        run = RunImgMerge(Backup(set, set == dir / "ro/disk" ? "incremental" : "full"));
        EXPECT_EQ(run.status, 4) << run.Describe();
        const std::string folder = fs::path(set).parent_path().string();
        EXPECT_NE(run.err.find("cannot write into the folder " + folder + ": Read-only file system"), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("remove"), std::string::npos) << "nothing was made, nothing to remove: " << run.err;
        EXPECT_EQ(run.err.find(volume.Path()), std::string::npos) << "the source is not to blame: " << run.err;
    }
    // Checked through the writable path, which shows the same files as the mount.
    EXPECT_EQ(ReadWholeFile(dir / "sets/disk_0.kzi"), files);
    EXPECT_FALSE(fs::exists(dir / "sets/disk_1.kzi"));

    // What a backup cut short left (named by its record) cannot go either: recover says why.
    {
        // The record is begun and names file 1, and the object goes out of scope with nothing more
        // done, as if the backup had stopped there. The file written next plays the part of what
        // it left behind.
        host::CBackupIntent intent;
        ASSERT_EQ(intent.Begin(dir / "sets", "disk", 1, 1), RC_OK);
        ASSERT_EQ(intent.NoteFile(1), RC_OK);
    }
    ASSERT_TRUE(WriteWholeFile(dir / "sets/disk_1.kzi", std::string(8192, '\x01')));
    run = RunImgMerge({"recover", dir / "ro"});
    EXPECT_EQ(run.status, 4) << run.Describe();
    EXPECT_NE(run.err.find("cannot write into the folder " + (dir / "ro")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(dir / "sets/disk_1.kzi"));
}

TEST_F(IntentTest, RestoreWritesTheVolumeToStandardOutput) {
    const std::string set = dir / "sets/disk";
    CliResult run = RunImgMerge(Backup(set, "full"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    run = RunImgMerge({"restore", set, "--version", "0", "--output", "-"});
    // Shows standard error alone on failure, as standard output holds the volume's raw bytes.
    ASSERT_EQ(run.status, 0) << run.err;
    // Exact equality also proves that no message was mixed into the volume's bytes.
    EXPECT_TRUE(std::vector<uint8_t>(run.out.begin(), run.out.end()) == volume.Bytes());
    EXPECT_NE(run.err.find("restored volume 0 of version 0"), std::string::npos) << run.err;
    // The dash must mean standard output, not a file of that name in the current folder.
    EXPECT_FALSE(fs::exists("-"));
    // The record and the volume would share standard output, so the two options together are
    // misuse.
    run = RunImgMerge({"restore", set, "--version", "0", "--output", "-", "--json"});
    EXPECT_EQ(run.status, 2) << run.Describe();
    // A volume is not poured onto a terminal.
    std::string shown;
    EXPECT_EQ(RunOnTerminal({"restore", set, "--version", "0", "--output", "-"}, &shown), 2) << shown;
    EXPECT_NE(shown.find("which is a terminal"), std::string::npos) << shown;
    // The volume has 524288 bytes, so less than 4096 on the terminal shows that it was refused
    // before its contents were written.
    EXPECT_LT(shown.size(), 4096u);
}

TEST_F(IntentTest, ListShowsEachVersionsLayoutAndTimesWithTheirOffset) {
    const std::string set = dir / "sets/disk";
    std::vector<std::string> full = Backup(set, "full");
    for (const char* option : {"--block-size", "16K", "--compress", "lz4"}) full.push_back(option);
    CliResult run = RunImgMerge(full);
    ASSERT_EQ(run.status, 0) << run.Describe();
    run = RunImgMerge({"list", set});
    ASSERT_EQ(run.status, 0) << run.Describe();
    // Searched for anywhere in the listing: a time with its offset, then 0-0, the block size, the
    // compression, and one volume of 512.0 KiB. The columns may be padded by any number of spaces.
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex(R"(\d\d:\d\d:\d\d [+-]\d\d:\d\d +0-0 .* 16\.0 KiB +lz4 +1: 512\.0 KiB)")))
        << run.out;
    run = RunImgMerge({"list", set, "--json"});
    const nlohmann::json version = ResultRecord(run.out)["versions"][0];
    EXPECT_EQ(version["block_size"], 16384);
    EXPECT_EQ(version["compression"], "lz4");
    // Sizes are plain byte counts in the record: 512 << 10 is 524288, against the 512.0 KiB shown
    // to people.
    EXPECT_EQ(version["volume_sizes"], nlohmann::json::array({512 << 10}));
    // regex_match must cover the whole string, so the record's time may carry nothing beyond the
    // date, a T, the time and the offset.
    EXPECT_TRUE(std::regex_match(version["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << version["time"];
}

}  // namespace
}  // namespace imgmerge::test
