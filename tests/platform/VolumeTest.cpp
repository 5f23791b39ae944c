/*
 * Checks how paths and device names are sorted into network, USB and optical volumes. The first
 * two tests ask about real paths of the running Linux system, some of which do not exist, while
 * the last two pass literal sysfs paths and device names to the helpers, so they need no such
 * hardware.
 */
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "platform/VolumeDetail.h"
#include "support/TempFolder.h"

namespace imgmerge::plat {
namespace {

TEST(Volume, LocalFileSystemsAreNotNetworkPaths) {
    test::TempFolder dir;
    for (const std::string& p :
         {dir.Path(), dir / "absent/deeper/file.kzi", std::string("/dev/shm"), std::string("/proc/self")}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(IsNetworkPath(Utf8ToUtf16(p).c_str()));
    }
}

TEST(Volume, PathsWithoutABlockDeviceAreNeitherUsbNorOptical) {
    // A sentinel: a path that is not optical must leave the caller's number as it was, which the
    // check after the loop confirms.
    uint32_t recorder = 77;
    for (const char16_t* p : {u"/dev/shm", u"/proc/self/status", u"/dev/shm/absent/file"}) {
        EXPECT_FALSE(IsUsbPath(p));
        EXPECT_FALSE(IsOpticalPath(p, &recorder));
    }
    EXPECT_EQ(recorder, 77u);
}

TEST(Volume, UsbIsAUsbBusInTheDevicePath) {
    struct Case {
        const char* path;
        bool usb;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb/sdb1", true},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host6/target6:0:0/6:0:0:0/block/sdc", true},
        {"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2", false},
        {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p1", false},
        {"/sys/devices/virtual/block/dm-0", false},
        {"/sys/devices/platform/usbdisk-fake/block/vdb", false},  // "usb" without a bus number
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SysfsPathOnUsb(c.path), c.usb);
    }
}

TEST(Volume, OpticalDevicesAreSrWithTheirNumber) {
    uint32_t n = 99;
    EXPECT_TRUE(OpticalDeviceNumber("sr0", &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(OpticalDeviceNumber("sr12", &n));
    EXPECT_EQ(n, 12u);
    // The name must be "sr" and digits up to its end: "sr" lacks the digits, "srx" has a letter in
    // their place, and "sr1p1" goes on after its number.
    for (const char* name : {"sr", "sda", "srx", "sr1p1", "scd0", ""})
        EXPECT_FALSE(OpticalDeviceNumber(name, &n)) << name;
}

}  // namespace
}  // namespace imgmerge::plat
