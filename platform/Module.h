// Shared objects: the stand-ins of LoadLibrary, GetProcAddress, FreeLibrary
// and GetModuleFileName.
#pragma once

#include <string>

namespace imgmerge::plat {

// Loads "lib" + name + ".so": first from the folder of the shared object (or
// program) that contains `anchor`, then through the dynamic loader's own search.
// nullptr when neither finds it.
void* LoadSiblingLibrary(const char* name, const void* anchor);
void* GetProcAddress(void* module, const char* symbol);
void FreeLibrary(void* module);

// Full path of the host's executable (/proc/self/exe) as UTF-16. On failure
// returns false and leaves the Windows error in the thread's last error.
bool GetHostExecutablePath(std::u16string* path);

// Folder of the shared object or program that contains `anchor` ("" if unknown).
std::string ModuleFolderOf(const void* anchor);

}  // namespace imgmerge::plat
