#include "tools/imgmerge/engine/OutputGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "frame/Trace.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecoveryFolderName = "VORecovery";
// The folder's own devices and those they are made of: a partition's disk,
// the devices under a mapped one.  A bound on odd sysfs trees.
constexpr size_t kMaxDevices = 64;

// Each entry of `folder` but "." and "..".
template <class F>
void ForEachEntry(const std::string& folder, F each) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") each(name);
    }
    closedir(dir);
}

// The folder a path's last name lies in.
std::string ParentOf(const fs::path& p) { return p.has_parent_path() ? p.parent_path().string() : "."; }

// Whether two paths name one entry of one folder (not two names of one file).
bool SameEntry(const std::string& a, const std::string& b) {
    const fs::path pa(a), pb(b);
    struct stat fa {
    }, fb{};
    return pa.filename() == pb.filename() && stat(ParentOf(pa).c_str(), &fa) == 0 &&
           stat(ParentOf(pb).c_str(), &fb) == 0 && fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
}

// "MAJOR:MINOR" from a sysfs dev file, as a device number.
bool ReadDeviceNumber(const std::string& file, dev_t* dev) {
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return false;
    unsigned major = 0, minor = 0;
    const bool ok = std::fscanf(f, "%10u:%10u", &major, &minor) == 2;
    std::fclose(f);
    if (ok) *dev = makedev(major, minor);
    return ok;
}

}  // namespace

bool COutputGuard::BelongsToSet(const std::string& leaf) {
    if (leaf == kRecoveryFolderName) return true;
    if (leaf.ends_with(".kzi") || leaf.ends_with(".T")) return true;  // image files of any set, merge temporaries
    if (!leaf.starts_with('.')) return false;
    return leaf.ends_with(".lock") || leaf.ends_with(".backup") || leaf.ends_with(".backup-lock") ||
           leaf.ends_with(".hashes") || leaf.find(".hashes.") != std::string::npos ||  // the hash file's temporary
           leaf.ends_with(".verify") || leaf.find(".verify.") != std::string::npos;    // a staged verify's state
}

void COutputGuard::Uninit() {
    if (m_claim >= 0) close(m_claim);
    m_claim = -1;
    m_members.clear();
    m_folder.clear();
    m_folderDev = 0;
    m_folderKnown = false;
}

void COutputGuard::Add(const std::string& path) {
    struct stat st {};
    // The entry itself: a link in the folder is a name of the set too.
    if (lstat(path.c_str(), &st) != 0) return;
    m_members.push_back({st.st_dev, st.st_ino, path, S_ISDIR(st.st_mode)});
}

