// The set view's volume shapes: the geometry a listing shows comes from the
// zone records alone, whatever number of blocks the volume stores, and is
// the zone list's own infos.
#include "tools/imgmerge/engine/ImageSetView.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CliRun.h"
#include "support/MemoryBound.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

using host::CImageSetView;

// Every 4 KiB page stored (a counter at its head), so that the data index
// (24 bytes a block) is far larger than the bound and the set stays small.
constexpr size_t kVolumeBytes = size_t{64} << 20;
constexpr uint32_t kBlocks = kVolumeBytes / 4096;
constexpr size_t kBound = size_t{128} << 10;  // a third of the data index

TEST(ImageSetViewGeometry, ManyStoredBlocksCostTheGeometryNoIndexMemory) {
    TempFolder dir;
    CTestVolume volume(dir / "disk.img", kVolumeBytes);
    for (uint32_t page = 0; page < kBlocks; ++page) {
        const uint64_t mark = page + 1;
        std::memcpy(volume.Bytes().data() + size_t{page} * 4096, &mark, sizeof mark);
    }
    ASSERT_TRUE(volume.Save());
    const std::string set = dir / "sets/many";
    const CliResult run = RunImgMerge(
        {"backup", set, "--volume", volume.Path(), "--kind", "full", "--block-size", "4K", "--progress", "never"});
    ASSERT_EQ(run.status, 0) << run.Describe();

    CImageSetView view;
    ASSERT_EQ(view.Open(set), RC_OK);
    ASSERT_EQ(view.OpenData(u"", false, 0), RC_OK);
    ASSERT_EQ(view.ShowVersion(0), RC_OK);
    ComPtr<IVoVolNorAccessor> geometryAccessor, zonesAccessor;
    ASSERT_EQ(view.VolumeAccessor(0, &geometryAccessor), RC_OK);
    ASSERT_EQ(view.VolumeAccessor(0, &zonesAccessor), RC_OK);

    EXPECT_TRUE(MemoryBound::Within(kBound,
                                    [&] {
                                        std::vector<VoBlockZoneInfo> geometry;
                                        return Succeeded(
                                                   CImageSetView::VolumeGeometry(geometryAccessor.Get(), &geometry)) &&
                                               geometry.size() == 1 && geometry[0].blockCount == kBlocks &&
                                               geometry[0].blockSize == 4096;
                                    }))
        << "the geometry of " << kBlocks << " stored blocks";
    EXPECT_FALSE(MemoryBound::Within(kBound, [&] {
        std::vector<VoBlockZoneInfo> zones;
        return Succeeded(CImageSetView::VolumeZones(zonesAccessor.Get(), &zones));
    })) << "the zone list holds the data index: the bound is one a reader of it misses";

    std::vector<VoBlockZoneInfo> geometry, zones;
    ASSERT_EQ(CImageSetView::VolumeGeometry(geometryAccessor.Get(), &geometry), RC_OK);
    ASSERT_EQ(CImageSetView::VolumeZones(zonesAccessor.Get(), &zones), RC_OK);
    ASSERT_EQ(geometry.size(), zones.size());
    EXPECT_EQ(std::memcmp(geometry.data(), zones.data(), zones.size() * sizeof(VoBlockZoneInfo)), 0);
    view.CloseData();
}

}  // namespace
}  // namespace imgmerge::test
