// What verify says of a damaged set, and what restore does with it: a block
// whose bytes no longer match its CRC, a missing image file, a file that
// cannot be read.  And the other side of the CRC: a block whose CRC stayed
// the same while its bytes changed is still stored by an incremental.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/image/VoImgUser.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

// Names one stored block and the place of its bytes on disk. An empty `file` means no block was
// found, so callers test that before they use the other fields.
struct StoredBlock {
    uint32_t block = 0;
    std::string file;
    uint64_t fileOffset = 0;  // where its stored bytes begin in that file
};

// The data zone of one image file.
bool ReadZone(const std::string& path, VoDataZone* zone) {
    // The && chain stops at the first step that fails, so `zone` is to be relied on only when the
    // result is true. File and reader are made anew for each call, so nothing is held open while a
    // test changes files.
    ComPtr<CVoFile> file(new CVoFile());
    ComPtr<CVoImgReader> reader(new CVoImgReader());
    uint32_t length = 0;
    return Succeeded(file->Open(U16(path).c_str(), VO_OPEN_READ)) && Succeeded(reader->Init(file.Get())) &&
           Succeeded(reader->GetItem(kItemDataZone, zone, sizeof *zone, &length, 0));
}

// Builds a set of two versions, a full and an incremental, split into small files so that damage
// can be put into one file of one version. The tests then change files on disk and check exit
// codes and messages of the command line tool.
class DamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "sets");
        std::mt19937_64 rnd(TestSeed(41));
        volume.FillMixed(rnd);
        ASSERT_TRUE(volume.Save());
        Backup("full");
        // Copied before the changes below, because the volume's buffer is edited in place and the
        // test later compares a restore of version 0 with these bytes.
        v0 = volume.Bytes();
        for (int i = 0; i < 3; ++i) volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
        Backup("incremental");
        for (const auto& entry : fs::directory_iterator(dir / "sets"))
            if (entry.path().extension() == ".kzi") files.push_back(entry.path().string());  // not the lock files
        // A shorter path sorts first and equal lengths sort as text, which puts numbered names in
        // number order: disk_9.kzi comes before disk_10.kzi, where plain text order would turn
        // them round.
        std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
    }
    void Backup(const char* kind) {
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", kind, "--compress",
                                           "none", "--max-file-size", "128K"});
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    // A block the newest version stores in its own files.
    StoredBlock NewestBlock() {
        // Opens the set through the library, walks the block table of version 1 from its end, and
        // looks for a file of that version whose data range holds the block's position. If none
        // matches, the result keeps its empty `file`.
        StoredBlock found;
        ComPtr<CVoImgUser> user(new CVoImgUser());
        for (const std::string& f : files) EXPECT_EQ(user->AddImageFile(U16(f).c_str()), RC_OK);
        EXPECT_EQ(user->Open(nullptr, 0), RC_OK);
        VoDataZone last{};
        // The last file belongs to the newest version, so its version number serves below to pass
        // over files of version 0.
        EXPECT_TRUE(ReadZone(files.back(), &last));
        {
            // The inner scope lets go of the accessor before Close is called on the user it came
            // from.
            ComPtr<IVoVolNorAccessor> accessor;
            EXPECT_EQ(user->GetVolAccessor(0, 1, accessor.Out()), RC_OK);
            uint32_t zones = 0;
            accessor->GetBlockZones(nullptr, 0, &zones);
            auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor.Get());
            VoBlockZoneInfo info{};
            const CDataIndexTable* table = nullptr;
            EXPECT_EQ(source->GetZoneTable(0, &info, &table), RC_OK);
            // Testing before the decrement lets an unsigned index run down to 0 without wrapping,
            // and an empty table skips the loop.
            for (uint32_t i = table->Count(); i-- > 0;) {
                const VoDataIndexRecord& r = table->Records()[i];
                for (const std::string& f : files) {
                    VoDataZone zone{};
                    ReadZone(f, &zone);
                    // A file's range is half open: firstPosition belongs to it, firstPosition +
                    // dataLength does not. Blocks under 1000 plain bytes are passed over, since
                    // the caller damages a byte 600 into the block and needs it to lie inside.
                    if (zone.versionNumber != last.versionNumber || r.position < zone.firstPosition ||
                        r.position >= zone.firstPosition + zone.dataLength || r.plainSize < 1000)
                        continue;
                    // Turns a position in the version's data into an offset in this file. With
                    // firstPosition 100000, dataOffset 4096 and position 101000, the block begins
                    // at 4096 + 1000 = 5096.
                    found = {r.blockNumber, f, zone.dataOffset + (r.position - zone.firstPosition)};
                }
                if (!found.file.empty()) break;
            }
        }
        EXPECT_EQ(user->Close(), RC_OK);
        return found;
    }
    void FlipByte(const std::string& path, uint64_t offset) {
        std::string bytes = ReadWholeFile(path);
        ASSERT_LT(offset, bytes.size());
        // XOR with a nonzero value changes the byte whatever it held, and the file keeps its
        // length, so only content is damaged.
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
        ASSERT_TRUE(WriteWholeFile(path, bytes));
    }

    // Has to stay the first member: `set` and `volume` build their paths from it, and members are
    // destroyed in reverse order, so the folder outlives the volume.
    TempFolder dir;
    std::string set = dir / "sets/disk";
    CTestVolume volume{dir / "vol.img", 1 << 20};
    std::vector<uint8_t> v0;
    std::vector<std::string> files;  // by file number
};

