// A chain of versions made by the program from changing volume images, with
// each compression method, with and without a password, several volumes and
// image files small enough that versions span several of them: restoring any
// version gives back exactly the bytes the volumes had when it was made, and
// an incremental or differential version stores exactly the blocks that
// changed against the version it builds on.  Every chain is made and
// restored with one thread and with several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "CliRun.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// One row of the test's parameters. `name` becomes part of the test's name, so it may hold only
// letters, digits and underscores and must differ from row to row.
struct ChainCase {
    const char* name;
    const char* compress;
    bool password;
    uint32_t volumes;
    uint32_t blockSize;
    const char* maxFileSize;
};

// The file limits are far below the 1 MiB or more that each volume holds, which is what lets
// version 0 span several files.
const ChainCase kChainCases[] = {
    {"none_with_password", "none", true, 2, 16 * 1024, "128K"},
    {"zlib", "zlib", false, 3, 64 * 1024, "96K"},
    {"fastlz_with_password", "fastlz", true, 1, 32 * 1024, "128K"},
    {"lz4_single_unit_blocks", "lz4", false, 2, 4096, "64K"},
};

// The versions they build on: 1 on 0, 2 on 1, 3 on 0, 4 on 3, 6 on 5 and 7 on 6. So an incremental
// follows a differential, and a differential has to find the second full version rather than the
// first.
const char* const kKinds[] = {"full",        "incremental", "incremental",  "differential",
                              "incremental", "full",        "differential", "incremental"};
// The literal is split because a hex escape takes every hex digit that follows: in one piece, the
// c of "cret" would be read as part of \xA9.
constexpr char kPassword[] =
    "S\xC3\xA9"
    "cret-p\xC3\xA4sswort-42";  // UTF-8, not ASCII

class BackupChainTest : public ::testing::TestWithParam<std::tuple<ChainCase, uint32_t>> {
protected:
    static const ChainCase& Case() { return std::get<0>(GetParam()); }
    static std::string Threads() { return std::to_string(std::get<1>(GetParam())); }
    // Each run of the chain test gets the same trace path in the test's folder, where the end of
    // the test looks for the password.
    CliEnv Env() const {
        CliEnv env;
        env.traceFile = dir / "trace.log";
        if (Case().password) env.vars.push_back({"IMGMERGE_PASSWORD", kPassword});
        return env;
    }
    // Password through the file for some commands, the environment for others.
    std::vector<std::string> WithPasswordFile(std::vector<std::string> args) const {
        // Adds the option on top of the variable that Env() sets, so a run with both is given the
        // password twice. Cases without a password get their arguments back unchanged.
        if (Case().password) {
            args.push_back("--password-file");
            args.push_back(dir / "password.txt");
        }
        return args;
    }

    TempFolder dir;
};

