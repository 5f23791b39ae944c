// New image files on an optical disc, from the image maker through the Kiln
// loader and libKiln.so into the folder that stands in for the discs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KilnTestSupport.h"
#include "components/Kiln/KilnRecorder.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "platform/Platform.h"
#include "support/ImageReadback.h"
#include "support/ImageSetBuilder.h"
#include "support/ScriptedImageHost.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::ScopedEnvironment;
using test::ScopedOpticalFolder;
using test::TempFolder;

constexpr uint32_t kBlockSize = 1 << 20, kUnitSize = 64 * 1024;

// Block `block`'s unit data: noise, so that the compressor keeps its size.
std::vector<uint8_t> BlockData(uint32_t block) {
    std::vector<uint8_t> data(kBlockSize);
    uint32_t x = 0x9E3779B9u ^ (block + 1);
    for (uint8_t& byte : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return data;
}

// One version of `blocks` full 1 MiB blocks, made through the maker for the
// host's files, at a fixed time so that equal runs make equal files.
Result MakeVersion(test::ScriptedImageHost* host, uint32_t blocks) {
    ComPtr<CVoImgMaker> maker(new CVoImgMaker());
    Result r = maker->SetCallback(&test::ScriptedImageHost::Call, host->Context());
    if (Succeeded(r)) r = maker->CreateImage(3, nullptr, 0, 0);
    VoVersionIdentity time{};
    time.year = 2026;
    time.month = 2;
    time.day = 3;
    if (Succeeded(r)) r = maker->SetImgTime(&time);
    uint32_t volume = 0;
    if (Succeeded(r)) r = maker->AddVolume(&volume);
    IVOCommon* object = nullptr;
    if (Succeeded(r)) r = maker->GetVolCreator(volume, kVolKindNor, &object);
    ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
    const uint8_t info[kVolumeInfoSize] = {};
    uint32_t written = 0;
    if (Succeeded(r)) r = creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written);
    VoBlockZoneInfo zone{kBlockSize, kUnitSize, kBlockSize / kUnitSize / 8, 512, 0, (1ull << 30) - 1, 0, 0};
    uint32_t index = 0;
    if (Succeeded(r)) r = creator->AddBlockZone(&zone, &index);
    for (uint32_t block = 0; block < blocks && Succeeded(r); ++block) {
        const std::vector<uint8_t> header(kBlockSize / kUnitSize / 8, 0xFF), data = BlockData(block);
        r = creator->WriteBlock(0, block, VoCrc32(data.data(), data.size()), data.data(), kBlockSize, header.data(),
                                static_cast<uint32_t>(header.size()));
    }
    if (Succeeded(r)) r = creator->Finish();
    const Result finished = maker->Finish();
    return Failed(r) ? r : finished;
}

class OpticalImageTest : public testing::Test {
protected:
    // The host's folder: on a disk, or the optical mount of recorder 2.
    std::string HostFolder() const { return m_dir / "media"; }
    std::string DiscFile(const std::string& name) const { return m_dir / ("discs/sr2/" + name); }

    TempFolder m_dir;
    ScopedEnvironment m_discs{kKilnFolderVariable, m_dir / "discs"};
};

