// A backup killed at any moment never stops the next one: its intent record
// names the files it began, so the next backup (or recover) removes exactly
// those, says so, and every earlier version restores as before.  Without a
// record nothing that may belong to a complete version is removed.  Readers
// run beside a backup; a failed first backup leaves the folder as it found it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CliRun.h"
#include "platform/DurabilityJournal.h"
#include "support/DurabilityModel.h"
#include "support/SweepSupport.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/BackupIntent.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;
using host::BackupIntentRecord;
using host::CBackupIntent;

constexpr int kCrashStatus = 86;  // the platform layer's simulated crash

bool IsLockFile(const std::string& name) { return name.ends_with(".lock") || name.ends_with(".backup-lock"); }

// Every file of a folder but the lock files, by name, with its bytes.
using FolderFiles = std::map<std::string, std::string>;
FolderFiles ReadFolder(const std::string& folder) {
    FolderFiles files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsLockFile(name)) files[name] = ReadWholeFile(it->path().string());
    }
    return files;
}

// Puts the folder back to `files` (lock files aside).
void ResetFolder(const std::string& folder, const FolderFiles& files) {
    fs::create_directories(folder);
    for (const auto& [name, bytes] : ReadFolder(folder))
        if (!files.count(name)) fs::remove(folder + "/" + name);
    for (const auto& [name, bytes] : files) ASSERT_TRUE(WriteWholeFile(folder + "/" + name, bytes));
}

size_t ImageFiles(const FolderFiles& files) {
    size_t n = 0;
    for (const auto& [name, bytes] : files) n += name.ends_with(".kzi");
    return n;
}

// The mutating calls of a run, numbered as the fault layer counts them, from
// its durability journal: a folder sync belongs to the call that made it, and
// a time change carries its own file sync.
std::vector<plat::journal::Record> CountedCalls(const std::string& journal) {
    std::vector<plat::journal::Record> records, calls;
    if (!plat::journal::ReadJournal(journal, &records)) return calls;
    for (const auto& r : records) {
        using plat::journal::RecordOp;
        if (r.op == RecordOp::FolderSync || r.op == RecordOp::SetAttributes) continue;
        if (r.op == RecordOp::FileSync && !calls.empty() && calls.back().op == RecordOp::SetTime &&
            calls.back().ino == r.ino)
            continue;
        calls.push_back(r);
    }
    return calls;
}

// The moments of a backup at which it is killed.
enum class Moment { BeforeRecord, AfterRecord, BetweenFiles, BeforeRecordGoes, AfterRecordGoes };
const char* MomentName(Moment m) {
    switch (m) {
    case Moment::BeforeRecord: return "before the record";
    case Moment::AfterRecord: return "after the record";
    case Moment::BetweenFiles: return "between two files";
    case Moment::BeforeRecordGoes: return "after the last file, before the record goes";
    default: return "after the record goes";
    }
}
constexpr Moment kMoments[] = {Moment::BeforeRecord, Moment::AfterRecord, Moment::BetweenFiles,
                               Moment::BeforeRecordGoes, Moment::AfterRecordGoes};

