// CVerifyStages: the versions of a set checked at once, one per worker.
//
// Each worker opens the set with a reader of its own (the image user, its
// files and its decoders belong to one thread) and runs CheckImage on the
// versions it takes; the writer collects the results in version order.  The
// verify job then reports each version from these results as it would from
// its own check, and looks into a damaged one on its own reader.
//
// With a memo, the workers first gather the stored blocks every version
// reads (Collect), then decode each distinct block once in stream order
// (Decode), and the versions' checks walk their indexes against what was
// found (Check): a whole-set check decodes the set's data once, not once per
// version.  The workers share one budget of index memory: a version's index
// is loaded when it fits beside the others' (a large one alone), so the
// check's memory does not grow with its threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/BlockPipeline.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/IndexBudget.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/StoredBlockMemo.h"
#include "tools/imgmerge/engine/StoredBlockStages.h"

namespace imgmerge::host {

struct VersionCheck {
    Result result = RC_OK;  // of CheckImage (or of showing the version)
    uint64_t blocks = 0;    // blocks the check counted
    uint64_t skipped = 0;   // of those, blocks left to a later run (not decoded)
};

class CVerifyStages final : public IBlockStages {
public:
    explicit CVerifyStages(CProgressLine& progress) : m_progress(progress) {}
    ~CVerifyStages() override { Close(); }

    // Opens up to `threads` readers (no more than versions first..last), each
    // showing version `last`.  A failure is one of the check itself; the
    // caller then checks one version at a time.
    Result Open(const std::string& set, const std::u16string& password, uint32_t first, uint32_t last,
                uint32_t threads);
    // Adds the stored blocks of every version first..last to `memo`, and seals it.
    Result Collect(CStoredBlockMemo& memo);
    // Decodes `count` of the memo's blocks from block `from` on (see
    // CStoredBlockStages); *decoded: how many, in order, before the deadline.
    Result Decode(CStoredBlockMemo& memo, uint64_t from, uint64_t count,
                  std::optional<CStoredBlockStages::Clock::time_point> deadline, uint64_t* decoded);
    // Runs every version's CheckImage, through `memo` when given.
    Result Check(CStoredBlockMemo* memo);
    void Close();

    const VersionCheck& Check(uint32_t version) const { return m_checks[version - m_first]; }
    // Stored blocks the workers' readers decoded.
    uint64_t DecodedBlocks() const;

    Result Fill(uint32_t slot, bool* more) override;
    Result Work(uint32_t slot, uint32_t worker) override;
    Result Drain(uint32_t slot) override;

private:
    static Result CheckProgress(uint64_t done, uint64_t total);
    Result RunVersions(const char* what);

    // What showing and checking a version holds of its indexes at most.
    CIndexBudget::CLease LeaseFor(CImageSetView& view);

    CProgressLine& m_progress;
    CIndexBudget m_indexBudget;
    uint32_t m_first = 0;
    uint32_t m_last = 0;
    uint32_t m_next = 0;
    CStoredBlockMemo* m_memo = nullptr;
    bool m_collecting = false;
    std::vector<uint32_t> m_slotVersion;
    std::vector<VersionCheck> m_slotCheck;
    std::vector<VersionCheck> m_checks;
    std::vector<std::unique_ptr<CImageSetView>> m_views;  // per worker
    uint32_t m_done = 0;
};

}  // namespace imgmerge::host
