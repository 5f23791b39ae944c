/*
 * Decodes a run of a memo's stored blocks in groups of up to 16 and keeps each result in the memo.
 * Run resets the counters, then hands itself to the block pipeline, which calls back: Fill gives a
 * slot its memo indexes, Work decodes them on the worker's own reader, Drain keeps the results and
 * moves the progress line. A slot's group carries the data between them.
 */
#include "tools/imgmerge/engine/StoredBlockStages.h"

#include <algorithm>
#include <new>

#include "frame/Trace.h"
#include "tools/imgmerge/engine/InterruptFlag.h"

namespace imgmerge::host {

Result CStoredBlockStages::Run(uint64_t first, uint64_t count, std::optional<Clock::time_point> deadline) {
    Result nRet = RC_OK;
    try {
        do {
            // A count above the memo's size would go round onto blocks this run already decoded. A
            // count of 0 passes with any `first`, also on an empty memo.
            if (m_views.empty() || (count && first >= m_memo.Count()) || count > m_memo.Count())
                VO_FAIL(nRet, RC_INVALID_ARG);
            m_first = first;
            m_count = count;
            m_issued = m_drained = 0;
            m_deadline = deadline;
            const uint32_t threads = static_cast<uint32_t>(m_views.size());
            const uint32_t slots = CBlockPipeline::SlotsFor(threads, (count + kGroupBlocks - 1) / kGroupBlocks);
            m_slots.assign(slots, {});
            m_progress.Begin("verify: decode", count, "blocks");
            nRet = VO_TRACED(CBlockPipeline::Run(*this, threads, slots));
            m_progress.End();
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CStoredBlockStages::Fill(uint32_t slot, bool* more) {
    Result nRet = RC_OK;
    do {
        // A deadline stops the run between groups, never before the first:
        // every run moves on, however short its time.
        *more = m_issued < m_count && !(m_deadline && m_issued > 0 && Clock::now() >= *m_deadline);
        if (!*more) break;
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        Group& group = m_slots[slot];
        // In a memo of 100 blocks, a run of 30 from block 90 gives one group of blocks 90 to 99
        // and 0 to 5, then one of 14 blocks from 6.
        group.first = (m_first + m_issued) % m_memo.Count();
        group.count = static_cast<uint32_t>(std::min<uint64_t>(kGroupBlocks, m_count - m_issued));
        m_issued += group.count;
    } while (false);
    return nRet;
}

Result CStoredBlockStages::Work(uint32_t slot, uint32_t worker) {
    Group& group = m_slots[slot];
    CVoImgUser* user = m_views[worker]->User();
    for (uint32_t i = 0; i < group.count; ++i)
        group.results[i] = user->CheckStoredBlock(m_memo.Block((group.first + i) % m_memo.Count()));
    return RC_OK;  // damage is a result like any other
}

Result CStoredBlockStages::Drain(uint32_t slot) {
    const Group& group = m_slots[slot];
    for (uint32_t i = 0; i < group.count; ++i) m_memo.Keep((group.first + i) % m_memo.Count(), group.results[i]);
    m_drained += group.count;
    m_progress.Update(m_drained);
    return RC_OK;
}

}  // namespace imgmerge::host
