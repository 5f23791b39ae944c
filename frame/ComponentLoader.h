// Loading sibling components by name ("Scribe" -> libScribe.so beside us).
#pragma once

#include <mutex>

#include "frame/VoCreator.h"

namespace imgmerge {

// Loads the library of a component and looks up its VOCreateObject; nullptr
// when either is missing.  The library stays loaded for the process's life.
VOCreateObjectFn LoadComponentExport(const char* name);

// The factory step of the loader: calls the export, checks the factory's class
// and type id, creates the instance and releases the factory.
IVOCommon* CreateFromExport(VOCreateObjectFn fn, const char* name, uint32_t typeId, bool (*isCreatorOf)(IVoCreator*));

template <class I>
bool IsCreatorOf(IVoCreator* factory) {
    return dynamic_cast<CVoBaseCreator<I>*>(factory) != nullptr;
}

// One instance of component `name` behind interface I, or nullptr.  The library
// is loaded once per process and interface, whatever the outcome.
template <class I>
I* CreateComponent(const char* name, uint32_t typeId) {
    static std::once_flag s_once;
    static VOCreateObjectFn s_export = nullptr;
    std::call_once(s_once, [name] { s_export = LoadComponentExport(name); });
    return static_cast<I*>(CreateFromExport(s_export, name, typeId, &IsCreatorOf<I>));
}

}  // namespace imgmerge
