/*
 * Opens the merge library, gets a class factory from its VOCreateObject export and holds the one
 * merger the factory makes. Load has to succeed before Merger gives an object or
 * KeepStoredRunsInPlace can reach the library.
 */
#include "tools/imgmerge/engine/MergerLibrary.h"

#include <dlfcn.h>

#include "tools/imgmerge/engine/SiblingPreload.h"

namespace imgmerge::host {

std::string CMergerLibrary::LibraryPath() {
    const std::string folder = CSiblingPreload::LibraryFolder();
    return folder.empty() ? "libImgMerge.so" : folder + "/libImgMerge.so";
}

CMergerLibrary::~CMergerLibrary() {
    if (m_merger) m_merger->Release();
}

Result CMergerLibrary::Load(std::string* problem) {
    const std::string path = LibraryPath();
    // RTLD_NOW binds every function at once, so an unresolved one fails here and not in the middle
    // of a merge.
    m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_module) {
        const char* text = dlerror();
        *problem = "cannot load " + path + (text ? std::string(": ") + text : std::string());
        return MakeResult(__LINE__, MODULE_MERGE, RC_UNAVAILABLE);
    }
    auto create = reinterpret_cast<VOCreateObjectFn>(dlsym(m_module, "VOCreateObject"));
    if (!create) {
        *problem = path + " has no VOCreateObject";
        return MakeResult(__LINE__, MODULE_MERGE, RC_UNAVAILABLE);
    }
    IVoCreator* factory = nullptr;
    const Result r = create(kInterfaceVersion, kTypeIdImgMerger, &factory);
    if (Failed(r) || !factory) {
        *problem = "the merger cannot be created";
        return Failed(r) ? r : MakeResult(__LINE__, MODULE_MERGE, RC_NO_OBJECT);
    }
    m_merger = static_cast<IVoImgMerger*>(factory->CreateInstance());
    // Released before the merger is tested, so the factory is given back on both paths.
    factory->Release();
    if (!m_merger) {
        *problem = "the merger cannot be created";
        return MakeResult(__LINE__, MODULE_MERGE, RC_NO_MEMORY);
    }
    return RC_OK;
}

bool CMergerLibrary::KeepStoredRunsInPlace(bool keep) const {
    using KeepFn = void (*)(uint32_t);
    // This export is optional: a library without it still loads and merges, and the caller learns
    // from false that the setting had no effect.
    auto set = m_module ? reinterpret_cast<KeepFn>(dlsym(m_module, "ImgMergeKeepStoredRunsInPlace")) : nullptr;
    if (set) set(keep ? 1 : 0);
    return set != nullptr;
}

}  // namespace imgmerge::host
