// A volume that changes size while a backup reads it: no version is made of
// what was read (a volume that never existed), the backup ends with status 3
// and leaves the set exactly as it was, and the next backup goes through.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CliRun.h"
#include "MergeChain.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/RawVolume.h"

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

TEST(RawVolumeTest, AVolumeThatShrankOrGrewAfterItWasOpenedIsChanged) {
    TempFolder dir;
    const std::string path = dir / "vol.img";
    struct Case {
        const char* what;
        off_t size;  // after the open; 64 KiB before
    } cases[] = {{"shrank", 16 * 1024}, {"grew", 128 * 1024}, {"stayed", 64 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteWholeFile(path, std::string(64 * 1024, '\x5A')));
        host::CRawVolume volume;
        ASSERT_EQ(ResultCode(volume.Open(path)), RC_OK);
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        std::vector<uint8_t> bytes(64 * 1024);
        iovec part{bytes.data(), bytes.size()};
        std::string problem;
        const Result read = volume.ReadInto(0, &part, 1, &problem);
        const Result checked = volume.CheckSize(&problem);
        const bool stayed = c.size == 64 * 1024;
        EXPECT_EQ(volume.Changed(), !stayed);
        EXPECT_EQ(ResultCode(checked), stayed ? RC_OK : RC_BAD_DATA);
        // A shorter file is found by the read already: its end is not read as zeros.
        EXPECT_EQ(ResultCode(read), c.size < 64 * 1024 ? RC_BAD_DATA : RC_OK);
        if (!stayed) {
            EXPECT_NE(problem.find("changed while it was read"), std::string::npos) << problem;
        }
    }
}

TEST(VolumeChangeTest, AVolumeTruncatedOrGrownWhileTheBackupIsHeldFailsItAndNothingStays) {
    TempFolder dir;
    CMergeChain chain;
    ChainOptions options;
    options.kinds = {"full"};
    options.volumeSize = 1 << 20;
    options.maxFileSize = "64K";
    options.compress = "none";
    std::string failure;
    ASSERT_TRUE(chain.Make(dir.Path(), options, &failure)) << failure;
    const std::string volume = dir / "vol0.img";
    const std::vector<uint8_t> bytes = chain.States()[0][0];
    const auto before = chain.Snapshot();
    const std::vector<std::string> backup = {"backup",   chain.Set(), "--kind",          "full",
                                             "--volume", volume,      "--max-file-size", "64K"};
    const auto holdsNewImageFile = [&] {
        for (const auto& entry : fs::directory_iterator(chain.Folder()))
            if (entry.path().extension() == ".kzi" && !before.contains(entry.path().filename().string())) return true;
        return false;
    };
    // The first pause point at which the backup has made an image file: its
    // volume is open, and what it reads from then on is read after the change.
    int point = 0;
    for (int call = 1; call < 40 && point == 0; ++call) {
        CCliProcess held;
        ASSERT_TRUE(held.Start(backup, PausedAt(call)));
        ASSERT_TRUE(held.WaitUntilStopped(10000)) << "the backup never reached its pause at call " << call;
        if (holdsNewImageFile()) point = call;
        held.Signal(SIGKILL);
        held.Wait();
        // A kill before the version's first file left at most what a later
        // backup clears; the test clears it so that every try starts alike.
        for (const auto& entry : fs::directory_iterator(chain.Folder()))
            if (!before.contains(entry.path().filename().string())) fs::remove_all(entry.path());
    }
    ASSERT_NE(point, 0) << "no pause point after the backup's first file";
    ASSERT_TRUE(chain.Snapshot() == before);

    for (const off_t size : {off_t{512 * 1024}, off_t{2 << 20}}) {
        SCOPED_TRACE("the volume becomes " + std::to_string(size) + " bytes long");
        ASSERT_TRUE(WriteWholeFile(volume, std::string(bytes.begin(), bytes.end())));
        CCliProcess held;
        ASSERT_TRUE(held.Start(backup, PausedAt(point)));
        ASSERT_TRUE(held.WaitUntilStopped(10000));
        ASSERT_EQ(truncate(volume.c_str(), size), 0);
        held.Signal(SIGCONT);
        const CliResult run = held.Wait(60000);
        EXPECT_EQ(run.status, 3) << run.Describe();
        EXPECT_NE(run.err.find("changed while it was read"), std::string::npos) << run.err;
        EXPECT_TRUE(chain.Snapshot() == before) << "nothing of the version stays";
        EXPECT_EQ(ResultRecord(chain.Run({"list", chain.Set(), "--json"}).out)["versions"].size(), 1u);
    }
    EXPECT_EQ(chain.Run({"verify", chain.Set()}).status, 0);
    EXPECT_EQ(chain.CheckRestores(), "");
    // The next backup reads the volume as it is now.
    CliResult run = chain.Run(backup);
    ASSERT_EQ(run.status, 0) << run.Describe();
    run = chain.Run({"restore", chain.Set(), "--version", "1", "--output", dir / "out.img"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    std::vector<uint8_t> grown = bytes;
    grown.resize(2 << 20, 0);
    EXPECT_TRUE(ReadFileBytes(dir / "out.img") == grown);
}

}  // namespace
}  // namespace imgmerge::test