class BackupIntentTest : public ::testing::Test {
protected:
    void SetUp() override {
        rnd.seed(TestSeed(131));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
    }
    std::vector<std::string> Backup(const std::string& set, const std::string& kind) const {
        return {"backup",     set,    "--volume",        volume.Path(), "--kind", kind,
                "--compress", "none", "--max-file-size", "64K",         "--json"};
    }
    // Versions 0 (full) and 1 (incremental) of `set`; the volume then changes once more.
    void MakeTwoVersions(const std::string& set) {
        for (const char* kind : {"full", "incremental"}) {
            if (!states.empty()) volume.Change(rnd);
            ASSERT_TRUE(volume.Save());
            const CliResult run = RunImgMerge(Backup(set, kind));
            ASSERT_EQ(run.status, 0) << run.Describe();
            states.push_back(volume.Bytes());
        }
        volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
    }
    // The mutating call before which the backup of `kind` reaches each moment,
    // found by running it on a copy of the folder with the journal on.
    std::map<Moment, int> FindMoments(const std::string& folder, const std::string& kind, size_t* newFiles) {
        const std::string probe = dir / "probe";
        fs::remove_all(probe);
        fs::create_directories(probe);
        if (fs::exists(folder)) fs::copy(folder, probe + "/set", fs::copy_options::recursive);
        CliEnv env;
        env.vars.push_back({"IMGMERGE_FAULT_JOURNAL", dir / "journal"});
        const CliResult run = RunImgMerge(Backup(probe + "/set/disk", kind), env);
        EXPECT_EQ(run.status, 0) << run.Describe();
        std::map<Moment, int> at;
        int images = 0;
        const auto calls = CountedCalls(dir / "journal");
        for (size_t i = 0; i < calls.size(); ++i) {
            const auto& c = calls[i];
            const int call = static_cast<int>(i) + 1;
            using plat::journal::RecordOp;
            if (c.op == RecordOp::Create && c.path.ends_with("/.disk.backup")) at.emplace(Moment::BeforeRecord, call);
            if (c.op == RecordOp::Create && c.path.ends_with(".kzi")) {
                at.emplace(++images == 1 ? Moment::AfterRecord : Moment::BetweenFiles, call);
            }
            if (c.op == RecordOp::Delete && c.path.ends_with("/.disk.backup"))
                at.emplace(Moment::BeforeRecordGoes, call);
        }
        *newFiles = static_cast<size_t>(images);
        fs::remove_all(probe);
        return at;
    }
    // list shows `count` versions and each restores to the bytes it was made from.
    void ExpectVersionsRestore(const std::string& set, const std::vector<std::vector<uint8_t>>& expected) {
        const CliResult list = RunImgMerge({"list", set, "--json"});
        ASSERT_EQ(list.status, 0) << list.Describe();
        ASSERT_EQ(ResultRecord(list.out)["versions"].size(), expected.size()) << list.out;
        for (size_t v = 0; v < expected.size(); ++v) {
            const CliResult run =
                RunImgMerge({"restore", set, "--version", std::to_string(v), "--force", "--output", dir / "out"});
            ASSERT_EQ(run.status, 0) << run.Describe();
            EXPECT_TRUE(ReadFileBytes(dir / "out") == expected[v]) << "version " << v;
        }
    }
    // The backup of `kind`, ended by a simulated crash before mutating call `call`.
    CliResult CrashBackup(const std::string& kind, int call, const CliEnv& extra = {}) {
        CliEnv crash = extra;
        crash.vars.push_back({"IMGMERGE_FAULT", "crash@" + std::to_string(call)});
        return RunImgMerge(Backup(set, kind), crash);
    }
    // The warning lines of a --json run.
    static std::string Warnings(const CliResult& run) {
        std::string text;
        for (const nlohmann::json& line : JsonLines(run.out))
            if (line.value("type", "") == "warning") text += line.value("message", "") + "\n";
        return text;
    }

    TempFolder dir;
    const std::string folder = dir / "sets";
    const std::string set = folder + "/disk";
    std::mt19937_64 rnd;
    CTestVolume volume{dir / "vol.img", 384 * 1024};
    std::vector<std::vector<uint8_t>> states;
};

