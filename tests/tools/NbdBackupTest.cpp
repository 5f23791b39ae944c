// Backups that read NBD exports: qemu-nbd serving a qcow2 whose persistent
// dirty bitmaps track what qemu-io writes, and nbdkit's file plugin as a
// second server.  Every version restores to what qemu-img convert gives of
// the image at its time; an incremental with a tracker asks the server only
// for the blocks the tracker marks (the server's own trace counts what it
// sent); a tracker that missed a change, a server that dies and a misused
// option leave the set as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CliRun.h"
#include "NbdPeers.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

constexpr uint64_t kBlock = 64 * 1024;
constexpr uint64_t kVolume = 4 << 20;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// A write of qemu-io: `length` bytes of `pattern` at `offset`.
struct Write {
    int pattern;
    uint64_t offset;
    uint64_t length;
};

std::set<uint64_t> BlocksOf(const std::vector<Write>& writes) {
    std::set<uint64_t> blocks;
    for (const Write& w : writes)
        for (uint64_t b = w.offset / kBlock; b <= (w.offset + w.length - 1) / kBlock; ++b) blocks.insert(b);
    return blocks;
}

uint64_t BytesOf(const std::vector<ServedRead>& reads) {
    uint64_t bytes = 0;
    for (const ServedRead& r : reads) bytes += r.length;
    return bytes;
}

// "" when every read lies in the marked blocks and every written byte was read.
std::string ReadsMatch(const std::vector<ServedRead>& reads, const std::set<uint64_t>& marked,
                       const std::vector<Write>& writes) {
    for (const ServedRead& r : reads)
        for (uint64_t b = r.offset / kBlock; b <= (r.offset + r.length - 1) / kBlock; ++b)
            if (!marked.count(b))
                return "the server sent [" + std::to_string(r.offset) + ", +" + std::to_string(r.length) +
                       ") of block " + std::to_string(b) + ", which is not marked";
    for (const Write& w : writes) {
        for (uint64_t at = w.offset; at < w.offset + w.length; at += 512) {
            bool read = false;
            for (const ServedRead& r : reads) read = read || (at >= r.offset && at < r.offset + r.length);
            if (!read) return "byte " + std::to_string(at) + " was written but never read";
        }
    }
    return "";
}

// The set's files as a refused backup must leave them; the lock files the
// first command that locks makes are not the set's.
std::map<std::string, std::string> SetFiles(const std::string& folder) {
    std::map<std::string, std::string> files = FolderFiles(folder);
    std::erase_if(files, [](const auto& file) { return file.first.ends_with(".lock"); });
    return files;
}

class NbdBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"qemu-nbd", "qemu-img", "qemu-io", "nbdkit"})
            if (!HaveProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh)";
        image = dir / "disk.qcow2";
        set = dir / "sets/disk";
        socket = dir / "nbd.sock";
        ASSERT_EQ(Tool({"qemu-img", "create", "-q", "-f", "qcow2", image, std::to_string(kVolume)}), 0);
    }

    int Tool(const std::vector<std::string>& args) { return RunProgram(args, dir / "tools.log"); }
    void WriteAll(const std::vector<Write>& writes) {
        for (const Write& w : writes) {
            const std::string command = "write -P " + std::to_string(w.pattern) + " " + std::to_string(w.offset) + " " +
                                        std::to_string(w.length);
            ASSERT_EQ(Tool({"qemu-io", "-f", "qcow2", "-c", command, image}), 0) << command;
        }
    }
    void AddBitmap(const std::string& name) {
        ASSERT_EQ(Tool({"qemu-img", "bitmap", "--add", image, name}), 0) << name;
    }
    std::vector<uint8_t> Converted() {
        const std::string raw = dir / "converted.raw";
        EXPECT_EQ(Tool({"qemu-img", "convert", "-O", "raw", image, raw}), 0);
        return ReadFileBytes(raw);
    }
    // A backup of the image exported by qemu-nbd (with `bitmap` when not
    // empty); what the server sent goes to *served.
    CliResult Backup(std::vector<std::string> args, const std::string& bitmap = "",
                     std::vector<ServedRead>* served = nullptr, uint32_t clients = 8) {
        const std::string log = dir / ("qemu-nbd-" + std::to_string(++exports) + ".log");
        CNbdServer server;
        EXPECT_TRUE(server.StartQemu(image, socket, bitmap, log, clients)) << ReadWholeFile(log);
        args.insert(args.begin(), {"backup", set, "--volume", server.Uri(), "--json"});
        CliResult run = RunImgMerge(args);
        server.Stop();
        if (served) *served = QemuServedReads(log);
        return run;
    }
    std::vector<uint8_t> Restored(uint32_t version) {
        const std::string out = dir / ("restored-" + std::to_string(version));
        std::filesystem::remove(out);
        const CliResult run = RunImgMerge({"restore", set, "--version", std::to_string(version), "--output", out});
        EXPECT_EQ(run.status, 0) << run.Describe();
        return ReadFileBytes(out);
    }

    TempFolder dir;
    std::string image, set, socket;
    int exports = 0;
};

