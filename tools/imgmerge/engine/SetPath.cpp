/*
 * Finds out, by looking at the file system, which image set or folder a command's argument means.
 * For a folder, the image files in it are reduced to distinct set names: exactly one name
 * completes the path, while none or several end in a reported refusal. The way back, from a set or
 * image file to its folder, uses the same list of names taken from the parent. Trailing slashes go
 * first in both directions, because the last path component is cut off or appended as text.
 */
#include "tools/imgmerge/engine/SetPath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/SetEntry.h"

namespace imgmerge::host {

namespace {

constexpr const char* kImageFileExtension = ".kzi";

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works on text alone: "disk" gives ".", "/disk" gives "/" and "/b/disk" gives "/b". Trailing
// slashes must be gone already, or "/b/disk/" would give "/b/disk".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::string CSetPath::WithoutTrailingSlash(const std::string& path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> CSetPath::SetsIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) {
        const std::string leaf = e->d_name;
        // Only the set's own image files, never a link made to look like one.
        struct stat st {};
        // lstat looks at the entry itself, so a link is not a regular file here even when its
        // target is one. The dot test also drops "." and "..".
        if (leaf[0] == '.' || !leaf.ends_with(kImageFileExtension) || lstat(Join(folder, leaf).c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        names.push_back(CSetEntry::SetNameOf(leaf));
    }
    closedir(dir);
    // A set with several image files yields its name once per file; unique drops only neighbours,
    // so the sort must come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

int CSetPath::Resolve(CHostReport& report, std::string* set) {
    const std::string path = WithoutTrailingSlash(*set);
    // A path that does not exist passes through here too, so DIR/NAME needs no file of exactly
    // that name.
    if (!IsFolder(path)) {
        *set = path;
        return kResolved;
    }
    const std::vector<std::string> names = SetsIn(path);
    if (names.size() == 1) {
        *set = Join(path, names[0]);
        return kResolved;
    }
    if (names.empty())
        return report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_FILE_NOT_FOUND),
                           "the folder " + path + " holds no image set; name the set as " + Join(path, "NAME"));
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return report.Misuse("the folder " + path + " holds " + std::to_string(names.size()) + " image sets (" + list +
                         "); name one of them as " + Join(path, "NAME"));
}

void CSetPath::ResolveFolder(std::string* folder) {
    const std::string path = WithoutTrailingSlash(*folder);
    *folder = path;
    if (IsFolder(path)) return;
    const std::string parent = ParentOf(path);
    const size_t slash = path.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::vector<std::string> names = SetsIn(parent);
    // DIR/NAME usually names no file, so the leaf is also looked up among the parent's sets: with
    // home_1.kzi in /b, "/b/home" becomes "/b".
    if (IsFile(path) || std::find(names.begin(), names.end(), CSetEntry::SetNameOf(leaf)) != names.end())
        *folder = parent;
}

}  // namespace imgmerge::host