// Plays the chain forward once, keeping a copy of the volumes' bytes for each version, and then
// restores the versions from the finished set. A later version that damaged an earlier one would
// thus show up too.
TEST_P(BackupChainTest, EveryVersionRestoresToTheBytesItWasMadeFrom) {
    const ChainCase& c = Case();
    // The value depends on the volumes and the block size but not on the threads, so the runs of
    // one case with 1 and with 4 threads ask for the same seed.
    const uint64_t seed = TestSeed(0xC0FFEE + c.volumes * 7 + c.blockSize);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (IMGMERGE_TEST_SEED repeats a run)");
    std::mt19937_64 rnd(seed);
    ASSERT_TRUE(WriteWholeFile(dir / "password.txt", std::string(kPassword) + "\n"));
    const std::string set = dir / "sets/disk";
    fs::create_directories(dir / "sets");

    std::vector<CTestVolume> volumes;
    // Volume 1 has 1048576 + 12288 + 1536 = 1062400 bytes, which is 259 units of 4096 and a rest
    // of 1536. Volume 2 has 1073152 bytes, 16 blocks of 64K and a rest of 24576.
    for (uint32_t v = 0; v < c.volumes; ++v) {
        // Sizes that are no multiple of the block size, one not even of a unit.
        const size_t size = (1u << 20) + v * 3 * 4096 + (v == 1 ? 1536 : 0);
        volumes.emplace_back(dir / ("vol" + std::to_string(v) + ".img"), size);
        volumes.back().FillMixed(rnd);
    }
    // The version's number is its index, so an entry has to be added for each version in order;
    // states[base] relies on it.
    std::vector<std::vector<std::vector<uint8_t>>> states;  // version -> volume -> bytes
    uint32_t lastFull = 0;
    for (uint32_t version = 0; version < std::size(kKinds); ++version) {
        const std::string kind = kKinds[version];
        SCOPED_TRACE("version " + std::to_string(version) + " " + kind);
        if (version > 0) {
            // Volume 1 rests in versions 3 and 6. Version 3 still differs from its base 0 through
            // the changes of 1 and 2, while version 6 builds on 5 and has nothing to store for
            // this volume.
            for (uint32_t v = 0; v < c.volumes; ++v)
                if (v != 1 || version % 3 != 0) volumes[v].Change(rnd);  // volume 1 rests now and then
        }
        std::vector<std::string> args = {"backup",          set,           "--kind",    kind,     "--json",
                                         "--max-file-size", c.maxFileSize, "--threads", Threads()};
        // Only the first version is told the compression, the block size and the encryption. The
        // checks below expect the same compression and encryption of the later versions, which
        // must take them from the set.
        if (version == 0) {
            args.insert(args.end(), {"--compress", c.compress, "--block-size", std::to_string(c.blockSize)});
            if (c.password) args.push_back("--encrypt");
        }
        // The files must be saved before the run, as the program reads them from disk. The order
        // of the --volume options gives the volume indexes used in the result and by the restore.
        for (CTestVolume& v : volumes) {
            ASSERT_TRUE(v.Save());
            args.insert(args.end(), {"--volume", v.Path()});
        }
        // Odd versions add the password file and even ones rely on the environment alone, so both
        // ways have to lead to the same set.
        const CliResult run = RunImgMerge(version % 2 ? WithPasswordFile(args) : args, Env());
        ASSERT_EQ(run.status, 0) << run.Describe();
        const nlohmann::json result = ResultRecord(run.out);
        // Ends the test here if there is no record, since the checks that follow look up fields in
        // it.
        ASSERT_FALSE(result.is_null()) << run.out;
        EXPECT_EQ(result["version"], version);
        EXPECT_EQ(result["kind"], kind);
        EXPECT_EQ(result["compression"], c.compress);
        EXPECT_EQ(result["encrypted"], c.password);
        if (version == 0) {
            EXPECT_GT(result["files"].size(), 1u) << "a version of several files";
        }

        // Stored blocks: exactly the blocks that differ from the base version.
        const uint32_t base = kind == "incremental" ? version - 1 : lastFull;
        uint64_t expected = 0;
        // Counts volume by volume and then as a sum, so a block booked on the wrong volume is
        // noticed even when the total is right. A full version is counted against an empty image
        // and reads no earlier state; for version 0 there is none.
        for (uint32_t v = 0; v < c.volumes; ++v) {
            const auto& now = volumes[v].Bytes();
            const uint64_t differ = kind == "full" ? BlocksThatDiffer(now, {}, c.blockSize)
                                                   : BlocksThatDiffer(now, states[base][v], c.blockSize);
            EXPECT_EQ(result["volumes"][v]["stored_blocks"], differ) << "volume " << v;
            expected += differ;
        }
        EXPECT_EQ(result["stored_blocks"], expected);
        // Moves on only for a full version, so later differentials keep comparing with it however
        // many versions lie between.
        if (kind == "full") lastFull = version;
        // Copies the bytes, as the next round changes the volumes in place.
        std::vector<std::vector<uint8_t>> state;
        for (const CTestVolume& v : volumes) state.push_back(v.Bytes());
        states.push_back(std::move(state));
    }

    // Checked with EXPECT, so the restores below still run after a failed verify and show which
    // versions are hit.
    const CliResult verify = RunImgMerge(WithPasswordFile({"verify", set, "--threads", Threads()}), Env());
    EXPECT_EQ(verify.status, 0) << verify.Describe();

    const CliResult list = RunImgMerge({"list", set, "--json"}, Env());
    ASSERT_EQ(list.status, 0) << list.Describe();
    const nlohmann::json listed = ResultRecord(list.out);
    // The count is asserted before the loop looks up entries by index.
    ASSERT_EQ(listed["versions"].size(), std::size(kKinds));
    for (uint32_t version = 0; version < std::size(kKinds); ++version) {
        EXPECT_EQ(listed["versions"][version]["kind"], kKinds[version]);
        EXPECT_EQ(listed["versions"][version]["volumes"], c.volumes);
    }

    for (uint32_t version = 0; version < states.size(); ++version) {
        for (uint32_t v = 0; v < c.volumes; ++v) {
            SCOPED_TRACE("restore of version " + std::to_string(version) + " volume " + std::to_string(v));
            const std::string out = dir / ("restored-" + std::to_string(version) + "-" + std::to_string(v));
            const CliResult run =
                RunImgMerge(WithPasswordFile({"restore", set, "--version", std::to_string(version), "--volume",
                                              std::to_string(v), "--output", out, "--threads", Threads()}),
                            Env());
            ASSERT_EQ(run.status, 0) << run.Describe();
            const std::vector<uint8_t> restored = ReadFileBytes(out);
            // Sizes are asserted first, so a short or long restore is reported as such. The bytes
            // are compared inside EXPECT_TRUE, which keeps a failure from printing the vectors.
            ASSERT_EQ(restored.size(), states[version][v].size());
            EXPECT_TRUE(restored == states[version][v]) << "restored bytes differ";
            fs::remove(out);
        }
    }

    // The password was never written where it could be read.
    const std::string trace = ReadWholeFile(dir / "trace.log");
    // Looks for the plain ASCII stretch after the accented letter, which is the same in UTF-8 and
    // in Latin-1.
    EXPECT_EQ(trace.find("cret-p"), std::string::npos);
    // The same password in UTF-16, low byte first. The length 10 has to be given because the zero
    // bytes would end the string after the S; it covers five characters, up to the e.
    EXPECT_EQ(trace.find("S\0\xE9\0c\0r\0e\0t", 0, 10), std::string::npos);
}

