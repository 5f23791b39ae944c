// Incrementals prove blocks unchanged by the block hashes of the version
// before (DIR/.NAME.hashes) instead of decoding it; a missing, stale or
// damaged file is not believed: the blocks are then compared by decoding,
// and the file is made anew from the version written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/BlockHashFile.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

class BlockHashTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "sets");
        volume.FillMixed(rnd);
        ASSERT_NO_FATAL_FAILURE(Backup("full"));
    }

    // Changes the volume and makes the next version; its result record.
    nlohmann::json Backup(const std::string& kind) {
        if (kind != "full") volume.Change(rnd);
        EXPECT_TRUE(volume.Save());
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", kind, "--json"});
        EXPECT_EQ(run.status, 0) << run.Describe();
        const nlohmann::json result = ResultRecord(run.out);
        if (kind != "full") {
            EXPECT_EQ(result["stored_blocks"], BlocksThatDiffer(volume.Bytes(), states.back(), 65536))
                << "exactly the blocks that changed";
        }
        states.push_back(volume.Bytes());
        return result;
    }

    // Changes the volume and makes a differential on the full whose bytes are
    // states[full]; its result record.
    nlohmann::json Differential(size_t full) {
        volume.Change(rnd);
        EXPECT_TRUE(volume.Save());
        const CliResult run =
            RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "differential", "--json"});
        EXPECT_EQ(run.status, 0) << run.Describe();
        const nlohmann::json result = ResultRecord(run.out);
        EXPECT_EQ(result["stored_blocks"], BlocksThatDiffer(volume.Bytes(), states[full], 65536));
        states.push_back(volume.Bytes());
        return result;
    }

    void ExpectEveryVersionRestores() {
        for (size_t v = 0; v < states.size(); ++v) {
            const std::string out = dir / ("restored" + std::to_string(v));
            const CliResult run = RunImgMerge({"restore", set, "--version", std::to_string(v), "--output", out});
            ASSERT_EQ(run.status, 0) << run.Describe();
            EXPECT_TRUE(ReadFileBytes(out) == states[v]) << "version " << v;
            fs::remove(out);
        }
    }

    std::mt19937_64 rnd{TestSeed(0x4A54)};
    TempFolder dir;
    std::string set = dir / "sets/disk";
    std::string hashes = dir / "sets/.disk.hashes";
    CTestVolume volume{dir / "vol.img", 2u << 20};
    std::vector<std::vector<uint8_t>> states;
};

TEST_F(BlockHashTest, AnIncrementalDecodesNothingWhenTheHashesDescribeTheVersionBefore) {
    struct stat st {};
    ASSERT_EQ(stat(hashes.c_str(), &st), 0) << "written with the full backup";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (int i = 0; i < 3; ++i) {
        const nlohmann::json result = Backup("incremental");
        EXPECT_GT(result["unchanged_blocks"], 0);
        EXPECT_EQ(result["decoded_blocks"], 0);
    }
    ExpectEveryVersionRestores();
    for (const auto& entry : fs::directory_iterator(dir / "sets"))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << "left behind: " << entry.path();
}

// A merge or prune leaves the newest version restoring as before, whether it
// merged it or only renumbered it: its hashes are kept under its new record, so
// the next incremental decodes nothing and still stores exactly what changed.
TEST_F(BlockHashTest, TheHashesOutliveAMergeAndAPruneOfTheVersionsBefore) {
    struct Maintenance {
        std::vector<std::string> args;
        std::vector<size_t> survivors;  // the states of the versions after it, in order
    };
    for (int i = 0; i < 4; ++i) Backup("incremental");  // versions 0..4
    const std::vector<Maintenance> steps = {
        {{"merge", set, "--begin", "1", "--end", "2"}, {0, 2, 3, 4}},  // the newest renumbered
        {{"merge", set, "--begin", "3", "--end", "4"}, {0, 1, 2, 4}},  // the newest merged
        {{"prune", set, "--keep-last", "2"}, {3, 4}},                  // merged into the full
    };
    for (const Maintenance& step : steps) {
        SCOPED_TRACE(step.args[0] + " " + step.args.back());
        const CliResult run = RunImgMerge(step.args);
        ASSERT_EQ(run.status, 0) << run.Describe();
        std::vector<std::vector<uint8_t>> kept;
        for (const size_t v : step.survivors) kept.push_back(states[v]);
        states = kept;
        const nlohmann::json result = Backup("incremental");
        EXPECT_EQ(result["decoded_blocks"], 0) << "the hash file still describes the newest version";
        ExpectEveryVersionRestores();
    }
}

