// Two backups of one set at once: every new image file is made as new, so the
// race ends with a refusal, never with two writers of one file; the loser
// removes only the files it made, and every version the set then holds
// restores to the bytes it was made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

TEST(CreationRace, TwoBackupsOfOneSetAtOnceLeaveTheWinnersVersionWhole) {
    TempFolder dir;
    const std::string set = dir / "sets/disk";
    std::filesystem::create_directories(dir / "sets");
    std::mt19937_64 rnd(TestSeed(83));
    CTestVolume base(dir / "base.img", 2 * 1024 * 1024);
    base.FillMixed(rnd);
    ASSERT_TRUE(base.Save());
    const CliResult full =
        RunImgMerge({"backup", set, "--volume", base.Path(), "--kind", "full", "--max-file-size", "256K"});
    ASSERT_EQ(full.status, 0) << full.Describe();
    std::map<uint32_t, std::vector<uint8_t>> expected{{0, base.Bytes()}};

    int refused = 0;
    for (int round = 0; round < 4; ++round) {
        CTestVolume a(dir / "a.img", base.Bytes().size()), b(dir / "b.img", base.Bytes().size());
        a.Bytes() = b.Bytes() = base.Bytes();
        a.Change(rnd);
        b.Change(rnd);
        ASSERT_TRUE(a.Save() && b.Save());
        CCliProcess first, second;
        const std::vector<std::string> common = {"--kind", "incremental", "--max-file-size", "256K", "--json"};
        std::vector<std::string> argsA = {"backup", set, "--volume", a.Path()}, argsB = argsA;
        argsB[3] = b.Path();
        argsA.insert(argsA.end(), common.begin(), common.end());
        argsB.insert(argsB.end(), common.begin(), common.end());
        ASSERT_TRUE(first.Start(argsA));
        ASSERT_TRUE(second.Start(argsB));
        const CliResult ra = first.Wait(), rb = second.Wait();
        for (const auto& [run, volume] : {std::pair{&ra, &a}, std::pair{&rb, &b}}) {
            if (run->status != 0) {
                ++refused;
                continue;
            }
            const uint32_t version = ResultRecord(run->out)["version"];
            EXPECT_EQ(expected.count(version), 0u) << "two backups reported version " << version;
            expected[version] = volume->Bytes();
        }
        // The set as a whole is sound, whoever won.
        const CliResult verify = RunImgMerge({"verify", set});
        ASSERT_EQ(verify.status, 0) << verify.Describe() << ra.Describe() << rb.Describe();
    }
    const CliResult list = RunImgMerge({"list", set, "--json"});
    ASSERT_EQ(list.status, 0) << list.Describe();
    EXPECT_EQ(ResultRecord(list.out)["versions"].size(), expected.size());
    for (const auto& [version, bytes] : expected) {
        const CliResult run =
            RunImgMerge({"restore", set, "--version", std::to_string(version), "--force", "--output", dir / "out"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(ReadFileBytes(dir / "out") == bytes) << "version " << version;
    }
    RecordProperty("refused", refused);
}

}  // namespace
}  // namespace imgmerge::test
