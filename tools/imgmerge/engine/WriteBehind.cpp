/*
 * Follows a file as it grows and starts its write-back from a second thread. Written raises the
 * end under the lock, and Loop takes everything from the last started point to that end once a
 * stretch has gathered. Start comes before Written; Stop leaves what was not started to the final
 * flush.
 */
#include "tools/imgmerge/engine/WriteBehind.h"

#include <fcntl.h>

#include <system_error>

namespace imgmerge::host {

void CWriteBehind::Start(int fd) {
    // Joins an earlier thread, so the fields below can be set without the lock.
    Stop();
    m_fd = fd;
    m_written = m_started = 0;
    m_stop = false;
    try {
        m_thread = std::thread(&CWriteBehind::Loop, this);
    } catch (const std::system_error&) {
        m_fd = -1;  // not followed: the final flush does all of it
    }
}

void CWriteBehind::Written(uint64_t end) {
    if (m_fd < 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (end <= m_written) return;
    m_written = end;
    if (m_written - m_started >= kStretchBytes) m_wake.notify_one();
}

void CWriteBehind::Stop() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        // Joined before m_fd is cleared, since Loop reads it without the lock.
        m_thread.join();
    }
    m_fd = -1;
}

void CWriteBehind::Loop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_written - m_started >= kStretchBytes; });
        if (m_stop) break;
        // With 20 MiB written, 0 to 20 MiB is taken whole and the next round waits for 36 MiB.
        const uint64_t from = m_started;
        const uint64_t to = m_written;
        m_started = to;
        lock.unlock();
        // A hint: its answer changes nothing, the final flush reports.
        (void)sync_file_range(m_fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
        lock.lock();
    }
}

}  // namespace imgmerge::host