// A differential builds on the last full, whose hashes are kept beside the
// newest version's: it decodes nothing, before and after merges that keep the
// full, and after a prune that makes the newest versions the full.
TEST_F(BlockHashTest, ADifferentialDecodesNothingThroughTheHashesOfTheLastFull) {
    const auto differential = [this](size_t full) {
        EXPECT_EQ(Differential(full)["decoded_blocks"], 0) << "the full's hashes decide";
    };
    Backup("incremental");
    Backup("incremental");
    differential(0);  // versions 0..3
    ASSERT_EQ(RunImgMerge({"merge", set, "--begin", "1", "--end", "2"}).status, 0);
    states.erase(states.begin() + 1);
    differential(0);  // versions 0..3 again
    ExpectEveryVersionRestores();
    // The newest two merged into a full with everything before them.
    ASSERT_EQ(RunImgMerge({"merge", set, "--begin", "0", "--end", "3", "--kind", "full"}).status, 0);
    states.erase(states.begin(), states.begin() + 3);
    differential(0);
    ExpectEveryVersionRestores();
}

// Merging the oldest incremental into the full makes a full no backup
// hashed: the merge gives it the newest version's hashes of the blocks the
// newest holds by the full's own records, and a differential after it decodes
// nothing and still stores exactly what differs.
TEST_F(BlockHashTest, AMergeIntoTheFullLeavesHashesOfItForTheNextDifferential) {
    Backup("incremental");
    Backup("incremental");  // versions 0..2
    const CliResult merge = RunImgMerge({"merge", set, "--begin", "0", "--end", "1"});
    ASSERT_EQ(merge.status, 0) << merge.Describe();
    states.erase(states.begin());  // version 0 restores as version 1 did
    EXPECT_EQ(Differential(0)["decoded_blocks"], 0) << "the hashes the merge left for the full";
    EXPECT_EQ(Differential(0)["decoded_blocks"], 0);
    ExpectEveryVersionRestores();
}

// Without hashes of its full (lost, say) a differential compares by
// decoding, and keeps the hashes of the blocks it found unchanged as the
// full's: the next differential decodes nothing and still stores exactly what
// differs, also after an incremental in between.
TEST_F(BlockHashTest, ADifferentialWithoutHashesOfItsFullKeepsThemForTheNext) {
    Backup("incremental");
    fs::remove(dir / "sets/.disk.full.hashes");
    const nlohmann::json first = Differential(0);
    EXPECT_EQ(first["decoded_blocks"], first["unchanged_blocks"]) << "every kept block was decoded to compare";
    EXPECT_GT(first["decoded_blocks"], 0);
    EXPECT_EQ(Differential(0)["decoded_blocks"], 0) << "the hashes the differential before proved";
    EXPECT_EQ(Backup("incremental")["decoded_blocks"], 0) << "the newest version's own hashes";
    EXPECT_EQ(Differential(0)["decoded_blocks"], 0) << "the full's outlive an incremental";
    ExpectEveryVersionRestores();
}

