// The export's own units, without a server: reads at any offset and length
// give the bytes the version holds, whatever the cache keeps; the extents
// cover a range without gaps and say hole only where the bytes are zeros;
// the cache stays within its budget; the --tcp grammar.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CliRun.h"
#include "MergeChain.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/ServeJob.h"
#include "tools/nbdkit-plugin/DecodedBlockCache.h"
#include "tools/nbdkit-plugin/VersionExport.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

using host::CDecodedBlockCache;
using host::CServeJob;
using host::CVersionExport;
using host::ExportRequest;

// Compares what the export answers with volume contents the tests know in advance. The fixture's
// tests open one version of a prepared chain through CVersionExport and hold the results of Read
// and Extents against the states the chain remembers; the hole test makes its own sparse volume
// and backs it up through the command line. An export has to be opened before it is read. The
// cache and the address grammar are tried alone, on made-up blocks and strings.
CDecodedBlockCache::Block BlockOf(size_t bytes, uint8_t fill) {
    return std::make_shared<const std::vector<uint8_t>>(bytes, fill);
}

TEST(DecodedBlockCacheTest, KeepsTheMostRecentlyUsedWithinItsBudget) {
    CDecodedBlockCache cache(3000);
    cache.Add(1, BlockOf(1000, 1));
    cache.Add(2, BlockOf(1000, 2));
    cache.Add(3, BlockOf(1000, 3));
    ASSERT_TRUE(cache.Find(1));  // 1 is now the most recent: 2 goes first
    const CDecodedBlockCache::Block held = cache.Find(2);
    // From oldest to newest use the order is now 3, 2, 1, and three blocks of 1000 bytes fill the
    // budget of 3000, so adding block 4 makes the cache drop 3.
    cache.Find(1);
    cache.Add(4, BlockOf(1000, 4));
    EXPECT_LE(cache.Bytes(), cache.Budget());
    EXPECT_FALSE(cache.Find(3)) << "the least recently used block leaves first";
    EXPECT_TRUE(cache.Find(1));
    EXPECT_TRUE(cache.Find(4));
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)[999], 2) << "a block handed out stays whole after it leaves";

    cache.Add(4, BlockOf(1000, 9));
    EXPECT_EQ((*cache.Find(4))[0], 4) << "a key keeps the block it was given first";
    cache.Add(5, BlockOf(3001, 5));
    EXPECT_FALSE(cache.Find(5)) << "a block larger than the budget is never kept";
    EXPECT_TRUE(cache.Find(4)) << "nor does it push others out";
}

TEST(ServeJobTest, TcpAddressesAndUris) {
    // Where ok is false, address and port are not compared. The ports probe both ends of the
    // range: 65535 is taken, 0 and 65536 are refused.
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        const char* port;
    } cases[] = {
        {"10809", true, "127.0.0.1", "10809"},  // loopback unless an address is given
        {"0.0.0.0:2000", true, "0.0.0.0", "2000"},
        {"[::1]:65535", true, "::1", "65535"},
        {"::1:80", false, "", ""},  // an IPv6 address goes in brackets
        {"host:0", false, "", ""},
        {"host:65536", false, "", ""},
        {"host:", false, "", ""},
        {":80", false, "", ""},
        {"host:8o", false, "", ""},
        {"[::1]80", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string address, port;
        ASSERT_EQ(CServeJob::ParseTcp(c.text, &address, &port), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
    // With no tcp value the URI names the socket path; once tcp is set it names that address,
    // brackets kept. Asking for TLS turns nbd into nbds.
    host::ServeRequest request;
    EXPECT_EQ(CServeJob::UriOf(request, "/run/x/nbd.sock"), "nbd+unix:///?socket=/run/x/nbd.sock");
    request.tls = "require";
    EXPECT_EQ(CServeJob::UriOf(request, "/s"), "nbds+unix:///?socket=/s");
    request.tls.clear();
    request.tcp = "[::1]:2000";
    EXPECT_EQ(CServeJob::UriOf(request, ""), "nbd://[::1]:2000/");
}

// Builds a fresh chain with one compressed, password-protected volume for each test. Version 0 is
// the full backup and version 1 the incremental on top of it.
class VersionExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.kinds = {"full", "incremental"};
        options.compress = "lz4";
        options.password = "pw-of-the-export";
        options.volumeSize = 640 * 1024 + 512;  // a last block cut short
        std::string failure;
        ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;
        // The file ends in a line end that the password itself lacks, so Open succeeds only if the
        // line end is not taken as part of it.
        ASSERT_TRUE(WriteWholeFile(dir / "pw", options.password + "\n"));
    }
    ExportRequest Request(uint32_t version, uint64_t cache) const {
        ExportRequest request;
        request.set = chain.Set();
        request.version = version;
        request.passwordFile = dir / "pw";
        request.cacheBytes = cache;
        return request;
    }

    TempFolder dir;
    ChainOptions options;
    CMergeChain chain;
};

