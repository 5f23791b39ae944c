// Where a path lives: network file systems, USB disks, optical discs.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/OpticalMount.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/VolumeDetail.h"

namespace imgmerge::plat {

namespace {

// statfs f_type values of network and cluster file systems.
constexpr unsigned long kNetworkFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x01021997,  // 9P
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // AFS (kernel kAFS)
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x564C,      // NCP
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS
};

// The path itself, or its nearest parent folder that exists.
std::string NearestExisting(const std::string& path) {
    std::string p = path.empty() ? "." : path;
    struct stat st {};
    while (stat(p.c_str(), &st) != 0) {
        const std::string parent = ParentFolder(p);
        if (parent == p) break;
        p = parent;
    }
    return p;
}

std::string DeviceNumber(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// The block device behind the file system holding `path`.  File systems with
// anonymous device numbers (btrfs, for one) are found in the mount table,
// whose line names the device they were mounted from.
bool BackingBlockDevice(const std::string& path, dev_t* device) {
    struct stat st {};
    if (stat(NearestExisting(path).c_str(), &st) != 0) return false;
    if (major(st.st_dev) != 0) {
        *device = st.st_dev;
        return true;
    }
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string wanted = DeviceNumber(st.st_dev);
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mountpoint options... - fstype source superoptions
        std::istringstream fields(line);
        std::string id, parent, number;
        fields >> id >> parent >> number;
        if (number != wanted) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        struct stat dev {};
        if (source.rfind("/dev/", 0) == 0 && stat(source.c_str(), &dev) == 0 && S_ISBLK(dev.st_mode)) {
            *device = dev.st_rdev;
            return true;
        }
    }
    return false;
}

std::string SysfsDevicePath(dev_t device) {
    const std::string link = "/sys/dev/block/" + DeviceNumber(device);
    char resolved[PATH_MAX];
    return realpath(link.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Device mapper and md devices: on USB when any device below them is.
bool UsbBelow(const std::string& sysfsPath, int depth) {
    if (sysfsPath.empty() || depth > 8) return false;
    if (SysfsPathOnUsb(sysfsPath)) return true;
    const std::string slaves = sysfsPath + "/slaves";
    for (const std::string& name : EntriesOf(slaves)) {
        char resolved[PATH_MAX];
        if (realpath((slaves + "/" + name).c_str(), resolved) && UsbBelow(resolved, depth + 1)) return true;
    }
    return false;
}

}  // namespace

bool SysfsPathOnUsb(const std::string& sysfsPath) {
    size_t at = 0;
    while ((at = sysfsPath.find("/usb", at)) != std::string::npos) {
        at += 4;
        if (at < sysfsPath.size() && sysfsPath[at] >= '0' && sysfsPath[at] <= '9') return true;
    }
    return false;
}

bool OpticalDeviceNumber(const std::string& name, uint32_t* number) {
    if (name.size() < 3 || name.compare(0, 2, "sr") != 0) return false;
    uint32_t n = 0;
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 100000) return false;
        n = n * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    if (number) *number = n;
    return true;
}

bool IsNetworkPath(const char16_t* path) {
    if (!path) return false;
    struct statfs fs {};
    if (statfs(NearestExisting(OsPath(path)).c_str(), &fs) != 0) return false;
    const unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    for (const unsigned long t : kNetworkFileSystems)
        if (type == t) return true;
    return false;
}

bool IsUsbPath(const char16_t* path) {
    if (!path) return false;
    dev_t device{};
    if (!BackingBlockDevice(OsPath(path), &device)) return false;
    return UsbBelow(SysfsDevicePath(device), 0);
}

bool IsOpticalPath(const char16_t* path, uint32_t* recorder) {
    if (!path) return false;
    if (InOpticalTestFolder(OsPath(path), recorder, nullptr)) return true;
    dev_t device{};
    if (!BackingBlockDevice(OsPath(path), &device)) return false;
    const std::string sysfs = SysfsDevicePath(device);
    const size_t slash = sysfs.find_last_of('/');
    const std::string name = slash == std::string::npos ? sysfs : sysfs.substr(slash + 1);
    // "srN": a SCSI/ATAPI optical drive, /dev/srN.
    return OpticalDeviceNumber(name, recorder);
}

}  // namespace imgmerge::plat
