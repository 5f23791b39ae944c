// The pure parts of the volume tests, apart so that they can be checked on
// paths of machines other than this one.
#pragma once

#include <cstdint>
#include <string>

namespace imgmerge::plat {

// True when a block device's sysfs path lies under a USB bus ("/usbN/").
bool SysfsPathOnUsb(const std::string& sysfsPath);
// True for "srN", an optical drive's block device name; *number = N.
bool OpticalDeviceNumber(const std::string& blockName, uint32_t* number);

}  // namespace imgmerge::plat
