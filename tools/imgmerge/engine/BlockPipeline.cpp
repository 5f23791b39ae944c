/*
 * Takes items through the caller's Fill, Work and Drain stages, either in a plain loop or with the
 * calling thread as reader, one writer thread and a pool of workers. An item's slot is its
 * sequence number modulo m_slots, and the counters keep m_drained <= m_nextToWork <= m_filled. In
 * the threaded form the slot states, counters and failure change under m_lock, while the stages
 * themselves run without it. A slot's state says which role may touch it meanwhile.
 */
#include "tools/imgmerge/engine/BlockPipeline.h"

#include <sched.h>

#include <new>
#include <system_error>

#include "frame/DebugAssert.h"
#include "frame/Trace.h"

namespace imgmerge::host {

// The cores this process may run on (taskset, a cgroup's cpuset), not those the
// machine has: more workers than that only wait for each other.
uint32_t CBlockPipeline::DefaultThreads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The call can fail, as when the kernel's CPU mask is larger than cpu_set_t; the count below
    // then stands in, and that may itself be 0 for unknown.
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int cores = CPU_COUNT(&allowed);
        if (cores > 0) return static_cast<uint32_t>(cores);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

CBlockPipeline::CBlockPipeline(IBlockStages& stages, uint32_t threads, uint32_t slots)
    : m_stages(stages), m_threads(threads), m_slots(slots) {}

Result CBlockPipeline::Run(IBlockStages& stages, uint32_t threads, uint32_t slots) {
    // Slot numbers are taken modulo `slots`, and with no worker a filled slot would never reach
    // the writer.
    if (threads == 0 || slots == 0) return VO_ERR(RC_INVALID_ARG);
    Result nRet = RC_OK;
    try {
        CBlockPipeline pipeline(stages, threads, slots);
        // The inline form uses slot 0 alone, however many slots were given.
        nRet = threads == 1 ? pipeline.RunInline() : pipeline.RunThreaded();
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    } catch (const std::system_error&) {
        nRet = VO_ERR(RC_SYSTEM_CALL_FAILED);  // no thread could be started
    }
    return nRet;
}

Result CBlockPipeline::RunInline() {
    Result nRet = RC_OK;
    bool more = true;
    while (Succeeded(nRet)) {
        VO_CHECK(nRet, m_stages.Fill(0, &more));
        if (!more) break;
        VO_CHECK(nRet, m_stages.Work(0, 0));
        VO_CHECK(nRet, m_stages.Drain(0));
    }
    return nRet;
}

void CBlockPipeline::WakeAll() {
    m_slotFreed.notify_all();
    m_slotFilled.notify_all();
    m_slotWorked.notify_all();
}

void CBlockPipeline::Fail(Result result) {
    // Later failures don't replace the first; the wake lets a reader waiting for a slot see it and
    // stop.
    if (Succeeded(m_failure)) m_failure = result;
    WakeAll();
}

Result CBlockPipeline::RunThreaded() {
    m_state.assign(m_slots, SlotState::Free);
    m_workResult.assign(m_slots, RC_OK);
    std::vector<std::thread> threads;
    threads.reserve(m_threads + 1);
    // m_ended is set under the lock so that no thread can miss it between testing its condition
    // and sleeping. The joins come after the lock is released, because the threads need it to
    // finish.
    const auto stopAll = [&] {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ended = true;
            WakeAll();
        }
        for (std::thread& t : threads) t.join();
    };
    try {
        threads.emplace_back(&CBlockPipeline::WriterLoop, this);
        for (uint32_t w = 0; w < m_threads; ++w) threads.emplace_back(&CBlockPipeline::WorkerLoop, this, w);
    } catch (...) {
        // Threads already started must be joined before the exception leaves: destroying a
        // joinable std::thread ends the process.
        stopAll();
        throw;
    }
    for (;;) {
        // Read without the lock, since only this thread changes m_filled. With 3 slots, item 3
        // waits here until item 0 has been drained from slot 0.
        const auto slot = static_cast<uint32_t>(m_filled % m_slots);
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_slotFreed.wait(lock, [&] { return m_state[slot] == SlotState::Free || Failed(m_failure); });
            if (Failed(m_failure)) break;
        }
        // The slot is the reader's alone until it is marked filled.
        bool more = true;
        const Result filled = m_stages.Fill(slot, &more);
        std::lock_guard<std::mutex> guard(m_lock);
        if (Failed(filled)) {
            Fail(filled);
            break;
        }
        if (!more) break;
        // Slots go round in stream order: free, filled, working, worked, free.
        VO_ASSERT(m_state[slot] == SlotState::Free);
        m_state[slot] = SlotState::Filled;
        ++m_filled;
        m_slotFilled.notify_one();
    }
    // Leaving the loop released its lock, which stopAll takes itself. After the joins m_failure
    // can be read without it.
    stopAll();
    return m_failure;
}

void CBlockPipeline::WorkerLoop(uint32_t worker) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_slotFilled.wait(lock, [&] { return m_nextToWork < m_filled || m_ended; });
        if (m_nextToWork >= m_filled) break;  // ended, and nothing is left to take
        const uint64_t item = m_nextToWork++;
        const auto slot = static_cast<uint32_t>(item % m_slots);
        VO_ASSERT(m_state[slot] == SlotState::Filled && m_drained <= item);
        m_state[slot] = SlotState::Working;
        Result worked = RC_OK;
        // After a failure the stage is skipped, but the slot still becomes Worked; otherwise the
        // writer would wait for it forever and the join would hang.
        if (Succeeded(m_failure)) {
            lock.unlock();
            worked = m_stages.Work(slot, worker);
            lock.lock();
        }
        m_workResult[slot] = worked;
        VO_ASSERT(m_state[slot] == SlotState::Working);
        m_state[slot] = SlotState::Worked;
        // If item 5 finishes while m_drained is 4, no wake is needed: the writer finds slot 5's
        // state by itself once item 4 is done.
        if (item == m_drained) m_slotWorked.notify_one();  // the writer waits for no other
    }
}

void CBlockPipeline::WriterLoop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        const auto slot = static_cast<uint32_t>(m_drained % m_slots);
        m_slotWorked.wait(lock, [&] {
            return (m_drained < m_filled && m_state[slot] == SlotState::Worked) || (m_ended && m_drained >= m_filled);
        });
        if (m_drained >= m_filled) break;
        // Drained in the order filled, each once, and only once worked on.
        VO_ASSERT(m_state[slot] == SlotState::Worked && m_drained < m_nextToWork);
        // A worker's failure is reported here, not in WorkerLoop, so of several failed items the
        // earliest in the stream counts.
        if (Failed(m_workResult[slot])) Fail(m_workResult[slot]);
        if (Succeeded(m_failure)) {
            lock.unlock();
            const Result drained = m_stages.Drain(slot);
            lock.lock();
            if (Failed(drained)) Fail(drained);
        }
        m_state[slot] = SlotState::Free;
        ++m_drained;
        m_slotFreed.notify_one();
    }
}

}  // namespace imgmerge::host