TEST_F(VersionExportTest, ReadsAnyRangeAsTheVersionHoldsIt) {
    for (const uint64_t cache : {uint64_t{0}, uint64_t{1}}) {  // the default, and none kept
        SCOPED_TRACE("cache " + std::to_string(cache));
        CVersionExport volume;
        std::string problem;
        ASSERT_TRUE(Succeeded(volume.Open(Request(1, cache), &problem))) << problem;
        const std::vector<uint8_t>& want = chain.States()[1][0];
        ASSERT_EQ(volume.Size(), want.size());
        struct Range {
            uint64_t offset;
            uint32_t length;
        };
        // The fixed ranges aim at edges. 65533 for 7 bytes takes 3 bytes before a 64 KiB boundary
        // and 4 after it; 196708 for 200000 ends at 396708 and so touches four 64 KiB pieces; the
        // last 700 bytes begin 188 bytes before the 512-byte tail; 4095 for 4098 covers one byte,
        // a whole 4 KiB page and one byte more.
        std::vector<Range> ranges = {{0, 512},
                                     {0, static_cast<uint32_t>(want.size())},
                                     {65536 - 3, 7},
                                     {65536 * 3 + 100, 200000},
                                     {want.size() - 1, 1},
                                     {want.size() - 700, 700},
                                     {4095, 4098}};
        std::mt19937_64 rnd(5);
        for (int i = 0; i < 40; ++i) {
            const uint64_t offset = rnd() % want.size();
            // The length is at least 1 and at most what is left after the offset, capped at 90000.
            // At the last byte the remainder is taken by 1, which gives length 1.
            ranges.push_back(
                {offset, static_cast<uint32_t>(1 + rnd() % std::min<uint64_t>(want.size() - offset, 90000))});
        }
        // Several readers at once, each over all the ranges.
        std::vector<std::string> failures(4);
        std::vector<std::thread> readers;
        for (size_t t = 0; t < failures.size(); ++t) {
            // Each thread writes only its own element of failures, so no lock is needed. t is
            // captured by value because the loop goes on changing it; the rest is captured by
            // reference and outlives the threads, which are joined below.
            readers.emplace_back([&, t] {
                for (const Range& r : ranges) {
                    // The filler is not zero, so bytes that Read leaves unwritten show up even
                    // where the volume holds zeros.
                    std::vector<uint8_t> got(r.length, 0xEE);
                    std::string why;
                    if (Failed(volume.Read(r.offset, r.length, got.data(), &why)) ||
                        !std::equal(got.begin(), got.end(), want.begin() + static_cast<long>(r.offset))) {
                        failures[t] =
                            "range at " + std::to_string(r.offset) + " of " + std::to_string(r.length) + " " + why;
                        return;
                    }
                }
            });
        }
        // Joining comes before the results are looked at: it makes the threads' writes visible,
        // and destroying a thread not yet joined would end the program.
        for (std::thread& t : readers) t.join();
        for (const std::string& f : failures) EXPECT_EQ(f, "");
        EXPECT_LE(volume.Cache().Bytes(), volume.Cache().Budget());

        std::vector<uint8_t> beyond(16);
        EXPECT_TRUE(Failed(volume.Read(want.size() - 8, 16, beyond.data(), &problem))) << "past the end is refused";
    }
}

