/*
 * Finds the folder of running code through the dynamic loader or /proc, and uses it to load a
 * library lying beside that code before the loader's own search is tried.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/Platform.h"

namespace imgmerge::plat {

std::string ModuleFolderOf(const void* anchor) {
    Dl_info info{};
    if (!anchor || dladdr(anchor, &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    if (path.find('/') == std::string::npos || (path[0] != '/' && path == program_invocation_name)) {
        // The main program is reported by the name it was started with, bare
        // or relative to a folder it may since have left: ask the kernel.
        char exe[PATH_MAX];
        // readlink writes no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return {};
        path.assign(exe, static_cast<size_t>(n));
    }
    const size_t slash = path.find_last_of('/');
    // "/opt/app/libx.so" gives "/opt/app": the slash is cut off, and the caller adds its own.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* LoadSiblingLibrary(const char* name, const void* anchor) {
    if (!name) return nullptr;
    const std::string file = std::string("lib") + name + ".so";
    const std::string folder = ModuleFolderOf(anchor);
    if (!folder.empty()) {
        // RTLD_NOW resolves all functions at load, so a library with unresolved ones fails here
        // and the search goes on, instead of failing at a later call.
        if (void* h = dlopen((folder + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(void* module, const char* symbol) { return module ? dlsym(module, symbol) : nullptr; }

void FreeLibrary(void* module) {
    if (module) dlclose(module);
}

bool GetHostExecutablePath(std::u16string* path) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        SetLastErrorFromErrno(errno, ErrnoContext::File);
        return false;
    }
    *path = Utf8ToUtf16(std::string(exe, static_cast<size_t>(n)));
    return true;
}

}  // namespace imgmerge::plat
