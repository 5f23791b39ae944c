/*
 * Turns SIGINT and SIGTERM into one process-wide flag that running work polls through Requested or
 * Check, which gives RC_STOPPED once it is set. The flag stays set until ClearForTesting.
 */
#include "tools/imgmerge/engine/InterruptFlag.h"

#include <signal.h>

#include <atomic>
#include <cstring>

#include "platform/Platform.h"

namespace imgmerge::host {

namespace {

std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnSignal(int) {
    g_requested.store(1, std::memory_order_relaxed);
    // A write retry of the image library waiting out a failing disk ends its wait.
    plat::CutSleeps(true);
}

}  // namespace

void CInterruptFlag::Install() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking system call can return early with EINTR.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a closed pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

bool CInterruptFlag::Requested() { return g_requested.load(std::memory_order_relaxed) != 0; }

Result CInterruptFlag::Check(uint32_t line) { return Requested() ? MakeResult(line, MODULE_MERGE, RC_STOPPED) : RC_OK; }

void CInterruptFlag::RaiseForTesting() {
    g_requested.store(1, std::memory_order_relaxed);
    plat::CutSleeps(true);
}
// Undoes both effects of a request, the flag and the cut sleeps.
void CInterruptFlag::ClearForTesting() {
    g_requested.store(0, std::memory_order_relaxed);
    plat::CutSleeps(false);
}

}  // namespace imgmerge::host
