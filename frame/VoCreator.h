// Class factories of the component family.
#pragma once

#include <new>

#include "frame/InterfaceImpl.h"

namespace imgmerge {

// Marks a factory of objects with interface I; callers downcast a factory to
// it, with a run-time type test, before they trust it.
template <class I>
class IMGMERGE_INTERFACE CVoBaseCreator : public IVoCreator {};

// The static factory of class C (interface I).  Never deleted by Release.
template <class I, class C>
class CVoCreator : public CVoBaseCreator<I> {
public:
    explicit CVoCreator(uint32_t typeId) : m_typeId(typeId) {}

    uint32_t Release() override {
        ModuleUnlock();
        return 0;
    }
    uint32_t AddRef() override {
        ModuleLock();
        return 0;
    }
    Result QueryInterface(uint32_t, void** out) override {
        return MakeResult(__LINE__, MODULE_MERGE, out ? RC_UNSUPPORTED : RC_NO_OBJECT);
    }
    uint32_t GetTypeId() override { return m_typeId; }
    IVOCommon* CreateInstance() override {
        try {
            return static_cast<I*>(new (std::nothrow) C());
        } catch (...) {
            return nullptr;  // nothing escapes to the caller
        }
    }

private:
    uint32_t m_typeId;
};

}  // namespace imgmerge