// Four cases times two thread counts make eight tests.
INSTANTIATE_TEST_SUITE_P(Methods, BackupChainTest,
                         ::testing::Combine(::testing::ValuesIn(kChainCases), ::testing::Values(1u, 4u)),
                         [](const ::testing::TestParamInfo<std::tuple<ChainCase, uint32_t>>& info) {
                             // Gives names such as zlib_threads4, unique as long as the case names
                             // are.
                             return std::string(std::get<0>(info.param).name) + "_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- sparse volumes -------------------------------------------------------------

// Volumes that are sparse files, with holes of every shape a backup meets:
// runs of many blocks, single blocks, and units among the data of a block;
// later versions punch holes where there was data and fill holes.
class SparseChainTest : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {
protected:
    static uint32_t BlockSize() { return std::get<0>(GetParam()); }
    static std::string Threads() { return std::to_string(std::get<1>(GetParam())); }

    // Block `b` made a hole, one unit or a few of data among holes, or dense.
    static void Scatter(std::vector<uint8_t>& bytes, size_t b, std::mt19937_64& rnd) {
        // The end is clipped to the image, so a short last block stays in range. Clearing the
        // block first means the loop below only has to write the units that hold data.
        const size_t from = b * BlockSize(), to = std::min(bytes.size(), from + BlockSize());
        std::fill(bytes.begin() + from, bytes.begin() + to, 0);
        // Kind 0 leaves the hole, 1 fills one unit, 2 fills each unit with a chance of one in
        // three, and 3 fills them all. For kind 1 the unit moves with the block: with 16K blocks,
        // block 6 gets unit 6 % 4 = 2.
        const unsigned kind = rnd() % 4;
        for (size_t at = from; at < to; at += 4096) {
            const bool data = kind == 3 || (kind == 2 && rnd() % 3 == 0) ||
                              (kind == 1 && at == from + 4096 * (b % (BlockSize() / 4096)));
            // Setting the lowest bit keeps each byte from being zero, so a unit of data cannot
            // pass for a hole.
            for (size_t i = at; data && i < std::min(to, at + 4096); ++i) bytes[i] = static_cast<uint8_t>(rnd() | 1);
        }
    }
    // Clears the blocks from `fromBlock` up to but not including `toBlock`. Only the end is
    // clipped, so `fromBlock` must lie inside the image.
    static void Punch(std::vector<uint8_t>& bytes, size_t fromBlock, size_t toBlock) {
        std::fill(bytes.begin() + fromBlock * BlockSize(),
                  bytes.begin() + std::min(bytes.size(), toBlock * BlockSize()), 0);
    }

    TempFolder dir;
};

TEST_P(SparseChainTest, EveryVersionRestoresToTheBytesItWasMadeFrom) {
    const uint64_t seed = TestSeed(0x5BA45E + BlockSize());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (IMGMERGE_TEST_SEED repeats a run)");
    std::mt19937_64 rnd(seed);
    const std::string set = dir / "sets/disk";
    fs::create_directories(dir / "sets");
    // Not a whole number of units: the last unit is short.
    CTestVolume volume(dir / "sparse.img", (6u << 20) + 1536);
    std::vector<uint8_t>& bytes = volume.Bytes();
    // Rounded up to count the short last block: 6292992 bytes give 385 blocks of 16K or 97 of 64K.
    const size_t blocks = (bytes.size() + BlockSize() - 1) / BlockSize();
    // These 1536 bytes are the whole last block. The loops below stop short of it, so the image
    // ends in data in every version.
    std::fill(bytes.end() - 1536, bytes.end(), 0x5A);

    struct Step {
        const char* kind;
        bool dropHashes;  // compare by decoding the version before
    };
    // Version 2 has to do without the hash file, version 3 goes back to version 0, and version 4
    // backs up the same bytes as version 3.
    const Step steps[] = {{"full", false},
                          {"incremental", false},
                          {"incremental", true},
                          {"differential", false},
                          {"incremental", false}};
    std::vector<std::vector<uint8_t>> states;
    for (uint32_t version = 0; version < std::size(steps); ++version) {
        const Step& step = steps[version];
        SCOPED_TRACE("version " + std::to_string(version) + " " + step.kind);
        if (version == 0) {
            for (size_t b = 0; b < blocks - 1; ++b) Scatter(bytes, b, rnd);
            // Blocks 96 to 191 with 16K blocks, 24 to 47 with 64K: 1.5 MiB of hole either way.
            Punch(bytes, blocks / 4, blocks / 2);  // a long hole
        } else if (version < std::size(steps) - 1) {
            // A block may be drawn more than once; the last draw then counts. The expected numbers
            // come from comparing the bytes, so this does no harm.
            for (size_t n = 0; n < blocks / 5; ++n) Scatter(bytes, rnd() % (blocks - 1), rnd);
            // Data become a hole longer than a read, which a slot of the
            // reader then starts in; and holes become data.
            const size_t at = rnd() % (blocks / 2);
            // `at` lies in the first half and the hole is a quarter long, so it ends before three
            // quarters of the image, where the next loop puts data.
            Punch(bytes, at, at + blocks / 4);
            for (size_t b = blocks * 3 / 4; b < blocks * 3 / 4 + blocks / 16; ++b) Scatter(bytes, b, rnd);
        }  // the last version changes nothing
        ASSERT_TRUE(volume.SaveSparse());
        // Done after the version before was made and before this run, which then finds no hashes
        // to compare with.
        if (step.dropHashes) fs::remove(dir / "sets/.disk.hashes");
        std::vector<std::string> args = {"backup",  set,      "--volume",  volume.Path(), "--kind",
                                         step.kind, "--json", "--threads", Threads()};
        if (version == 0) args.insert(args.end(), {"--compress", "lz4", "--block-size", std::to_string(BlockSize())});
        const CliResult run = RunImgMerge(args);
        ASSERT_EQ(run.status, 0) << run.Describe();
        const nlohmann::json result = ResultRecord(run.out);
        ASSERT_FALSE(result.is_null()) << run.out;
        // Version 0 is the only full one here, so a differential always has base 0.
        const uint32_t base = std::string(step.kind) == "incremental" ? version - 1 : 0;
        EXPECT_EQ(result["stored_blocks"], version == 0 ? BlocksThatDiffer(bytes, {}, BlockSize())
                                                        : BlocksThatDiffer(bytes, states[base], BlockSize()));
        // Applies to versions 1 and 4. Version 2 lost its hashes, and version 3 compares with
        // version 0, not with the version just before it.
        if (base == version - 1 && version > 0 && !step.dropHashes) {
            EXPECT_EQ(result["decoded_blocks"], 0) << "the hashes of the version before decide";
        }
        // `bytes` refers to the volume's own buffer, so a copy has to be kept before the next step
        // changes it.
        states.push_back(bytes);
    }
    for (uint32_t version = 0; version < states.size(); ++version) {
        SCOPED_TRACE("restore of version " + std::to_string(version));
        const std::string out = dir / "restored.img";
        const CliResult run = RunImgMerge(
            {"restore", set, "--version", std::to_string(version), "--output", out, "--threads", Threads()});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(ReadFileBytes(out) == states[version]) << "restored bytes differ";
        // Each version is restored under the same name, so the file must go before the next
        // restore.
        fs::remove(out);
    }
}

// Picked pairs rather than each combination: 64K blocks run with 4 threads only.
INSTANTIATE_TEST_SUITE_P(Blocks, SparseChainTest,
                         ::testing::Values(std::make_tuple(16u * 1024, 1u), std::make_tuple(16u * 1024, 4u),
                                           std::make_tuple(64u * 1024, 4u)),
                         [](const ::testing::TestParamInfo<std::tuple<uint32_t, uint32_t>>& info) {
                             return std::to_string(std::get<0>(info.param) / 1024) + "K_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A restore hands a stretch of holes out as one piece: the data that ends a
// stretch, on a run boundary or inside a run, and holes to the very end, come
// back where they were, into a file (holes left) and a pipe (every byte).
TEST(SparseRestoreTest, StretchesOfHolesRestoreWithTheDataAroundThem) {
    TempFolder dir;
    fs::create_directories(dir / "sets");
    const std::string set = dir / "sets/holes";
    constexpr size_t kMiB = 1u << 20;
    CTestVolume volume(dir / "holes.img", 24 * kMiB + 512);
    std::vector<uint8_t>& bytes = volume.Bytes();
    const auto fill = [&bytes](size_t from, size_t length, uint8_t value) {
        std::fill(bytes.begin() + from, bytes.begin() + from + length, value);
    };
    // The stretches lie far apart, so each is met after a long hole: from 4096 to 6 MiB, then to
    // 13 MiB + 12288, then to the last 512 bytes at 24 MiB.
    fill(0, 4096, 0x11);                  // data, then holes over several runs
    fill(6 * kMiB, 4096, 0x22);           // data on a run boundary
    fill(13 * kMiB + 12288, 8192, 0x33);  // data inside a run
    fill(24 * kMiB, 512, 0x44);           // the last sector, after holes
    ASSERT_TRUE(volume.SaveSparse());
    const CliResult backup =
        RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "full", "--threads", "1"});
    ASSERT_EQ(backup.status, 0) << backup.Describe();
    // One backup serves all the restores, so a difference between thread counts can only come from
    // the restore.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const std::string out = dir / "restored.img";
        CliResult run = RunImgMerge({"restore", set, "--version", "0", "--output", out, "--threads", threads});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(ReadFileBytes(out) == bytes) << "restored file differs";
        fs::remove(out);
        // The output "-" sends the volume to standard output, which the run hands back in `out`.
        run = RunImgMerge({"restore", set, "--version", "0", "--output", "-", "--threads", threads});
        ASSERT_EQ(run.status, 0) << run.Describe();
        // With both ends given, std::equal also fails on a different length. The fill values stay
        // below 0x80, so they compare equal whether the elements are signed or not.
        EXPECT_TRUE(std::equal(run.out.begin(), run.out.end(), bytes.begin(), bytes.end()))
            << "restored stream differs (" << run.out.size() << " bytes)";
    }
}

// ---- what the versions hold ------------------------------------------------------

template <class T>
T Field(const uint8_t* p, size_t offset) {
    // Copied with memcpy because the offset need not be aligned for T. Nothing checks the length:
    // p must hold at least offset + sizeof v bytes.
    T v{};
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

class BackupItemsTest : public ::testing::Test {
protected:
    // Makes versions 0 to 3 of a two-volume set. The tests take file n as the last file of version
    // n, which holds only while each version fits into one file. A failed ASSERT here keeps the
    // test's body from running.
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(77));
        for (int v = 0; v < 2; ++v) {
            volumes.emplace_back(dir / std::string("v").append(std::to_string(v)), 512 * 1024);
            volumes.back().FillMixed(rnd);
        }
        for (const char* kind : {"full", "incremental", "differential", "full"}) {
            std::vector<std::string> args = {"backup", set, "--kind", kind};
            for (CTestVolume& v : volumes) {
                // Both volumes change before each version, so no version builds on identical
                // bytes.
                v.Change(rnd);
                ASSERT_TRUE(v.Save());
                args.insert(args.end(), {"--volume", v.Path()});
            }
            const CliResult run = RunImgMerge(args);
            ASSERT_EQ(run.status, 0) << run.Describe();
        }
    }

    // The head item of a version's last file.
    std::vector<uint8_t> HeadItem(uint32_t fileNumber, uint32_t id) {
        ComPtr<CVoFile> file(new CVoFile());
        ComPtr<CVoImgReader> reader(new CVoImgReader());
        const std::u16string path = plat::Utf8ToUtf16(dir / ("sets/disk_" + std::to_string(fileNumber) + ".kzi"));
        // The file has to be open before the reader gets it. A file that cannot be read gives the
        // same empty result as a missing item.
        if (Failed(file->Open(path.c_str(), VO_OPEN_READ)) || Failed(reader->Init(file.Get()))) return {};
        uint32_t length = 0;
        // The first call passes no buffer and only asks for the length, which stays 0 when the
        // item is absent; the second one fetches the bytes.
        reader->GetItem(id, nullptr, 0, &length, 1);
        std::vector<uint8_t> bytes(length);
        if (length == 0 || Failed(reader->GetItem(id, bytes.data(), length, &length, 1))) return {};
        return bytes;
    }

    TempFolder dir;
    // Initialised from `dir`, which must therefore stay declared before it.
    std::string set = dir / "sets/disk";
    std::vector<CTestVolume> volumes;
};