TEST_F(NbdBackupTest, AChainReadThroughDirtyBitmapsRestoresToTheImageAtEveryVersion) {
    WriteAll({{0x11, 0, 1 * kMiB}, {0x22, 2 * kMiB, 512 * kKiB}, {0x23, 3 * kMiB + 4 * kKiB, 8 * kKiB}});
    AddBitmap("since-full");  // what every differential of this full needs
    std::vector<std::vector<uint8_t>> states;
    std::vector<ServedRead> served;
    // Four workers, and a server that takes two clients: the backup goes on
    // with the connections it was given.
    CliResult run = Backup({"--kind", "full", "--threads", "4"}, "", &served, 2);
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(ResultRecord(run.out)["bytes_read"], BytesOf(served));
    EXPECT_LE(BytesOf(served), 1 * kMiB + 512 * kKiB + 64 * kKiB) << "zero extents are not read";
    states.push_back(Converted());

    struct Step {
        const char* kind;
        const char* bitmap;  // made right after the backup before, unless it exists
        std::vector<Write> writes;
        uint32_t base;
        const char* threads;
    };
    const Step steps[] = {
        // A unit inside data, a write across two blocks, new data in a hole.
        {"incremental",
         "b1",
         {{0x33, 64 * kKiB + 512, 4 * kKiB}, {0x34, 3 * kMiB + 60 * kKiB, 8 * kKiB}, {0x35, 1536 * kKiB, 64 * kKiB}},
         0,
         "1"},
        // A block that becomes zeros, and one block written twice over.
        {"incremental", "b2", {{0x00, 2 * kMiB, 64 * kKiB}, {0x36, 64 * kKiB + 512, 4 * kKiB}}, 1, "4"},
        // Everything since the full: the bitmap made with it.
        {"differential", "since-full", {}, 0, "2"},
    };
    std::vector<Write> sinceFull;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.kind) + " with " + step.bitmap);
        if (std::string(step.bitmap) != "since-full") AddBitmap(step.bitmap);
        WriteAll(step.writes);
        sinceFull.insert(sinceFull.end(), step.writes.begin(), step.writes.end());
        const std::vector<Write>& changes = std::string(step.kind) == "differential" ? sinceFull : step.writes;
        const bool incremental = std::string(step.kind) == "incremental";
        // The incrementals read only the marks; the differential also checks
        // (by decoding: the block hashes describe the newest version, not the full).
        std::vector<std::string> args = {"--kind",    step.kind,   "--changed-bitmap",
                                         step.bitmap, "--threads", step.threads};
        if (incremental) args.insert(args.end(), {"--check-unchanged", "0"});
        run = Backup(args, step.bitmap, &served);
        ASSERT_EQ(run.status, 0) << run.Describe();
        states.push_back(Converted());
        const nlohmann::json result = ResultRecord(run.out);
        EXPECT_EQ(result["marked_blocks"], BlocksOf(changes).size());
        EXPECT_EQ(result["bytes_read"], BytesOf(served));
        EXPECT_EQ(result["stored_blocks"], BlocksThatDiffer(states[step.base], states.back(), kBlock));
        if (incremental) {
            EXPECT_EQ(ReadsMatch(served, BlocksOf(changes), changes), "");
        } else {
            EXPECT_GT(result["checked_blocks"].get<uint64_t>(), 0u);
            // The last full's hashes decide, as for the marked blocks.
            EXPECT_EQ(result["decoded_blocks"].get<uint64_t>(), 0u);
        }
    }
    for (uint32_t v = 0; v < states.size(); ++v) EXPECT_TRUE(Restored(v) == states[v]) << "version " << v;
    const CliResult verify = RunImgMerge({"verify", set});
    EXPECT_EQ(verify.status, 0) << verify.Describe();
}