TEST_F(BlockHashTest, AMissingStaleOrDamagedFileIsNotBelievedAndIsMadeAnew) {
    const std::string kept = dir / "hashes-of-version-0";
    fs::copy_file(hashes, kept);
    ASSERT_NO_FATAL_FAILURE(Backup("incremental"));

    // Describing version 0, not version 1 which the next incremental builds on.
    fs::copy_file(kept, hashes, fs::copy_options::overwrite_existing);
    nlohmann::json result = Backup("incremental");
    EXPECT_EQ(result["decoded_blocks"], result["unchanged_blocks"]) << "every kept block was decoded to compare";
    EXPECT_EQ(Backup("incremental")["decoded_blocks"], 0) << "made anew by the backup before";

    // Missing.
    fs::remove(hashes);
    result = Backup("incremental");
    EXPECT_GT(result["decoded_blocks"], 0);
    EXPECT_EQ(Backup("incremental")["decoded_blocks"], 0);

    // One bit of one entry changed: the CRC of the entries no longer matches.
    std::vector<uint8_t> bytes = ReadFileBytes(hashes);
    ASSERT_GT(bytes.size(), 200u);
    bytes[bytes.size() / 2] ^= 0x10;
    ASSERT_TRUE(WriteWholeFile(hashes, std::string(bytes.begin(), bytes.end())));
    result = Backup("incremental");
    EXPECT_EQ(result["decoded_blocks"], result["unchanged_blocks"]);

    // A symbolic link in its place is not followed.
    fs::remove(hashes);
    fs::copy_file(kept, dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", hashes);
    result = Backup("incremental");
    EXPECT_GT(result["decoded_blocks"], 0);
    EXPECT_FALSE(fs::is_symlink(hashes)) << "replaced by the new version's file";
    EXPECT_TRUE(ReadFileBytes(dir / "elsewhere") == ReadFileBytes(kept)) << "the link's target is untouched";
    ExpectEveryVersionRestores();
}

TEST_F(BlockHashTest, ListTellsOfANewestVersionWhoseFilesWereDeleted) {
    // Versions a second apart, as backups are: their times tell them apart.
    for (int v = 1; v <= 2; ++v) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_NO_FATAL_FAILURE(Backup("incremental"));
    }
    const char* sign = "which the set no longer has";
    CliResult list = RunImgMerge({"list", set, "--json"});
    ASSERT_EQ(list.status, 0) << list.Describe();
    EXPECT_EQ(list.err.find(sign), std::string::npos) << list.err;
    const std::string newest = ResultRecord(list.out)["files"].back()["path"];
    const std::string aside = dir / "newest.kzi";
    fs::rename(newest, aside);

    list = RunImgMerge({"list", set, "--json"});
    EXPECT_EQ(list.status, 0) << list.Describe();
    EXPECT_EQ(ResultRecord(list.out)["versions"].size(), 2u) << "the set looks one version shorter";
    EXPECT_NE(list.err.find(sign), std::string::npos) << list.err;

    // A merge that ends at the newest version keeps its time: no sign then.
    fs::rename(aside, newest);
    const CliResult merge = RunImgMerge({"merge", set, "--begin", "1", "--end", "2"});
    ASSERT_EQ(merge.status, 0) << merge.Describe();
    list = RunImgMerge({"list", set, "--json"});
    EXPECT_EQ(list.status, 0) << list.Describe();
    EXPECT_EQ(ResultRecord(list.out)["versions"].size(), 2u);
    EXPECT_EQ(list.err.find(sign), std::string::npos) << list.err;

    // Something that is no file under the hash file's name is not waited on.
    fs::remove(hashes);
    ASSERT_EQ(mkfifo(hashes.c_str(), 0600), 0);
    list = RunImgMergeWithin(60000, {"list", set});
    EXPECT_FALSE(list.timedOut) << "list waited on the FIFO";
    EXPECT_EQ(list.status, 0) << list.Describe();
}

