#include "tools/imgmerge/engine/SiblingPreload.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

namespace imgmerge::host {

std::string CSiblingPreload::LibraryFolder() {
    namespace fs = std::filesystem;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    const fs::path folder = fs::path(std::string(exe, static_cast<size_t>(n))).parent_path();
    std::error_code ec;
#ifndef IMGMERGE_INSTALL_LIBDIR
#define IMGMERGE_INSTALL_LIBDIR "lib"
#endif
    // The build tree's layout, the installed one, then beside the program.
    for (const fs::path& candidate : {folder / ".." / "lib", folder / ".." / IMGMERGE_INSTALL_LIBDIR, folder})
        if (fs::exists(candidate / "libImgMerge.so", ec)) return candidate.lexically_normal().string();
    return {};
}

void CSiblingPreload::Load() { LoadFrom(LibraryFolder()); }

void CSiblingPreload::LoadFrom(const std::string& folder) {
    if (folder.empty()) return;
    for (const char* name : {"libScribe.so", "libSteward.so"}) {
        // Kept loaded for the process's life, as the component loader keeps them.
        dlopen((folder + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
}

}  // namespace imgmerge::host