// Killed at each moment of a first, a full, an incremental and a differential
// backup of several files: the next backup, or recover and then a backup,
// leaves the set with every earlier version as it was and the new one.
TEST_F(BackupIntentTest, ABackupKilledAtAnyMomentNeverStopsTheNext) {
    struct Case {
        const char* kind;
        bool first;  // the set's first backup, in a folder it makes
    };
    for (const Case c :
         {Case{"full", true}, Case{"full", false}, Case{"incremental", false}, Case{"differential", false}}) {
        fs::remove_all(folder);
        states.clear();
        if (!c.first) MakeTwoVersions(set);
        const FolderFiles before = ReadFolder(folder);
        size_t newFiles = 0;
        const std::map<Moment, int> at = FindMoments(folder, c.kind, &newFiles);
        ASSERT_GE(newFiles, 3u) << "several files per version";
        std::vector<std::vector<uint8_t>> after = states;
        after.push_back(volume.Bytes());

        for (const Moment moment : kMoments) {
            for (const bool recoverFirst : {false, true}) {
                SCOPED_TRACE(std::string(c.first ? "first " : "") + c.kind + " backup killed " + MomentName(moment) +
                             (recoverFirst ? ", recover first" : ""));
                ResetFolder(folder, before);
                if (moment == Moment::AfterRecordGoes) {
                    // The last call is the record's removal: past it only the report is left to make.
                    const CliResult run = RunImgMerge(Backup(set, c.kind));
                    ASSERT_EQ(run.status, 0) << run.Describe();
                } else {
                    ASSERT_TRUE(at.count(moment));
                    const CliResult run = CrashBackup(c.kind, at.at(moment));
                    ASSERT_EQ(run.status, kCrashStatus) << run.Describe();
                }
                // What the kill left, as the moment says.
                const FolderFiles left = ReadFolder(folder);
                const size_t made = ImageFiles(left) - ImageFiles(before);
                const bool recorded = moment != Moment::BeforeRecord && moment != Moment::AfterRecordGoes;
                EXPECT_EQ(left.count(".disk.backup"), recorded ? 1u : 0u);
                const size_t expectMade = moment == Moment::BetweenFiles ? 1
                                          : moment == Moment::BeforeRecordGoes || moment == Moment::AfterRecordGoes
                                              ? newFiles
                                              : 0;
                EXPECT_EQ(made, expectMade);
                std::vector<std::string> leftover;
                if (moment != Moment::AfterRecordGoes)
                    for (const auto& [name, bytes] : left)
                        if (name.ends_with(".kzi") && !before.count(name)) leftover.push_back(folder + "/" + name);

                if (recoverFirst) {
                    const CliResult run = RunImgMerge({"recover", folder});
                    ASSERT_EQ(run.status, 0) << run.Describe();
                    for (const std::string& f : leftover) EXPECT_NE(run.out.find(f), std::string::npos) << run.out;
                    // Having removed something, it does not say it had nothing to do.
                    EXPECT_EQ(run.out.find("nothing to do") == std::string::npos, recorded || !leftover.empty())
                        << run.out;
                    // The block hash file names the version it describes: one
                    // of a removed version is never taken for another.
                    FolderFiles expected = moment == Moment::AfterRecordGoes ? left : before, now = ReadFolder(folder);
                    for (const char* hashes : {".disk.hashes", ".disk.full.hashes"}) {
                        expected.erase(hashes);
                        now.erase(hashes);
                    }
                    EXPECT_TRUE(now == expected) << "recover removes the killed backup's files only";
                }
                CliResult run = RunImgMerge(Backup(set, c.kind));
                ASSERT_EQ(run.status, 0) << run.Describe();
                const std::string warnings = Warnings(run);
                // A record alone (no file begun) is removed with a word too.
                EXPECT_EQ(warnings.empty(), !recorded || recoverFirst) << warnings;
                for (const std::string& f : leftover)
                    EXPECT_EQ(warnings.find(f) != std::string::npos, !recoverFirst) << f << " in " << warnings;
                EXPECT_FALSE(fs::exists(folder + "/.disk.backup"));
                std::vector<std::vector<uint8_t>> expected = after;
                if (moment == Moment::AfterRecordGoes) expected.push_back(volume.Bytes());
                ExpectVersionsRestore(set, expected);
                EXPECT_EQ(RunImgMerge({"verify", set}).status, 0);
            }
        }
    }
}

