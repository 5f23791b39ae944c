// CVoWriteAhead: one write of a file at a time, on a thread of its own, so
// that the writer fills its next piece while the disk takes the last one.
//
// An unbuffered write returns only once the disk has the bytes: a writer
// that also prepares every byte it writes spends the time of both, one after
// the other.  Handed a piece, this thread writes it through the file's own
// Write (same order, same pieces, same file position) while the caller goes
// on; the caller collects the outcome before it hands the next piece or
// touches the file in any other way, and handles a failure itself (retries
// included), exactly as if its own write had returned it.  The piece's
// memory stays the caller's and untouched until the outcome is collected.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "imagelib/file/IVoFile.h"

namespace imgmerge {

class CVoWriteAhead {
public:
    CVoWriteAhead() = default;
    ~CVoWriteAhead() { Stop(); }
    CVoWriteAhead(const CVoWriteAhead&) = delete;
    CVoWriteAhead& operator=(const CVoWriteAhead&) = delete;

    // Starts the thread for `file` (not referenced: the caller keeps it open
    // until Stop).  False when no thread could be made: the caller writes
    // itself.
    bool Start(IVoFile* file);
    bool Running() const { return m_thread.joinable(); }
    // Hands a piece to write; none may be in flight.
    void Begin(const void* buffer, uint32_t length);
    // Waits for the piece in flight and gives its outcome; false when none was.
    bool Collect(Result* result, uint32_t* written);
    // Waits for the piece in flight (its outcome is dropped) and ends the thread.
    void Stop();

private:
    void Loop();

    IVoFile* m_file = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;  // the thread's: a piece, or the stop
    std::condition_variable m_done;  // the caller's: the piece is written
    const void* m_buffer = nullptr;
    uint32_t m_length = 0;
    bool m_pending = false;   // handed, not yet collected
    bool m_finished = false;  // written (or failed)
    bool m_stop = false;
    Result m_result = RC_OK;
    uint32_t m_written = 0;
};

}  // namespace imgmerge
