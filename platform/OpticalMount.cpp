// Places of paths on optical discs, and the test folder that counts as one.
#include "platform/OpticalMount.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Paths.h"
#include "platform/Platform.h"

namespace imgmerge::plat {

namespace {

// The folder a test made an optical mount, canonical; empty when none.
struct OpticalTestFolder {
    // Guards folder and recorder together, so a reader never pairs one setting's folder with
    // another's number.
    std::mutex lock;
    std::string folder;
    uint32_t recorder = 0;
};
OpticalTestFolder& TestFolder() {
    static OpticalTestFolder s_folder;
    return s_folder;
}
// True while a test folder is set. It lets InOpticalTestFolder answer without the lock or any path
// resolution when there is none.
std::atomic<bool> g_testFolderSet{false};

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte (\377 is 255). \040 gives 0*64
        // + 4*8 + 0 = 32, a space. A backslash without three such digits is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A mount of the whole file system has root "/", which strips to nothing and leaves rest alone;
// root "/sub" with rest "set/a" gives "sub/set/a".
std::string JoinBelow(const std::string& root, const std::string& rest) {
    std::string place = root;
    while (!place.empty() && place.front() == '/') place.erase(0, 1);
    if (place.empty()) return rest;
    if (rest.empty()) return place;
    return place + "/" + rest;
}

}  // namespace

std::string CanonicalPath(const std::string& path) {
    std::string existing = path.empty() ? std::string(".") : path;
    if (existing.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) existing = std::string(cwd) + "/" + existing;
    }
    // Walk up to the nearest folder that exists; what lies below it is kept
    // as written, since there is nothing yet to resolve.
    std::string rest;
    struct stat st {};
    // With only /mnt present, "/mnt/new/a.img" first moves "a.img" into rest, then makes it
    // "new/a.img", and stops at "/mnt".
    while (stat(existing.c_str(), &st) != 0) {
        const size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos) break;
        const std::string name = existing.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        // Cutting at a slash in first place would leave an empty string and lose the root, so "/"
        // is kept.
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    char resolved[PATH_MAX];
    std::string canonical = realpath(existing.c_str(), resolved) ? std::string(resolved) : existing;
    if (!rest.empty()) canonical += (canonical == "/" ? "" : "/") + rest;
    return canonical;
}

bool PathBelow(const std::string& path, const std::string& folder, std::string* rest) {
    std::string below;
    if (folder.empty()) return false;
    // The root already ends in the separator, so the test for a slash after the folder's name
    // would fail for "/mnt". That test, in turn, keeps "/mnt/cd2" from counting as below
    // "/mnt/cd".
    if (folder == "/") {
        if (path.empty() || path.front() != '/') return false;
        below = path.substr(1);
    } else if (path == folder) {
        below.clear();
    } else if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
               path[folder.size()] == '/') {
        below = path.substr(folder.size() + 1);
    } else {
        return false;
    }
    if (rest) *rest = below;
    return true;
}

bool PlaceOnMountedFileSystem(const std::string& mountinfo, const std::string& path, std::string* place) {
    std::istringstream lines(mountinfo);
    std::string line, bestMount, bestPlace;
    bool found = false;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options...
        std::istringstream fields(line);
        std::string id, parent, number, root, mountPoint;
        if (!(fields >> id >> parent >> number >> root >> mountPoint)) continue;
        root = UnescapeMountField(root);
        mountPoint = UnescapeMountField(mountPoint);
        std::string rest;
        if (!PathBelow(path, mountPoint, &rest)) continue;
        // Both mount points lead to the same path, so the longer one lies deeper and equal lengths
        // mean the same folder. Only a strictly shorter one is passed over, which lets the later
        // line win.
        if (found && mountPoint.size() < bestMount.size()) continue;
        found = true;
        bestMount = mountPoint;
        bestPlace = JoinBelow(root, rest);
    }
    if (found && place) *place = bestPlace;
    return found;
}

bool InOpticalTestFolder(const std::string& path, uint32_t* recorder, std::string* rest) {
    if (!g_testFolderSet.load(std::memory_order_acquire)) return false;
    OpticalTestFolder& test = TestFolder();
    std::lock_guard<std::mutex> hold(test.lock);
    // The stored folder is canonical, so the path must be too; otherwise a link or a relative name
    // leading into the folder would be missed.
    if (test.folder.empty() || !PathBelow(CanonicalPath(path), test.folder, rest)) return false;
    if (recorder) *recorder = test.recorder;
    return true;
}

void SetOpticalFolderForTesting(const char16_t* folder, uint32_t recorder) {
    OpticalTestFolder& test = TestFolder();
    std::lock_guard<std::mutex> hold(test.lock);
    test.folder = folder && *folder ? CanonicalPath(OsPath(folder)) : std::string();
    test.recorder = recorder;
    // Stored last, after both fields are filled in; the release pairs with the acquire in
    // InOpticalTestFolder.
    g_testFolderSet.store(!test.folder.empty(), std::memory_order_release);
}

bool OpticalDiscPath(const char16_t* path, std::u16string* discPath) {
    if (!path || !*path || !discPath) return false;
    const std::string os = OsPath(path);
    std::string place;
    // The test folder is asked first, so a path inside it never reaches the device check or the
    // mount table.
    if (!InOpticalTestFolder(os, nullptr, &place)) {
        if (!IsOpticalPath(path, nullptr)) return false;
        // Read anew on each call, so discs mounted or removed since the last one are taken into
        // account.
        std::ifstream mounts("/proc/self/mountinfo");
        std::stringstream text;
        text << mounts.rdbuf();
        if (!PlaceOnMountedFileSystem(text.str(), CanonicalPath(os), &place)) return false;
    }
    // The mount point itself is the disc's root folder, not a file on it.
    if (place.empty()) return false;
    *discPath = Utf8ToUtf16(place);
    return true;
}

}  // namespace imgmerge::plat
