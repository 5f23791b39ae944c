/*
 * Runs the writes of one file on a worker thread, one piece at a time. Begin hands over a buffer
 * and wakes Loop, which writes it and stores the outcome; Collect waits for that outcome and frees
 * the slot for the next Begin. While the thread runs, m_lock guards this hand-over.
 */
#include "imagelib/file/VoWriteAhead.h"

#include <system_error>

#include "frame/DebugAssert.h"

namespace imgmerge {

bool CVoWriteAhead::Start(IVoFile* file) {
    if (Running() || !file) return Running();
    m_file = file;
    m_stop = false;
    m_pending = false;
    try {
        m_thread = std::thread(&CVoWriteAhead::Loop, this);
    } catch (const std::system_error&) {
        m_file = nullptr;
        return false;
    }
    return true;
}

void CVoWriteAhead::Begin(const void* buffer, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    VO_ASSERT(Running() && !m_pending);
    m_buffer = buffer;
    m_length = length;
    m_pending = true;
    m_finished = false;
    m_wake.notify_one();
}

bool CVoWriteAhead::Collect(Result* result, uint32_t* written) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_pending) return false;
    m_done.wait(lock, [&] { return m_finished; });
    m_pending = false;
    *result = m_result;
    *written = m_written;
    return true;
}

void CVoWriteAhead::Stop() {
    if (!Running()) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_wake.notify_one();
    }
    m_thread.join();  // a piece in flight is written first
    m_pending = false;
    m_file = nullptr;
}

void CVoWriteAhead::Loop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // A piece handed over before the stop is still written: the stop ends the loop only once
        // nothing is left to write.
        m_wake.wait(lock, [&] { return (m_pending && !m_finished) || m_stop; });
        if (!(m_pending && !m_finished)) break;  // stopped, nothing in flight
        const void* buffer = m_buffer;
        const uint32_t length = m_length;
        // The lock is released during the write so that the caller can enter Collect or Stop
        // meanwhile; m_file stays set because Stop clears it only after the join.
        lock.unlock();
        uint32_t written = 0;
        const Result result = m_file->Write(buffer, length, &written);
        lock.lock();
        m_result = result;
        m_written = written;
        m_finished = true;
        m_done.notify_one();
    }
}

}  // namespace imgmerge
