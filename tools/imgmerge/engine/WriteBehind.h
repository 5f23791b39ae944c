// CWriteBehind: starts the write-back of a file being written in order, on a
// thread of its own, while the writer goes on.
//
// A restore writes into the page cache far faster than the disk takes it;
// left alone, the kernel writes it back only at the final flush, which then
// waits for all of it (and for the file system to place each piece of a
// sparse file).  Told what was written, this thread asks the kernel to start
// writing back each stretch once enough has gathered (sync_file_range, no
// waiting), so that the disk works through the restore and the final flush
// finds little left.  It is a hint: nothing is made durable here, a failure
// changes nothing, and the flush still reports every error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace imgmerge::host {

class CWriteBehind {
public:
    CWriteBehind() = default;
    ~CWriteBehind() { Stop(); }
    CWriteBehind(const CWriteBehind&) = delete;
    CWriteBehind& operator=(const CWriteBehind&) = delete;

    // Begins for the open file `fd`; without a thread (none could be made)
    // the writes are simply not followed.
    void Start(int fd);
    // Bytes up to `end` of the file were written.
    void Written(uint64_t end);
    // Ends the thread (what it started goes on in the kernel).
    void Stop();

    // Write-back is started in stretches of this size.
    static constexpr uint64_t kStretchBytes = 16ull << 20;

private:
    void Loop();

    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    uint64_t m_written = 0;  // the highest end written
    uint64_t m_started = 0;  // write-back started up to here
    bool m_stop = false;
};

}  // namespace imgmerge::host
