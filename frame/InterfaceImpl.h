// Reference counting for the component family.
//
// Style A, CInterfaceImpl<I>: atomic count, every reference also counted in the
// module counter so that the host knows when the library can be unloaded.
// Style B, CPlainCountImpl<I>: a plain count for objects that belong to one
// thread; Release below 2 runs the class's close step and deletes the object.
#pragma once

#include <atomic>
#include <cstdint>

#include "imgmerge/VoCommon.h"

namespace imgmerge {

// The process-wide module counter of this library.
int32_t ModuleCount();
void ModuleLock();    // +1
void ModuleUnlock();  // -1

template <class I>
class CInterfaceImpl : public I {
public:
    CInterfaceImpl() { ModuleLock(); }
    CInterfaceImpl(const CInterfaceImpl&) = delete;
    CInterfaceImpl& operator=(const CInterfaceImpl&) = delete;

    uint32_t AddRef() override {
        m_refCount.fetch_add(1, std::memory_order_relaxed);
        ModuleLock();
        return 0;
    }
    uint32_t Release() override {
        // The last reference is given back to the module counter by the
        // destructor, so the library stays counted while the object's code runs.
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) delete this;
        else ModuleUnlock();
        return 0;
    }
    Result QueryInterface(uint32_t, void** out) override {
        return MakeResult(__LINE__, MODULE_MERGE, out ? RC_UNSUPPORTED : RC_NO_OBJECT);
    }

protected:
    // Also reached when a derived constructor throws: the count taken by the
    // constructor is given back either way.
    ~CInterfaceImpl() override { ModuleUnlock(); }

private:
    std::atomic<int32_t> m_refCount{1};
};

template <class I>
class CPlainCountImpl : public I {
public:
    CPlainCountImpl() = default;
    CPlainCountImpl(const CPlainCountImpl&) = delete;
    CPlainCountImpl& operator=(const CPlainCountImpl&) = delete;

    uint32_t AddRef() override { return ++m_refCount; }
    uint32_t Release() override {
        if (m_refCount < 2) {
            CloseBeforeDelete();
            delete this;
            return 0;
        }
        return --m_refCount;
    }
    // Default answer of the plain-count classes: out cleared, success.
    Result QueryInterface(uint32_t, void** out) override {
        if (out) *out = nullptr;
        return RC_OK;
    }

protected:
    ~CPlainCountImpl() override = default;
    // The class's close step, run by the last Release before deletion.
    virtual void CloseBeforeDelete() {}
    uint32_t RefCount() const { return m_refCount; }

private:
    uint32_t m_refCount = 1;
};

// Releases a reference at scope exit; the way every component reference is held.
template <class I>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(I* p) : m_p(p) {}  // adopts one reference
    ComPtr(const ComPtr& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~ComPtr() { Reset(); }

    void Reset(I* p = nullptr) {
        if (m_p) m_p->Release();
        m_p = p;
    }
    I* Detach() {
        I* p = m_p;
        m_p = nullptr;
        return p;
    }
    I* Get() const { return m_p; }
    I* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    I** Out() {
        Reset();
        return &m_p;
    }

private:
    I* m_p = nullptr;
};

}  // namespace imgmerge