void COutputGuard::Init(const std::string& folder) {
    Uninit();
    m_folder = folder.empty() ? "." : folder;
    struct stat st {};
    std::error_code ec;
    // A folder a first backup is about to make lies on its parent's file system.
    for (fs::path at = fs::absolute(m_folder, ec);; at = at.parent_path()) {
        if (stat(at.c_str(), &st) == 0) {
            m_folderDev = st.st_dev;
            m_folderKnown = true;
            break;
        }
        if (ec || at == at.parent_path()) break;
    }
    if (stat(m_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    m_members.push_back({st.st_dev, st.st_ino, m_folder, true});
    ForEachEntry(m_folder, [&](const std::string& name) {
        if (!BelongsToSet(name)) return;
        const std::string path = m_folder + "/" + name;
        Add(path);
        struct stat entry {};
        if (name == kRecoveryFolderName && lstat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode))
            ForEachEntry(path, [&](const std::string& inner) { Add(path + "/" + inner); });
    });
}

const COutputGuard::Member* COutputGuard::Find(dev_t dev, ino_t ino) const {
    for (const Member& m : m_members)
        if (m.dev == dev && m.ino == ino) return &m;
    return nullptr;
}

std::string COutputGuard::Describe(const Member& m) const {
    if (m.path == m_folder) return "the folder of an image set";
    if (fs::path(m.path).filename() == kRecoveryFolderName) return "the recovery folder of an image set";
    return "one of an image set's own files";
}

std::string COutputGuard::Reaches(const std::string& role, const std::string& path, const Member& m,
                                  bool throughLink) const {
    if (throughLink) return role + " leads through a link to " + m.path + ", " + Describe(m);
    if (m.folder && (m.path == m_folder || SameEntry(path, m.path)))
        return role + " is " + Describe(m) + ", neither a file nor a block device";
    if (SameEntry(path, m.path)) return role + " is " + Describe(m);
    return role + " is a hard link to " + m.path + ", " + Describe(m);
}

std::string COutputGuard::KindProblem(const std::string& role, mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a folder"
                       : S_ISFIFO(mode) ? "a FIFO (named pipe)"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                                        : nullptr;
    return kind ? role + " is " + kind + ", neither a file nor a block device" : std::string();
}

Result COutputGuard::ClaimDevice(const std::string& path, std::string* what) {
    Result nRet = RC_OK;
    do {
        // Linux refuses an exclusive open of a device that holds a mounted
        // file system (or that another program claimed, as a RAID or volume
        // group member): writing it would destroy that file system.
        const int fd = open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == EBUSY) {
            *what = "--output " + path +
                    " is a block device that holds a mounted file system (or that another "
                    "program holds for itself): it is not written; unmount it first";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // Any other failure is the restore's own open's to report.
        if (fd >= 0) m_claim = fd;
    } while (false);
    return nRet;
}

Result COutputGuard::CheckOutput(const std::string& path, std::string* what) {
    Result nRet = RC_OK;
    do {
        const std::string role = "--output " + path;
        const std::string never = "; a restore never writes into an image set, with --force or without";
        struct stat named {
        }, target{};
        const bool exists = lstat(path.c_str(), &named) == 0;
        const bool reaches = exists && stat(path.c_str(), &target) == 0;
        const Member* member = exists ? Find(named.st_dev, named.st_ino) : nullptr;
        const bool throughLink = !member && reaches && S_ISLNK(named.st_mode);
        if (throughLink) member = Find(target.st_dev, target.st_ino);
        if (member) {
            *what = Reaches(role, path, *member, throughLink) + never;
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // Where a new file of that name would be made: in the set's folder
        // under a name a set keeps there, or in its recovery folder.
        const fs::path p(path);
        struct stat in {};
        if (stat(ParentOf(p).c_str(), &in) == 0) {
            const Member* folder = Find(in.st_dev, in.st_ino);
            const std::string leaf = p.filename().string();
            if (folder && folder->path != m_folder) {
                *what = role + " lies in " + folder->path + ", " + Describe(*folder) + never;
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            if (folder && BelongsToSet(leaf)) {
                *what = role + " would be a new file of an image set: its folder keeps names like " + leaf +
                        " for the set's own files" + never;
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
        }
        if (!reaches) break;
        if (const std::string problem = KindProblem(role, target.st_mode); !problem.empty()) {
            *what = problem + " (nor - for standard output)";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        if (S_ISBLK(target.st_mode)) VO_CHECK(nRet, ClaimDevice(path, what));
    } while (false);
    return nRet;
}

std::vector<dev_t> COutputGuard::FolderDevices() const {
    std::vector<dev_t> devices;
    if (!m_folderKnown) return devices;
    devices.push_back(m_folderDev);
    const auto add = [&devices](dev_t dev) {
        if (devices.size() < kMaxDevices && std::find(devices.begin(), devices.end(), dev) == devices.end())
            devices.push_back(dev);
    };
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string sys =
            "/sys/dev/block/" + std::to_string(major(devices[i])) + ":" + std::to_string(minor(devices[i]));
        char* real = realpath(sys.c_str(), nullptr);
        if (!real) continue;  // no block device: a network or memory file system
        const std::string at = real;
        free(real);
        dev_t dev = 0;
        struct stat st {};
        if (stat((at + "/partition").c_str(), &st) == 0 && ReadDeviceNumber(at + "/../dev", &dev)) add(dev);
        ForEachEntry(at + "/slaves", [&](const std::string& name) {
            if (ReadDeviceNumber(at + "/slaves/" + name + "/dev", &dev)) add(dev);
        });
    }
    return devices;
}

Result COutputGuard::CheckVolume(const std::string& path, std::string* what) const {
    Result nRet = RC_OK;
    do {
        const std::string role = "the volume " + path;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) break;  // the backup's open names what is missing
        if (const std::string problem = KindProblem(role, st.st_mode); !problem.empty()) {
            *what = problem;
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        struct stat named {};
        const bool throughLink = lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
        if (const Member* member = Find(st.st_dev, st.st_ino)) {
            *what = Reaches(role, path, *member, throughLink) + ": a backup cannot read the set it writes";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        if (!S_ISBLK(st.st_mode)) break;
        const std::vector<dev_t> devices = FolderDevices();
        if (std::find(devices.begin(), devices.end(), st.st_rdev) != devices.end()) {
            *what = "the set's folder " + m_folder + " lies on the file system of " + role +
                    ": the backup would read itself; keep the set on another device";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