TEST_F(OpticalImageTest, ANewVersionLandsOnTheDiscByteForByte) {
    ASSERT_EQ(mkdir(HostFolder().c_str(), 0700), 0);
    test::ScriptedImageHost onDisk;
    onDisk.folder = HostFolder();
    onDisk.limits = {3u << 20, 3u << 20, 3u << 20};  // three files for five blocks
    ASSERT_EQ(MakeVersion(&onDisk, 5), RC_OK);
    ASSERT_EQ(onDisk.Files().size(), 3u);
    std::vector<std::string> written;
    for (const std::string& file : onDisk.Files()) {
        written.push_back(test::ReadWholeFile(file));
        ASSERT_EQ(unlink(file.c_str()), 0);
    }

    // The same version once more, now that the folder is a disc.
    ScopedOpticalFolder optical(HostFolder(), 2);
    test::ScriptedImageHost onDisc;
    onDisc.folder = HostFolder();
    onDisc.limits = onDisk.limits;
    ASSERT_EQ(MakeVersion(&onDisc, 5), RC_OK);
    EXPECT_EQ(test::FilesBelow(m_dir.Path()), "discs/sr2/f0.kzi discs/sr2/f1.kzi discs/sr2/f2.kzi")
        << "nothing went to the disk";
    std::vector<std::string> recorded;
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string disc =
            test::ReadWholeFile(DiscFile(std::string("f").append(std::to_string(i)).append(".kzi")));
        EXPECT_EQ(disc.size() % 4096, 0u);
        EXPECT_TRUE(disc == written[i]) << "disc " << disc.size() << " bytes, disk " << written[i].size();
        recorded.push_back(DiscFile(std::string("f").append(std::to_string(i)).append(".kzi")));
    }
    EXPECT_EQ(onDisc.finalNotifications, 1u);

    // And the disc's files are the version: every block reads back.
    test::CImageReadback back;
    ASSERT_EQ(back.Open(recorded), RC_OK);
    std::vector<VoBlockZoneRecord> zones;
    ASSERT_EQ(back.ZoneRecords(0, &zones), RC_OK);
    ASSERT_EQ(zones.size(), 1u);
    std::vector<VoDataIndexRecord> index;
    ASSERT_EQ(back.DataIndex(zones[0], &index), RC_OK);
    ASSERT_EQ(index.size(), 5u);
    std::vector<uint8_t> header, data;
    ASSERT_EQ(back.Block(zones[0], index[4], &header, &data), RC_OK);
    EXPECT_TRUE(data == BlockData(4));
}

TEST_F(OpticalImageTest, TheImageSetBuildersVersionOnADiscEqualsItsVersionOnADisk) {
    test::ImageVersionPlan plan;
    plan.volumes.push_back(test::ImageVolume::Single(test::ImageZone::Plain(64 * 1024, 4096, 8192)));
    for (uint64_t u : {0, 5, 63, 200}) plan.volumes[0].zones[0].SetUnit(u, static_cast<uint8_t>(u));
    plan.password = u"secret";
    ASSERT_EQ(mkdir(HostFolder().c_str(), 0700), 0);
    test::CImageSetBuilder disk(HostFolder(), u"disk");
    ASSERT_EQ(disk.AddVersion(plan), RC_OK);
    const std::string written = test::ReadWholeFile(disk.LastFileOfVersion(0));
    ASSERT_EQ(unlink(disk.LastFileOfVersion(0).c_str()), 0);

    ScopedOpticalFolder optical(HostFolder(), 2);
    test::CImageSetBuilder disc(HostFolder(), u"disk");
    ASSERT_EQ(disc.AddVersion(plan), RC_OK);
    EXPECT_TRUE(test::ReadWholeFile(DiscFile("disk_0.kzi")) == written);
    EXPECT_FALSE(test::PathExists(disc.LastFileOfVersion(0)));
}

TEST_F(OpticalImageTest, ADiscFileThatCannotBeRecordedFailsTheMakersWrite) {
    ScopedOpticalFolder optical(HostFolder(), 2);
    // No disc folder: Kiln's own code reaches the maker's caller.
    {
        ScopedEnvironment none(kKilnFolderVariable, std::nullopt);
        test::ScriptedImageHost host;
        host.folder = HostFolder();
        EXPECT_EQ(ResultCode(MakeVersion(&host, 1)), RC_NOT_READY);
    }
    // A host path that climbs out of the disc is refused by Kiln, not followed.
    test::ScriptedImageHost host;
    host.folder = HostFolder() + "/new/../../..";
    EXPECT_EQ(ResultCode(MakeVersion(&host, 1)), RC_INVALID_ARG);
    EXPECT_EQ(test::FilesBelow(m_dir.Path()), "");
}

}  // namespace
}  // namespace imgmerge
