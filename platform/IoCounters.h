// Counts of the layer's file I/O, for accounting a run (benchmarks): bytes
// and calls of reads and writes, and fsyncs of files and of folders.  Every
// count is a relaxed atomic add on the call's own path; nothing else is done.
#pragma once

#include <atomic>
#include <cstdint>

namespace imgmerge::plat::io {

struct Counts {
    uint64_t readCalls = 0;
    uint64_t readBytes = 0;
    uint64_t writeCalls = 0;
    uint64_t writeBytes = 0;
    uint64_t fileSyncs = 0;    // FlushFileBuffers and the sync of SetFileTime
    uint64_t folderSyncs = 0;  // the syncs of a folder after a name changed in it
};

// What the process did since it started; a run takes the difference of two.
Counts Snapshot();
Counts Since(const Counts& before);

namespace detail {
extern std::atomic<uint64_t> g_readCalls, g_readBytes, g_writeCalls, g_writeBytes, g_fileSyncs, g_folderSyncs;
}  // namespace detail

inline void CountRead(uint64_t bytes) {
    detail::g_readCalls.fetch_add(1, std::memory_order_relaxed);
    detail::g_readBytes.fetch_add(bytes, std::memory_order_relaxed);
}
inline void CountWrite(uint64_t bytes) {
    detail::g_writeCalls.fetch_add(1, std::memory_order_relaxed);
    detail::g_writeBytes.fetch_add(bytes, std::memory_order_relaxed);
}
inline void CountFileSync() { detail::g_fileSyncs.fetch_add(1, std::memory_order_relaxed); }
inline void CountFolderSync() { detail::g_folderSyncs.fetch_add(1, std::memory_order_relaxed); }

}  // namespace imgmerge::plat::io