TEST_F(BackupItemsTest, VersionsCarryTheSetRecordTheirKindTheirBaseAndTheFileSize) {
    // The record holds 16 bytes that must not all be zero, then the set's name in UTF-16.
    // Comparing it across the files also shows that each can be read, so the empty items checked
    // below are truly absent.
    const auto record = HeadItem(0, 0x200000);
    ASSERT_EQ(record.size(), 176u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.data() + 16)), u"disk");
    EXPECT_NE(std::vector<uint8_t>(record.begin(), record.begin() + 16), std::vector<uint8_t>(16, 0));
    for (uint32_t n = 1; n < 4; ++n) EXPECT_EQ(HeadItem(n, 0x200000), record) << "file " << n;
    // Backup type and base version: absent for the full backups.
    EXPECT_TRUE(HeadItem(0, 0x600015).empty());
    EXPECT_TRUE(HeadItem(3, 0x600016).empty());
    EXPECT_EQ(Field<uint32_t>(HeadItem(1, 0x600015).data(), 0), 0x4000u);
    EXPECT_EQ(Field<uint32_t>(HeadItem(1, 0x600016).data(), 0), 0u);
    // The differential version 2 names version 0 as its base, not the incremental version 1 before
    // it.
    EXPECT_EQ(Field<uint32_t>(HeadItem(2, 0x600015).data(), 0), 0x8000u);
    EXPECT_EQ(Field<uint32_t>(HeadItem(2, 0x600016).data(), 0), 0u);
    // 4 GiB is 4294967296, one more than 32 bits can hold, so the field is read as 64 bits.
    EXPECT_EQ(Field<uint64_t>(HeadItem(2, 0x200003).data(), 0), 4ull << 30);
}

