// CBlockPipeline: one reader, a pool of workers, one writer that keeps the
// order of the stream.
//
// The job's stages fill, work on and drain a fixed ring of slots: the reader
// (the calling thread) fills slot after slot in stream order, any worker
// takes a filled slot and works on it, and the writer (a thread of its own)
// drains the worked slots strictly in the order they were filled, so that
// what it writes does not depend on which worker finished first.  At most
// `slots` items are in flight: memory stays bounded whatever the stream's
// length.  With one thread the three stages run one after the other on the
// calling thread, item by item, in the same order.
//
// The first failure of any stage stops the reader; items already filled are
// drained without being written, and Run returns that failure.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class IBlockStages {
public:
    virtual ~IBlockStages() = default;
    // Reader: fills `slot` with the next item; `*more` false (slot unused)
    // at the end of the stream.
    virtual Result Fill(uint32_t slot, bool* more) = 0;
    // Worker `worker` (0 .. threads - 1) works on a filled slot; several
    // slots are worked on at once, each by one worker.
    virtual Result Work(uint32_t slot, uint32_t worker) = 0;
    // Writer: takes a worked slot's result, in stream order.
    virtual Result Drain(uint32_t slot) = 0;
};

class CBlockPipeline {
public:
    // The threads a machine gives by default: one per core.
    static uint32_t DefaultThreads();
    // The default of jobs whose every worker opens a reader of the set of its
    // own, which holds the version's data indexes: a few, whatever the cores,
    // so that memory stays near one reader's.  A restore takes it too: a few
    // decoders outrun the writer already, more only hold runs in memory.
    static uint32_t DefaultReaderThreads() { return std::min<uint32_t>(DefaultThreads(), kReaderThreads); }
    static constexpr uint32_t kReaderThreads = 4;
    // The default of a backup whose blocks are cheap to encode (lz4, fastlz,
    // none): a few workers outrun the disk already; beyond them the workers
    // only compete for the memory bus with each other and with the writer's
    // disk, and the backup gets slower, not faster.
    static uint32_t DefaultCheapCodecThreads() { return std::min<uint32_t>(DefaultThreads(), kCheapCodecThreads); }
    static constexpr uint32_t kCheapCodecThreads = 8;
    // Slots to give a pipeline of `threads` workers over a stream of `items`:
    // one for each worker, one the reader fills and one the writer drains
    // meanwhile, and never more than the stream has items.
    static uint32_t SlotsFor(uint32_t threads, uint64_t items) {
        const uint64_t wanted = threads <= 1 ? 1 : uint64_t{threads} + 2;
        return static_cast<uint32_t>(std::max<uint64_t>(1, std::min(wanted, items)));
    }

    // Runs the stream to its end (or to the first failure).
    static Result Run(IBlockStages& stages, uint32_t threads, uint32_t slots);

private:
    enum class SlotState { Free, Filled, Working, Worked };

    CBlockPipeline(IBlockStages& stages, uint32_t threads, uint32_t slots);
    Result RunInline();
    Result RunThreaded();
    void WorkerLoop(uint32_t worker);
    void WriterLoop();
    void Fail(Result result);  // under m_lock
    void WakeAll();            // under m_lock

    IBlockStages& m_stages;
    const uint32_t m_threads;
    const uint32_t m_slots;

    // Each role waits on a condition of its own and is woken only when its
    // wait may be over: one worker per filled slot, the writer when the slot
    // it waits for is worked, the reader when a slot is freed.  A wake of
    // every thread at every change costs more than the work on a fast volume.
    std::mutex m_lock;
    std::condition_variable m_slotFreed;   // the reader's
    std::condition_variable m_slotFilled;  // the workers'
    std::condition_variable m_slotWorked;  // the writer's
    std::vector<SlotState> m_state;
    std::vector<Result> m_workResult;
    uint64_t m_filled = 0;      // items filled so far (the next item's sequence number)
    uint64_t m_nextToWork = 0;  // the next filled item no worker has taken
    uint64_t m_drained = 0;     // items the writer is done with
    bool m_ended = false;       // the reader filled its last item
    Result m_failure = RC_OK;   // the first failure of any stage
};

}  // namespace imgmerge::host
