/*
 * Keeps the process-wide totals that the header's inline Count functions add to, and reads them
 * out whole or as the growth since an earlier reading.
 */
#include "platform/IoCounters.h"

namespace imgmerge::plat::io {

namespace detail {
std::atomic<uint64_t> g_readCalls{0}, g_readBytes{0}, g_writeCalls{0}, g_writeBytes{0}, g_fileSyncs{0},
    g_folderSyncs{0};
}  // namespace detail

Counts Snapshot() {
    using namespace detail;
    constexpr auto relaxed = std::memory_order_relaxed;
    // Each counter is loaded on its own, so a transfer running meanwhile may show up in the calls
    // but not yet in the bytes.
    return Counts{g_readCalls.load(relaxed),  g_readBytes.load(relaxed), g_writeCalls.load(relaxed),
                  g_writeBytes.load(relaxed), g_fileSyncs.load(relaxed), g_folderSyncs.load(relaxed)};
}

Counts Since(const Counts& before) {
    const Counts now = Snapshot();
    return Counts{now.readCalls - before.readCalls,   now.readBytes - before.readBytes,
                  now.writeCalls - before.writeCalls, now.writeBytes - before.writeBytes,
                  now.fileSyncs - before.fileSyncs,   now.folderSyncs - before.folderSyncs};
}

}  // namespace imgmerge::plat::io