TEST_F(DamageTest, ABlockThatNoLongerMatchesItsCrcIsNamedWithItsFile) {
    const StoredBlock block = NewestBlock();
    ASSERT_FALSE(block.file.empty());
    FlipByte(block.file, block.fileOffset + 600);  // inside the unit data, past the bitmap

    CliResult run = RunImgMerge({"verify", set});
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.out.find("version 0 (full"), std::string::npos);
    EXPECT_NE(run.out.find("DAMAGED: version 1 (incremental"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("volume 0 zone 0 block " + std::to_string(block.block) + " in " + block.file),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("the image set is damaged"), std::string::npos);

    // Version 0 was written before the damaged block existed and doesn't read it, so checking that
    // version alone succeeds.
    run = RunImgMerge({"verify", set, "--version", "0"});
    EXPECT_EQ(run.status, 0) << run.Describe();

    run = RunImgMerge({"verify", set, "--json"});
    EXPECT_EQ(run.status, 3);
    const nlohmann::json result = ResultRecord(run.out);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["versions"][0]["ok"], true);
    EXPECT_EQ(result["versions"][1]["ok"], false);
    EXPECT_EQ(result["versions"][1]["damaged_blocks"], 1);
    EXPECT_EQ(result["versions"][1]["damaged"][0]["block"], block.block);
    EXPECT_EQ(result["versions"][1]["damaged"][0]["file"], block.file);

    // The damaged version is not restored from a wrong block, by one decoder or several; the other one is.
    for (const char* threads : {"1", "4"}) {
        // Neither run passes --force; the check that no output is left also means the second run
        // starts from the same state as the first.
        run = RunImgMerge({"restore", set, "--version", "1", "--output", dir / "out1", "--threads", threads});
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_NE(run.err.find("a block in " + block.file + " does not match its CRC"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("imgmerge verify"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "out1"));
    }
    run = RunImgMerge({"restore", set, "--version", "0", "--output", dir / "out0"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(dir / "out0") == v0);
}

TEST_F(DamageTest, AMissingOrUnreadableImageFileIsReported) {
    // Makes sure files[1] and files[2], both used below, exist.
    ASSERT_GT(files.size(), 3u);
    fs::remove(files[1]);  // a file in the middle of version 0
    CliResult run = RunImgMerge({"verify", set});
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.out.find("image file number 1 (of version 0) is missing: " + files[1]), std::string::npos) << run.out;
    // A missing file is only a warning for list, which still exits with 0, while verify reports
    // damage with 3 and restore fails with 1.
    run = RunImgMerge({"list", set});
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("image file number 1 is missing"), std::string::npos);
    run = RunImgMerge({"restore", set, "--version", "0", "--output", dir / "out"});
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_NE(run.err.find("image file number 1 is missing: " + files[1]), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out"));

    // The file is present but its content is no image file, a different case from the missing one;
    // files[1] is still gone at this point.
    ASSERT_TRUE(WriteWholeFile(files[2], std::string(8192, '\x01')));
    run = RunImgMerge({"verify", set});
    EXPECT_EQ(run.status, 3) << run.Describe();
    EXPECT_NE(run.out.find("the file " + files[2] + " cannot be read"), std::string::npos) << run.out;
}

// ---- changed bytes under an unchanged CRC ------------------------------------------

uint32_t Crc(const uint8_t* data, size_t n) { return static_cast<uint32_t>(crc32_z(0, data, n)); }

