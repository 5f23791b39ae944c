// CStoredBlockStages: the distinct stored blocks of a memo decoded in stream
// order, a few at a time on each worker's reader, each once.
//
// A run decodes `count` blocks from block `first` on, going round to the
// memo's first block after its last, and stops early (between two groups of
// blocks, after the first) once its deadline has passed.  What each decode
// found is kept in the memo in the order the blocks lie.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tools/imgmerge/engine/BlockPipeline.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/StoredBlockMemo.h"

namespace imgmerge::host {

class CStoredBlockStages final : public IBlockStages {
public:
    using Clock = std::chrono::steady_clock;
    // Blocks handed to a worker at once.
    static constexpr uint32_t kGroupBlocks = 16;

    // `views` are the workers' readers, each open over the set.
    CStoredBlockStages(CStoredBlockMemo& memo, std::vector<std::unique_ptr<CImageSetView>>& views,
                       CProgressLine& progress)
        : m_memo(memo), m_views(views), m_progress(progress) {}

    Result Run(uint64_t first, uint64_t count, std::optional<Clock::time_point> deadline);
    // Blocks decoded by the run (from `first` on, in order).
    uint64_t Decoded() const { return m_issued; }

    Result Fill(uint32_t slot, bool* more) override;
    Result Work(uint32_t slot, uint32_t worker) override;
    Result Drain(uint32_t slot) override;

private:
    struct Group {
        uint64_t first = 0;  // memo index of its first block
        uint32_t count = 0;
        Result results[kGroupBlocks] = {};
    };

    CStoredBlockMemo& m_memo;
    std::vector<std::unique_ptr<CImageSetView>>& m_views;
    CProgressLine& m_progress;
    uint64_t m_first = 0;
    uint64_t m_count = 0;
    uint64_t m_issued = 0;
    uint64_t m_drained = 0;
    std::optional<Clock::time_point> m_deadline;
    std::vector<Group> m_slots;
};

}  // namespace imgmerge::host
