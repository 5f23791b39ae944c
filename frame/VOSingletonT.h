// Process-wide singletons (the host callback record, the track log).
#pragma once

#include <atomic>
#include <stdexcept>

namespace imgmerge {

template <class T>
class CVOSingletonT {
public:
    // The one T; throws when used after its destruction at process exit.
    static T* GetInstance() {
        if (T* p = s_instance.load(std::memory_order_acquire)) return p;
        if (s_deleted.load(std::memory_order_acquire)) throw std::runtime_error("Singleton has been deleted.");
        static CVOSingletonT s_holder;  // constructed once; destroyed at process exit
        T* p = s_instance.load(std::memory_order_acquire);
        if (!p) throw std::runtime_error("Singleton create Error.");
        return p;
    }

private:
    CVOSingletonT() { s_instance.store(&m_value, std::memory_order_release); }
    ~CVOSingletonT() {
        s_instance.store(nullptr, std::memory_order_release);
        s_deleted.store(true, std::memory_order_release);
    }

    T m_value;
    static inline std::atomic<T*> s_instance{nullptr};
    static inline std::atomic<bool> s_deleted{false};
};

}  // namespace imgmerge