TEST_F(NbdBackupTest, ABitmapThatMissedAChangeFailsTheBackupAndLeavesTheSetAsItWas) {
    // With and without the block hashes of the version before: compared by
    // hash, or by decoding its blocks.
    for (const bool hashes : {true, false}) {
        SCOPED_TRACE(hashes ? "with block hashes" : "without block hashes");
        set = dir / (hashes ? "sets/hashed" : "sets/decoded");
        ASSERT_EQ(Tool({"qemu-img", "create", "-q", "-f", "qcow2", image, std::to_string(kVolume)}), 0);
        WriteAll({{0x11, 0, 2 * kMiB}});
        CliResult run = Backup({"--kind", "full"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        if (!hashes) {
            ASSERT_TRUE(std::filesystem::remove(dir / "sets/.decoded.hashes"));
        }
        WriteAll({{0x44, 1 * kMiB + 8 * kKiB, 4 * kKiB}});  // before the bitmap: never marked
        AddBitmap("late");
        WriteAll({{0x45, 128 * kKiB, 4 * kKiB}});
        const auto before = SetFiles(dir / "sets");
        // The default check compares 64 blocks: here every block outside the marks.
        run = Backup({"--kind", "incremental", "--changed-bitmap", "late"}, "late");
        EXPECT_EQ(run.status, 3) << run.Describe();
        EXPECT_NE(run.err.find("missed changes"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("block 16 "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("without --changed-bitmap"), std::string::npos) << run.err;
        EXPECT_TRUE(SetFiles(dir / "sets") == before) << "the set changed";
        // What the sentence asks for mends it.
        run = Backup({"--kind", "incremental"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(Restored(1) == Converted());
    }
}

TEST_F(NbdBackupTest, AServerKilledMidBackupFailsWithStatus4AndLeavesNoNewVersion) {
    WriteAll({{0x11, 0, 2 * kMiB}});
    CliResult run = Backup({"--kind", "full"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    WriteAll({{0x22, 512 * kKiB, 1 * kMiB}});
    const auto before = SetFiles(dir / "sets");
    // Slow reads, so that the backup is still reading when the server dies.
    const std::string log = dir / "slow.log";
    CNbdServer server;
    ASSERT_TRUE(server.StartQemu(image, socket, "", log, 8, 256 * kKiB)) << ReadWholeFile(log);
    CCliProcess backup;
    ASSERT_TRUE(backup.Start({"backup", set, "--volume", server.Uri(), "--kind", "incremental", "--threads", "2"}));
    for (int i = 0; i < 1000 && QemuServedReads(log).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(QemuServedReads(log).empty()) << "the backup never read";
    server.Stop(SIGKILL);
    run = backup.Wait(60000);
    EXPECT_EQ(run.status, 4) << run.Describe();
    EXPECT_NE(run.err.find("cannot read the NBD export"), std::string::npos) << run.err;
    EXPECT_TRUE(SetFiles(dir / "sets") == before) << "the set changed";
    const CliResult list = RunImgMerge({"list", set, "--json"});
    EXPECT_EQ(ResultRecord(list.out)["versions"].size(), 1u) << list.Describe();
}

TEST_F(NbdBackupTest, TrackerMisusesAreRefusedInOneSentenceBeforeAnythingIsWritten) {
    WriteAll({{0x11, 0, 1 * kMiB}});
    ASSERT_EQ(Backup({"--kind", "full"}).status, 0);
    AddBitmap("b1");
    WriteAll({{0x22, 0, 64 * kKiB}});
    const std::string raw = dir / "disk.raw";
    ASSERT_EQ(Tool({"qemu-img", "convert", "-O", "raw", image, raw}), 0);
    const std::string larger = dir / "larger.qcow2";
    ASSERT_EQ(Tool({"qemu-img", "create", "-q", "-f", "qcow2", larger, std::to_string(2 * kVolume)}), 0);
    ASSERT_EQ(Tool({"qemu-img", "bitmap", "--add", larger, "b1"}), 0);
    ASSERT_TRUE(WriteWholeFile(dir / "changes.txt", "0 65536\n"));
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after SET
        std::string exported;           // the image qemu-nbd serves, with b1; "" none
        const char* bitmap;             // the bitmap it exports
        const char* phrase;
    };
    const Case cases[] = {
        {"a bitmap the export does not have",
         {"--kind", "incremental", "--changed-bitmap", "b1"},
         image,
         "",
         "has no dirty bitmap b1"},
        {"a full backup",
         {"--kind", "full", "--changed-bitmap", "b1"},
         image,
         "b1",
         "needs --kind incremental or differential"},
        {"a file volume", {"--kind", "incremental", "--changed-bitmap", "b1", "--volume", raw}, "", "", "is not one"},
        {"a volume whose size changed",
         {"--kind", "incremental", "--changed-bitmap", "b1"},
         larger,
         "b1",
         "needs the same size"},
        {"both trackers",
         {"--kind", "incremental", "--changed-bitmap", "b1", "--changed-extents", dir / "changes.txt"},
         image,
         "b1",
         "not both"},
    };
    const auto before = SetFiles(dir / "sets");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNbdServer server;
        std::vector<std::string> args = {"backup", set};
        if (!c.exported.empty()) {
            ASSERT_TRUE(server.StartQemu(c.exported, socket, c.bitmap, dir / "misuse.log"));
            args.insert(args.end(), {"--volume", server.Uri()});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult run = RunImgMerge(args);
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find(c.phrase), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_TRUE(SetFiles(dir / "sets") == before) << "the set changed";
    }
}

// The changed-extents list, of a file volume and of an export nbdkit serves
// from a file; nbdkit's log counts what it sent.
TEST_F(NbdBackupTest, AChangedExtentsListLimitsTheReadsOfAFileAndOfAnNbdkitExport) {
    for (const bool nbdkit : {false, true}) {
        SCOPED_TRACE(nbdkit ? "nbdkit export" : "file volume");
        set = dir / (nbdkit ? "sets/served" : "sets/file");
        CTestVolume volume(dir / (nbdkit ? "served.img" : "file.img"), kVolume);
        std::mt19937_64 rnd(TestSeed(26));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        const std::string log = dir / (nbdkit ? "nbdkit.log" : "none.log");
        CNbdServer server;
        std::string source = volume.Path();
        if (nbdkit) {
            ASSERT_TRUE(server.Start({"nbdkit", "-f", "-U", socket, "--filter=log", "file", "file=" + volume.Path(),
                                      "logfile=" + log},
                                     socket, dir / "nbdkit.err"));
            source = server.Uri();
        }
        const std::vector<uint8_t> first = volume.Bytes();
        CliResult run = RunImgMerge({"backup", set, "--volume", source, "--kind", "full", "--threads", "3"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        const size_t fullReads = NbdkitServedReads(log).size();
        // Changes, and the list that names them, out of order.
        const std::vector<Write> writes = {{0x5A, 3 * kMiB + 100, 5000}, {0xA5, 10 * kBlock - 1, 2}, {0x00, 0, 4096}};
        std::string list;
        for (const Write& w : writes) {
            std::fill_n(volume.Bytes().begin() + static_cast<long>(w.offset), w.length,
                        static_cast<uint8_t>(w.pattern));
            list += std::to_string(w.offset) + " " + std::to_string(w.length) + "\n";
        }
        ASSERT_TRUE(volume.Save());
        ASSERT_TRUE(WriteWholeFile(dir / "changes.txt", list));
        // A malformed list first: refused, and nothing is written.
        ASSERT_TRUE(WriteWholeFile(dir / "bad.txt", list + "4194304 1\n"));
        const auto before = SetFiles(dir / "sets");
        run = RunImgMerge(
            {"backup", set, "--volume", source, "--kind", "incremental", "--changed-extents", dir / "bad.txt"});
        EXPECT_EQ(run.status, 2) << run.Describe();
        EXPECT_NE(run.err.find("line 4 of"), std::string::npos) << run.err;
        EXPECT_TRUE(SetFiles(dir / "sets") == before) << "the set changed";
        run = RunImgMerge({"backup", set, "--volume", source, "--kind", "incremental", "--changed-extents",
                           dir / "changes.txt", "--check-unchanged", "0", "--json"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        const nlohmann::json result = ResultRecord(run.out);
        EXPECT_EQ(result["marked_blocks"], BlocksOf(writes).size());
        EXPECT_LE(result["bytes_read"].get<uint64_t>(), BlocksOf(writes).size() * kBlock);
        EXPECT_EQ(result["stored_blocks"], BlocksThatDiffer(first, volume.Bytes(), kBlock));
        if (nbdkit) {
            const std::vector<ServedRead> all = NbdkitServedReads(log);
            const std::vector<ServedRead> served(all.begin() + static_cast<long>(fullReads), all.end());
            EXPECT_EQ(result["bytes_read"], BytesOf(served));
            EXPECT_EQ(ReadsMatch(served, BlocksOf(writes), writes), "");
        }
        const std::string out = dir / "restored";
        const CliResult restore = RunImgMerge({"restore", set, "--version", "1", "--output", out});
        ASSERT_EQ(restore.status, 0) << restore.Describe();
        EXPECT_TRUE(ReadFileBytes(out) == volume.Bytes());
        std::filesystem::remove(out);
    }
}

}  // namespace
}  // namespace imgmerge::test