// A power loss at a call of an incremental backup keeps what each file and
// folder had synced: the record is durable before the first file is made,
// and the files before the record goes, so the next backup always goes on
// and every earlier version restores.  IMGMERGE_SWEEP=long takes every call.
TEST_F(BackupIntentTest, APowerLossAtAnyCallNeverStopsTheNextBackup) {
    MakeTwoVersions(set);
    const FolderFiles before = ReadFolder(folder);
    size_t newFiles = 0;
    const std::map<Moment, int> at = FindMoments(folder, "incremental", &newFiles);
    ASSERT_TRUE(at.count(Moment::BeforeRecordGoes));
    const int last = at.at(Moment::BeforeRecordGoes), stride = LongSweep() ? 1 : 5;
    std::vector<std::vector<uint8_t>> after = states;
    after.push_back(volume.Bytes());
    std::vector<int> calls;
    for (int call = 1; call < last; call += stride) calls.push_back(call);
    calls.push_back(last);  // the record's removal, after the version's last file
    for (const int call : calls) {
        SCOPED_TRACE("power lost before call " + std::to_string(call));
        ResetFolder(folder, before);
        DurabilityModel model;
        std::string error;
        ASSERT_TRUE(model.Snapshot(folder, &error)) << error;
        CliEnv journal;
        journal.vars.push_back({"IMGMERGE_FAULT_JOURNAL", dir / "journal"});
        CliResult run = CrashBackup("incremental", call, journal);
        ASSERT_EQ(run.status, kCrashStatus) << run.Describe();
        ASSERT_TRUE(model.Replay(dir / "journal", &error)) << error;
        ASSERT_TRUE(Materialise(model.AfterPowerLoss(), folder, &error)) << error;
        run = RunImgMerge(Backup(set, "incremental"));
        ASSERT_EQ(run.status, 0) << run.Describe();
        ExpectVersionsRestore(set, after);
    }
}