// What lies under the hash file's name is the set folder's, not ours: a FIFO
// there must not make the backup wait for a writer, and a link to a hash file
// that would be believed must not be followed.  Either is no hash file: the
// blocks are compared by decoding and the new version's file replaces it.
TEST_F(BlockHashTest, AFifoOrALinkInPlaceOfTheFileIsNoHashFile) {
    constexpr int kLimitMs = 60000;
    fs::remove(hashes);
    ASSERT_EQ(mkfifo(hashes.c_str(), 0600), 0);
    volume.Change(rnd);
    ASSERT_TRUE(volume.Save());
    CliResult run =
        RunImgMergeWithin(kLimitMs, {"backup", set, "--volume", volume.Path(), "--kind", "incremental", "--json"});
    ASSERT_FALSE(run.timedOut) << "waited on the FIFO: " << run.Describe();
    ASSERT_EQ(run.status, 0) << run.Describe();
    nlohmann::json result = ResultRecord(run.out);
    EXPECT_GT(result["unchanged_blocks"], 0);
    EXPECT_EQ(result["decoded_blocks"], result["unchanged_blocks"]) << "every kept block was decoded to compare";
    states.push_back(volume.Bytes());
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(hashes))) << "the FIFO is replaced by the new file";

    // A link to a copy of the file that describes the version before, which
    // would prove blocks unchanged if it were read.
    const std::string elsewhere = dir / "elsewhere";
    fs::copy_file(hashes, elsewhere);
    const std::vector<uint8_t> original = ReadFileBytes(elsewhere);
    fs::remove(hashes);
    fs::create_symlink(elsewhere, hashes);
    volume.Change(rnd);
    ASSERT_TRUE(volume.Save());
    run = RunImgMergeWithin(kLimitMs, {"backup", set, "--volume", volume.Path(), "--kind", "incremental", "--json"});
    ASSERT_FALSE(run.timedOut) << run.Describe();
    ASSERT_EQ(run.status, 0) << run.Describe();
    result = ResultRecord(run.out);
    EXPECT_GT(result["unchanged_blocks"], 0);
    EXPECT_EQ(result["decoded_blocks"], result["unchanged_blocks"]) << "the link was followed";
    EXPECT_EQ(result["stored_blocks"], BlocksThatDiffer(volume.Bytes(), states.back(), 65536));
    states.push_back(volume.Bytes());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(hashes))) << "the link is replaced by the new file";
    EXPECT_TRUE(ReadFileBytes(elsewhere) == original) << "the link's target is untouched";

    // The file made in its place is believed by the next backup.
    EXPECT_EQ(Backup("incremental")["decoded_blocks"], 0);
    ExpectEveryVersionRestores();
}

// A whole file with its right CRC, but with more entries than the version it
// names has blocks, is not that version's: its count is compared before a
// byte of it is read (a sparse file of many GiB would cost its whole CRC).
TEST(BlockHashReader, AFileWithMoreEntriesThanItsVersionHasBlocksIsNotUsed) {
    TempFolder dir;
    const std::string path = dir / ".set.hashes";
    host::BlockHashKey key{};
    key.setId[3] = 7;
    host::CBlockHashWriter writer;
    ASSERT_TRUE(writer.Create(path));
    for (uint32_t block = 0; block < 12; ++block) {
        const uint8_t bytes[1] = {static_cast<uint8_t>(block)};
        writer.Add(0, block, host::HashOfBlock(bytes, 1));
    }
    ASSERT_TRUE(writer.Commit(key, 1));
    for (const uint64_t blocks : {uint64_t{0}, uint64_t{11}}) {
        host::CBlockHashReader reader;
        EXPECT_FALSE(reader.Open(path, key, blocks)) << blocks << " blocks";
    }
    host::CBlockHashReader reader;
    ASSERT_TRUE(reader.Open(path, key, 12));
    host::BlockHash hash{};
    const uint8_t last[1] = {11};
    EXPECT_TRUE(reader.Find(0, 11, &hash));
    EXPECT_TRUE(hash == host::HashOfBlock(last, 1));
}

}  // namespace
}  // namespace imgmerge::test
