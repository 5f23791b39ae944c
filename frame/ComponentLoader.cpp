#include "frame/ComponentLoader.h"

#include <cstring>
#include <string>

#include "frame/Trace.h"
#include "platform/Module.h"

namespace imgmerge {

VOCreateObjectFn LoadComponentExport(const char* name) {
    // Name and extension together must fit the 259 characters of a module name.
    if (!name || std::strlen(name) + 4 > 259) return nullptr;
    void* module = plat::LoadSiblingLibrary(name, reinterpret_cast<const void*>(&LoadComponentExport));
    if (!module) return nullptr;
    auto fn = reinterpret_cast<VOCreateObjectFn>(plat::GetProcAddress(module, "VOCreateObject"));
    if (!fn) plat::FreeLibrary(module);
    return fn;
}

IVOCommon* CreateFromExport(VOCreateObjectFn fn, const char* name, uint32_t typeId, bool (*isCreatorOf)(IVoCreator*)) {
    IVoCreator* factory = nullptr;
    const Result r = fn ? fn(kInterfaceVersion, typeId, &factory) : MakeResult(__LINE__, MODULE_MERGE, RC_UNAVAILABLE);
    if (r != 0) {  // any bit set counts here, not only the low twelve
        // Scribe is the logger itself: its absence is silent.
        if (std::strcmp(name, "Steward") == 0 || std::strcmp(name, "Kiln") == 0)
            TraceFormat(MODULE_MERGE, u"Failed to Load lib (Err=0x%x) %S", r, name);
        return nullptr;
    }
    IVOCommon* instance = nullptr;
    if (factory && isCreatorOf(factory) && factory->GetTypeId() == typeId) instance = factory->CreateInstance();
    if (factory) factory->Release();
    return instance;
}

}  // namespace imgmerge