// Sets the four bytes at `at` so that the CRC-32 of the whole buffer is
// `target`: the CRC is affine in those 32 bits, so a 32x32 system over GF(2)
// gives them.
bool ForceCrc(uint8_t* data, size_t n, size_t at, uint32_t target) {
    // With the four bytes at zero, the CRC is the constant part of the affine map, and each
    // unknown bit then adds its own fixed pattern by XOR.
    std::memset(data + at, 0, 4);
    const uint32_t base = Crc(data, n);
    uint32_t column[32];
    for (int i = 0; i < 32; ++i) {
        // Sets one unknown bit, records how the CRC changes, and clears it again so each column is
        // measured alone. Bit i = 10 is bit 2 of byte at + 1.
        data[at + i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
        column[i] = Crc(data, n) ^ base;
        data[at + i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    }
    // Row j: which unknowns bit j of the CRC depends on, and what it must be.
    uint32_t rows[32], rhs[32];
    const uint32_t want = target ^ base;
    for (int j = 0; j < 32; ++j) {
        rows[j] = 0;
        // Transposes the measurements: bit j of column i becomes bit i of row j, so each row is
        // one equation for one CRC bit.
        for (int i = 0; i < 32; ++i) rows[j] |= ((column[i] >> j) & 1u) << i;
        rhs[j] = (want >> j) & 1u;
    }
    // Gauss-Jordan elimination over GF(2), where adding two rows is XOR. The right-hand sides go
    // through the same swaps and XORs as the rows, or the equations would no longer hold.
    for (int i = 0; i < 32; ++i) {
        int pivot = -1;
        for (int j = i; j < 32 && pivot < 0; ++j)
            if ((rows[j] >> i) & 1u) pivot = j;
        // No remaining row contains unknown i, so the system has no unique solution; the four
        // bytes are left at zero.
        if (pivot < 0) return false;
        std::swap(rows[i], rows[pivot]);
        std::swap(rhs[i], rhs[pivot]);
        // Clears the unknown from rows above as well as below the pivot, so the matrix ends as the
        // identity and no back substitution is needed.
        for (int j = 0; j < 32; ++j)
            if (j != i && ((rows[j] >> i) & 1u)) {
                rows[j] ^= rows[i];
                rhs[j] ^= rhs[i];
            }
    }
    uint32_t bits = 0;
    for (int i = 0; i < 32; ++i) bits |= rhs[i] << i;
    // Bit i of the word must land in byte i / 8, bit i % 8, as in the probing above, which holds
    // on a little-endian host.
    std::memcpy(data + at, &bits, 4);
    return Crc(data, n) == target;
}

// Gives one block new bytes with the old CRC-32 and expects the incremental to store it all the
// same. A comparison by CRC alone would skip the block, and the restore at the end would bring
// back the old bytes.
TEST(UnchangedBlockTest, ABlockIsUnchangedOnlyWhenItsBytesAre) {
    TempFolder dir;
    fs::create_directories(dir / "sets");
    CTestVolume volume(dir / "vol.img", 64 * 1024);
    std::mt19937_64 rnd(TestSeed(51));
    volume.FillMixed(rnd);
    uint8_t* unit = volume.Bytes().data() + 3 * 4096;  // one unit per block: the unit is the block's data
    // Setting the low bit makes each byte odd, so none is zero and the block can't count as an
    // empty one.
    for (int i = 0; i < 4096; ++i) unit[i] = static_cast<uint8_t>(rnd() | 1);
    const std::vector<uint8_t> before(unit, unit + 4096);
    ASSERT_TRUE(volume.Save());
    const std::string set = dir / "sets/disk";
    CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "full", "--block-size", "4K"});
    ASSERT_EQ(run.status, 0) << run.Describe();

    // Covers bytes 10 to 26, without the terminating zero and clear of the four bytes at 2000 that
    // are solved for next. The even letter h differs for certain from the odd byte it replaces.
    std::memcpy(unit + 10, "changed, CRC kept", 17);
    ASSERT_TRUE(ForceCrc(unit, 4096, 2000, Crc(before.data(), 4096)));
    ASSERT_NE(std::vector<uint8_t>(unit, unit + 4096), before);
    ASSERT_TRUE(volume.Save());
    run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "incremental", "--json"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    // Exactly one: the changed block is stored, and the unchanged ones are not stored again.
    EXPECT_EQ(ResultRecord(run.out)["stored_blocks"], 1);
    run = RunImgMerge({"restore", set, "--version", "1", "--output", dir / "out"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_TRUE(ReadFileBytes(dir / "out") == volume.Bytes());
}

}  // namespace
}  // namespace imgmerge::test
