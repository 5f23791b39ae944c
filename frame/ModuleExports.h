// The body of a component library's VOCreateObject: one static factory of one
// class, handed out with a module-counter reference.
#pragma once

#include "frame/VoCreator.h"

namespace imgmerge {

template <class I, class C>
Result ExportCreateObject(uint32_t version, uint32_t typeId, IVoCreator** factory, uint32_t exportedTypeId) {
    if (!factory) return MakeResult(__LINE__, MODULE_MERGE, RC_INVALID_ARG);
    if (version > kInterfaceVersion) return MakeResult(__LINE__, MODULE_MERGE, RC_UNAVAILABLE);
    if (typeId != exportedTypeId) return MakeResult(__LINE__, MODULE_MERGE, RC_UNSUPPORTED);
    // Constructed on first request (thread-safe), destroyed at process exit.
    static CVoCreator<I, C> s_factory(exportedTypeId);
    *factory = &s_factory;
    if (!*factory) return MakeResult(__LINE__, MODULE_MERGE, RC_NO_MEMORY);
    ModuleLock();  // the caller's reference, given back with Release
    return RC_OK;
}

}  // namespace imgmerge

// Defines the two exports of a component library that makes class C (interface I).
#define VO_DEFINE_MODULE_EXPORTS(I, C, typeIdValue)                                                      \
    IMGMERGE_EXPORT ::imgmerge::Result VOCreateObject(uint32_t version, uint32_t typeId,                 \
                                                      ::imgmerge::IVoCreator** factory) {                \
        try {                                                                                            \
            return ::imgmerge::ExportCreateObject<I, C>(version, typeId, factory, typeIdValue);          \
        } catch (...) {                                                                                  \
            return ::imgmerge::MakeResult(__LINE__, ::imgmerge::MODULE_MERGE, ::imgmerge::RC_NO_MEMORY); \
        }                                                                                                \
    }                                                                                                    \
    IMGMERGE_EXPORT uint32_t VOCanUnloadNow() { return ::imgmerge::ModuleCount() == 0 ? 1 : 0; }
