// verify checks several versions at once: whatever the number of threads it
// finds and reports the same, on a sound set and on a damaged one.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

TEST(VerifyThreadsTest, EveryNumberOfThreadsReportsTheSame) {
    TempFolder dir;
    fs::create_directories(dir / "sets");
    const std::string set = dir / "sets/disk";
    std::mt19937_64 rnd(TestSeed(0x7E57));
    CTestVolume volume(dir / "vol.img", 1 << 20);
    volume.FillMixed(rnd);
    for (const char* kind : {"full", "incremental", "incremental", "differential"}) {
        if (std::string(kind) != "full") volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
        const CliResult run = RunImgMerge({"backup", set, "--volume", volume.Path(), "--kind", kind, "--compress",
                                           "none", "--max-file-size", "128K"});
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    const auto verify = [&](const char* threads) {
        CliResult run = RunImgMerge({"verify", set, "--json", "--threads", threads});
        nlohmann::json result = ResultRecord(run.out);
        return std::make_pair(run.status, result);
    };
    const auto sound = verify("1");
    EXPECT_EQ(sound.first, 0);
    EXPECT_EQ(sound.second["versions"].size(), 4u);
    for (const char* threads : {"2", "4"}) EXPECT_EQ(verify(threads), sound) << threads << " threads";

    // A few bytes in the middle of one image file changed: verify finds damage.
    const std::string file = dir / "sets/disk_9.kzi";
    ASSERT_TRUE(fs::exists(file));
    std::string bytes = ReadWholeFile(file);
    for (size_t at = bytes.size() / 3; at < bytes.size() / 3 + 4096; at += 512) bytes[at] ^= 0x5A;
    ASSERT_TRUE(WriteWholeFile(file, bytes));
    const auto damaged = verify("1");
    EXPECT_EQ(damaged.first, 3);
    for (const char* threads : {"2", "4"}) EXPECT_EQ(verify(threads), damaged) << threads << " threads";
}

}  // namespace
}  // namespace imgmerge::test