// A merge is as scheduled as a backup: what a killed backup left does not
// stop it either.
TEST_F(BackupIntentTest, AMergeAfterAKilledBackupRemovesItsFilesFirst) {
    MakeTwoVersions(set);
    const FolderFiles before = ReadFolder(folder);
    size_t newFiles = 0;
    const std::map<Moment, int> at = FindMoments(folder, "incremental", &newFiles);
    CliResult run = CrashBackup("incremental", at.at(Moment::BetweenFiles));
    ASSERT_EQ(run.status, kCrashStatus) << run.Describe();
    ASSERT_EQ(ImageFiles(ReadFolder(folder)), ImageFiles(before) + 1);

    run = RunImgMerge({"merge", set, "--begin", "0", "--end", "1"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("cut short"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(folder + "/.disk.backup"));
    ExpectVersionsRestore(set, {states[1]});
}

// Frozen between two of a backup's files (the fault layer's pause): list,
// verify and restore of the complete versions run beside it and see them
// whole; list names the backup at work; merges and backups wait for it.
TEST_F(BackupIntentTest, ReadersRunBesideABackupHeldMidWay) {
    MakeTwoVersions(set);
    const uint32_t next = ResultRecord(RunImgMerge({"list", set, "--json"}).out)["versions"][1]["last_file"];
    size_t newFiles = 0;
    const std::map<Moment, int> at = FindMoments(folder, "incremental", &newFiles);
    ASSERT_TRUE(at.count(Moment::BetweenFiles));
    CCliProcess backup;
    ASSERT_TRUE(backup.Start(Backup(set, "incremental"), PausedAt(at.at(Moment::BetweenFiles))));
    ASSERT_TRUE(backup.WaitUntilStopped(20000)) << "the backup never reached its pause";
    const std::string made = folder + "/disk_" + std::to_string(next + 1) + ".kzi";
    ASSERT_TRUE(fs::exists(made)) << "its first file is made";

    CliResult run = RunImgMerge({"list", set, "--json"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    const nlohmann::json listed = ResultRecord(run.out);
    EXPECT_EQ(listed["versions"].size(), 2u);
    EXPECT_TRUE(listed["leftover_files"].is_null()) << run.out;
    EXPECT_EQ(listed["backup"]["version"], 2);
    EXPECT_EQ(listed["backup"]["in_progress"], true);
    EXPECT_EQ(listed["backup"]["files"], nlohmann::json::array({made}));
    EXPECT_NE(run.err.find("backup of version 2 in progress"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("DAMAGED"), std::string::npos) << run.err;

    run = RunImgMerge({"verify", set});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("not checked: backup of version 2 in progress"), std::string::npos) << run.err;
    for (uint32_t v = 0; v < 2; ++v) {
        run = RunImgMerge({"restore", set, "--version", std::to_string(v), "--force", "--output", dir / "out"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(ReadFileBytes(dir / "out") == states[v]) << "version " << v;
    }
    // What changes the set waits for it: another backup, a merge, recover.
    for (const std::vector<std::string>& args :
         {Backup(set, "incremental"), {"merge", set, "--begin", "0", "--end", "1"}, {"recover", folder}}) {
        run = RunImgMerge(args);
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_NE(run.err.find("in use by another imgmerge command"), std::string::npos) << run.err;
    }

    backup.Signal(SIGCONT);
    run = backup.Wait();
    ASSERT_EQ(run.status, 0) << run.Describe();
    ExpectVersionsRestore(set, {states[0], states[1], volume.Bytes()});

    // A set's first backup at work: no version yet, and no damage either.
    const std::string first = dir / "first/disk";
    const std::map<Moment, int> firstAt = FindMoments(dir / "first", "full", &newFiles);
    ASSERT_TRUE(firstAt.count(Moment::BetweenFiles));
    CCliProcess firstBackup;
    ASSERT_TRUE(firstBackup.Start(Backup(first, "full"), PausedAt(firstAt.at(Moment::BetweenFiles))));
    ASSERT_TRUE(firstBackup.WaitUntilStopped(20000)) << "the backup never reached its pause";
    for (const char* command : {"list", "verify"}) {
        run = RunImgMerge({command, first, "--json"});
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_NE(run.err.find("backup of version 0 in progress"), std::string::npos) << run.err;
        EXPECT_TRUE(ResultRecord(run.out)["versions"].empty()) << run.out;
    }
    firstBackup.Signal(SIGCONT);
    run = firstBackup.Wait();
    ASSERT_EQ(run.status, 0) << run.Describe();
}

// A backup that fails before its version is complete leaves the folder as it
// found it: one it made is gone, an existing one holds what it held.
TEST_F(BackupIntentTest, AFailedFirstBackupLeavesTheFolderAsItFoundIt) {
    // Calls 2 and 4: writes of the record; 7: the first write of the first image file.
    for (const char* fault : {"eio@2", "enospc@4", "eio@7", "enospc@12"}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(fault) + (existing ? " in an existing folder" : " in a new folder"));
            const std::string target = dir / "new";
            fs::remove_all(target);
            if (existing) {
                fs::create_directories(target);
                ASSERT_TRUE(WriteWholeFile(target + "/notes.txt", "mine"));
            }
            CliEnv env;
            env.vars.push_back({"IMGMERGE_FAULT", fault});
            const CliResult run = RunImgMerge(Backup(target + "/disk", "full"), env);
            EXPECT_EQ(run.status, 4) << run.Describe();
            if (!existing) {
                EXPECT_FALSE(fs::exists(target)) << "the folder it made is gone";
                continue;
            }
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
        }
    }
}

// A newest version that completed and whose last file was cut later leaves
// no record: recover removes nothing, verify names it, backup says what to
// move and what the set then holds.
TEST_F(BackupIntentTest, ACompleteNewestVersionWhoseLastFileWasCutIsNeverRemoved) {
    MakeTwoVersions(set);
    const FolderFiles made = ReadFolder(folder);
    const CliResult list = RunImgMerge({"list", set, "--json"});
    const nlohmann::json newest = ResultRecord(list.out)["versions"][1];
    const uint32_t first = newest["first_file"], last = newest["last_file"];
    ASSERT_LT(first, last) << "several files in the newest version";
    const std::string lastFile = folder + "/disk_" + std::to_string(last) + ".kzi";
    for (const uint64_t keep : {uint64_t{0}, uint64_t{4096}, fs::file_size(lastFile) - 1}) {
        SCOPED_TRACE("last file cut to " + std::to_string(keep) + " bytes");
        ResetFolder(folder, made);
        fs::resize_file(lastFile, keep);
        const FolderFiles damaged = ReadFolder(folder);

        CliResult run = RunImgMerge({"recover", folder});
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_NE(run.out.find("left as they are"), std::string::npos) << run.out;
        EXPECT_TRUE(ReadFolder(folder) == damaged) << "nothing removed";

        run = RunImgMerge({"verify", set});
        EXPECT_EQ(run.status, 3) << run.Describe();
        EXPECT_NE(run.out.find(lastFile), std::string::npos) << run.out;

        run = RunImgMerge(Backup(set, "incremental"));
        EXPECT_EQ(run.status, 1) << run.Describe();
        for (uint32_t n = first; n <= last; ++n)
            EXPECT_NE(run.err.find(folder + "/disk_" + std::to_string(n) + ".kzi"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the set then holds version 0 only"), std::string::npos) << run.err;
        EXPECT_TRUE(ReadFolder(folder) == damaged);
    }
    // Moved away as advised, the set is its first version and goes on.
    for (uint32_t n = first; n <= last; ++n) fs::remove(folder + "/disk_" + std::to_string(n) + ".kzi");
    const CliResult run = RunImgMerge(Backup(set, "incremental"));
    ASSERT_EQ(run.status, 0) << run.Describe();
    ExpectVersionsRestore(set, {states[0], volume.Bytes()});
}

// A record someone crafted, or one that is damaged, is outside input: files
// of complete versions are never removed, whatever it names; one that cannot
// be read removes nothing, and goes once nothing is left it could name.
TEST_F(BackupIntentTest, ACraftedOrDamagedRecordRemovesNoFileOfACompleteVersion) {
    MakeTwoVersions(set);
    const FolderFiles made = ReadFolder(folder);
    const std::string record = folder + "/.disk.backup";
    const std::string outside = dir / "outside";
    struct Crafted {
        const char* name;
        void (*make)(const std::string& record, const std::string& outside);
    };
    const Crafted cases[] = {
        {"naming every file number",
         [](const std::string& r, const std::string&) {
             CBackupIntent intent;
             ASSERT_EQ(intent.Begin(fs::path(r).parent_path(), "disk", 0, 0), RC_OK);
             ASSERT_EQ(intent.NoteFile(0xFFFFFFFEu), RC_OK);
         }},
        {"garbage",
         [](const std::string& r, const std::string&) { ASSERT_TRUE(WriteWholeFile(r, std::string(64, 'x'))); }},
        {"too long",
         [](const std::string& r, const std::string&) { ASSERT_TRUE(WriteWholeFile(r, std::string(1 << 20, 0))); }},
        {"a link to a file outside",
         [](const std::string& r, const std::string& o) {
             ASSERT_TRUE(WriteWholeFile(o, "keep me"));
             fs::create_symlink(o, r);
         }},
        {"a FIFO", [](const std::string& r, const std::string&) { ASSERT_EQ(mkfifo(r.c_str(), 0600), 0); }},
    };
    for (const Crafted& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFolder(folder, made);
        fs::remove(record);
        c.make(record, outside);
        const CliResult run = RunImgMerge(Backup(set, "incremental"));
        ASSERT_EQ(run.status, 0) << run.Describe();
        FolderFiles now = ReadFolder(folder);
        for (const auto& [name, bytes] : made) {
            if (name.ends_with(".kzi")) {
                EXPECT_EQ(now[name], bytes) << name;
            }
        }
        EXPECT_FALSE(fs::is_symlink(record));
        EXPECT_FALSE(fs::exists(record)) << "a finished backup leaves no record";
        ExpectVersionsRestore(set, {states[0], states[1], volume.Bytes()});
        fs::remove(dir / "out");
    }
    EXPECT_EQ(ReadWholeFile(outside), "keep me");
}

// A link named like the set's next file is no file of the set, whatever it
// points at (here a copy, outside the folder, of the newest last file): a
// record that names its number neither reads through it nor removes it.
TEST_F(BackupIntentTest, ALinkNamedLikeASetFileIsNeitherReadNorRemoved) {
    MakeTwoVersions(set);
    const CliResult list = RunImgMerge({"list", set, "--json"});
    const uint32_t last = ResultRecord(list.out)["versions"][1]["last_file"];
    const std::string newest = ReadWholeFile(folder + "/disk_" + std::to_string(last) + ".kzi");
    const std::string outside = dir / "outside.kzi", link = folder + "/disk_" + std::to_string(last + 1) + ".kzi";
    ASSERT_TRUE(WriteWholeFile(outside, newest));
    fs::create_symlink(outside, link);
    {
        CBackupIntent intent;  // left open: its record stays, as a killed backup's does
        ASSERT_EQ(intent.Begin(folder, "disk", 2, last + 1), RC_OK);
        ASSERT_EQ(intent.NoteFile(last + 1), RC_OK);
    }
    for (const char* command : {"recover", "backup"}) {
        SCOPED_TRACE(command);
        const CliResult run =
            RunImgMerge(command == std::string("recover") ? std::vector<std::string>{"recover", folder}
                                                          : Backup(set, "incremental"));
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was removed";
        EXPECT_EQ(ReadWholeFile(outside), newest) << "the file outside changed";
        EXPECT_EQ(run.status, command == std::string("recover") ? 0 : 1) << run.Describe();
    }
    ExpectVersionsRestore(set, {states[0], states[1]});
}

// Each update of the record writes the slot the one before did not: a write
// torn by a power loss leaves the record as it was before that update.
TEST_F(BackupIntentTest, ATornUpdateLeavesTheRecordBeforeIt) {
    fs::create_directories(folder);
    BackupIntentRecord read;
    EXPECT_EQ(CBackupIntent::Read(folder, "disk", &read), CBackupIntent::State::Absent);
    {
        CBackupIntent intent;
        ASSERT_EQ(intent.Begin(folder, "disk", 7, 40), RC_OK);
        ASSERT_EQ(CBackupIntent::Read(folder, "disk", &read), CBackupIntent::State::Sound);
        EXPECT_EQ(read.version, 7u);
        EXPECT_FALSE(read.Names(40)) << "no file begun yet";
        ASSERT_EQ(intent.NoteFile(40), RC_OK);
        ASSERT_EQ(intent.NoteFile(41), RC_OK);
        // One record per set: a second backup's is never made over it.
        CBackupIntent other;
        EXPECT_EQ(ResultCode(other.Begin(folder, "disk", 7, 40)), RC_CANNOT_MAKE);
    }
    const std::string path = CBackupIntent::RecordPath(folder, "disk");
    const std::string whole = ReadWholeFile(path);
    ASSERT_EQ(whole.size(), 64u);
    ASSERT_EQ(CBackupIntent::Read(folder, "disk", &read), CBackupIntent::State::Sound);
    EXPECT_TRUE(read.Names(40) && read.Names(41) && !read.Names(42) && !read.Names(39));
    // The note of file 41 went into the second slot, that of 40 into the
    // first: a torn slot leaves the other one's record.
    for (const auto& [at, names41] : {std::pair{8u, true}, std::pair{32u, false}}) {
        std::string torn = whole;
        torn[at + 12] = static_cast<char>(torn[at + 12] ^ 0x10);
        ASSERT_TRUE(WriteWholeFile(path, torn));
        ASSERT_EQ(CBackupIntent::Read(folder, "disk", &read), CBackupIntent::State::Sound) << at;
        EXPECT_TRUE(read.Names(40)) << at;
        EXPECT_EQ(read.Names(41), names41) << at;
    }
    std::string both = whole;
    both[8 + 12] ^= 0x10;
    both[32 + 12] ^= 0x10;
    ASSERT_TRUE(WriteWholeFile(path, both));
    EXPECT_EQ(CBackupIntent::Read(folder, "disk", &read), CBackupIntent::State::Damaged);
}

}  // namespace
}  // namespace imgmerge::test