TEST_F(BackupItemsTest, EachVolumeKeepsItsIdentityAcrossVersions) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (uint32_t n = 0; n < 4; ++n) {
        const std::u16string path = plat::Utf8ToUtf16(dir / ("sets/disk_" + std::to_string(n) + ".kzi"));
        ASSERT_EQ(user->AddImageFile(path.c_str()), RC_OK);
    }
    // All four files are added before the set is opened.
    ASSERT_EQ(user->Open(nullptr, 0), RC_OK);
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> items;  // volume -> per version
    for (uint32_t version = 0; version < 4; ++version) {
        // The selection decides which version the GetVolumeItem calls below read from, so it must
        // come first in each round.
        ASSERT_EQ(user->SelectLastFile(version), RC_OK);
        for (uint32_t v = 0; v < 2; ++v) {
            std::vector<uint8_t> item(372);
            uint32_t length = 0;
            ASSERT_EQ(user->GetVolumeItem(v, kItemVolumeInfo, item.data(), 372, &length), RC_OK);
            items[v].push_back(item);
        }
    }
    ASSERT_EQ(user->Close(), RC_OK);
    for (uint32_t v = 0; v < 2; ++v) {
        // The number of the first version is the reference for the later ones; it must not be 0,
        // and the check after the loop wants it to differ between the two volumes.
        const uint32_t number = Field<uint32_t>(items[v][0].data(), 16);
        EXPECT_NE(number, 0u);
        EXPECT_EQ(Field<uint64_t>(items[v][0].data(), 312), 512u * 1024);
        EXPECT_EQ(Field<uint64_t>(items[v][0].data(), 296), 1024u);
        // Versions that build on another copy its item; a later full keeps the identity.
        EXPECT_EQ(items[v][1], items[v][0]);
        EXPECT_EQ(items[v][2], items[v][0]);
        // Version 3 is a new full backup, so only the number at offset 16 and the 16 bytes from
        // offset 20 have to match, not the whole item.
        EXPECT_EQ(Field<uint32_t>(items[v][3].data(), 16), number);
        EXPECT_EQ(0, std::memcmp(items[v][3].data() + 20, items[v][0].data() + 20, 16));
    }
    EXPECT_NE(Field<uint32_t>(items[0][0].data(), 16), Field<uint32_t>(items[1][0].data(), 16));
}

}  // namespace
}  // namespace imgmerge::test