TEST_F(VersionExportTest, ExtentsCoverTheRangeAndHolesReadAsZeros) {
    CVersionExport volume;
    std::string problem;
    ASSERT_TRUE(Succeeded(volume.Open(Request(0, 0), &problem))) << problem;
    const std::vector<uint8_t>& bytes = chain.States()[0][0];
    uint64_t at = 0, holes = 0;
    std::mt19937_64 rnd(9);
    while (at < volume.Size()) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(volume.Size() - at, 1 + rnd() % 200000));
        uint64_t next = at;
        ASSERT_TRUE(Succeeded(volume.Extents(
            at, count, rnd() % 4 == 0,
            [&](uint64_t offset, uint64_t length, bool hole) {
                EXPECT_EQ(offset, next) << "the parts follow one another";
                EXPECT_GT(length, 0u);
                if (hole) {
                    holes += length;
                    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(offset),
                                            bytes.begin() + static_cast<long>(offset + length),
                                            [](uint8_t b) { return b == 0; }))
                        << "a hole at " << offset << " holds data";
                }
                next = offset + length;
            },
            &problem)))
            << problem;
        // Without progress the loop would never end, so this check is fatal.
        ASSERT_GT(next, at) << "every call tells at least one part";
        // Goes on from the end of the last part and not from at + count, because a hole may be
        // told past the range asked for.
        at = next;
    }
    // The loop also ends when a part overshoots the volume; equality rules that out.
    EXPECT_EQ(at, volume.Size());
    EXPECT_GT(holes, 0u) << "the volume has pages of zeros the version does not store";
}

// A range that begins in a hole is told as one hole up to the next stored
// block, however far past the range that lies, and to the end of the volume
// after the last one.
TEST(VersionExportHoles, AHoleIsToldWholeInOneCall) {
    TempFolder dir;
    fs::create_directories(dir / "sets");
    constexpr uint64_t kMiB = 1u << 20;
    CTestVolume volume(dir / "holes.img", 40 * kMiB + 512);
    std::vector<uint8_t>& bytes = volume.Bytes();
    // One page of data near the start and one just after 30 MiB; the cases below count on the rest
    // being zero.
    std::fill(bytes.begin() + 4096, bytes.begin() + 8192, 0x11);
    std::fill(bytes.begin() + 30 * kMiB + 4096, bytes.begin() + 30 * kMiB + 8192, 0x22);
    ASSERT_TRUE(volume.SaveSparse());
    const std::string set = dir / "sets/holes";
    const CliResult backup = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", "full"});
    ASSERT_EQ(backup.status, 0) << backup.Describe();
    CVersionExport exported;
    std::string problem;
    ExportRequest request;
    request.set = set;
    ASSERT_TRUE(Succeeded(exported.Open(request, &problem))) << problem;
    // Asked of the export so that the offsets follow the set's block size. The expected ends need
    // a block to begin at 30 MiB and to contain the page at 30 MiB + 4096.
    const uint64_t block = exported.BlockSize();
    struct Case {
        uint64_t offset;
        uint32_t count;
        uint64_t holeEnd;
    } cases[] = {
        {block, 4096, 30 * kMiB},                    // from the first hole, up to the block that holds data
        {5 * kMiB + 512, 1, 30 * kMiB},              // from inside it, a byte asked for
        {30 * kMiB + block, 4096, 40 * kMiB + 512},  // after the last stored block: to the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        std::vector<std::tuple<uint64_t, uint64_t, bool>> parts;
        ASSERT_TRUE(Succeeded(exported.Extents(
            c.offset, c.count, false,
            [&](uint64_t offset, uint64_t length, bool hole) { parts.emplace_back(offset, length, hole); }, &problem)))
            << problem;
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(std::get<0>(parts[0]), c.offset / 512 * 512);
        // In the second case the part starts at 5 MiB + 512 and ends at 30 MiB: 26213888 bytes
        // told for one byte asked.
        EXPECT_EQ(std::get<0>(parts[0]) + std::get<1>(parts[0]), c.holeEnd);
        EXPECT_TRUE(std::get<2>(parts[0]));
    }
}

TEST_F(VersionExportTest, RefusesWhatTheSetDoesNotHave) {
    // Each case spoils a single field of an otherwise valid request, so the refusal can have one
    // cause.
    struct Case {
        uint32_t version;
        uint32_t volume;
        const char* passwordFile;
        const char* says;
    } cases[] = {
        {2, 0, "pw", "versions 0 to 1"},
        {0, 1, "pw", "1 volume(s)"},
        {0, 0, "wrong", "not the set's"},
        {0, 0, "missing", "cannot open the password file"},
    };
    ASSERT_TRUE(WriteWholeFile(dir / "wrong", "another password\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ExportRequest request = Request(c.version, 0);
        request.volume = c.volume;
        request.passwordFile = dir / c.passwordFile;
        CVersionExport volume;
        std::string problem;
        EXPECT_TRUE(Failed(volume.Open(request, &problem)));
        // A refusal for some other reason would also satisfy the check above, so the text must
        // name the expected one.
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
}

}  // namespace
}  // namespace imgmerge::test
