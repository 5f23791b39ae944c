/*
 * Holds the atomic reference count that VOCanUnloadNow compares with zero.
 */
#include <atomic>

#include "frame/InterfaceImpl.h"

namespace imgmerge {

namespace {
std::atomic<int32_t> g_moduleCount{0};
}

int32_t ModuleCount() { return g_moduleCount.load(std::memory_order_acquire); }
void ModuleLock() { g_moduleCount.fetch_add(1, std::memory_order_acq_rel); }
// Needs one earlier ModuleLock per call; an extra one could show zero while references remain.
void ModuleUnlock() { g_moduleCount.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace imgmerge
