// CVerifyStages: the versions of a set checked at once, one per worker.
//
// Each worker opens the set with a reader of its own (the image user, its
// files and its decoders belong to one thread) and runs CheckImage on the
// versions it takes; the writer collects the results in version order.  The
// verify job then reports each version from these results as it would from
// its own check, and looks into a damaged one on its own reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/BlockPipeline.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/ProgressLine.h"

namespace imgmerge::host {

struct VersionCheck {
    Result result = RC_OK;   // of CheckImage (or of showing the version)
    uint64_t blocks = 0;     // blocks the check counted
};

class CVerifyStages final : public IBlockStages {
public:
    explicit CVerifyStages(CProgressLine& progress) : m_progress(progress) {}

    // Checks versions first..last through up to `threads` workers.  A failure
    // is one of the check itself (a reader that cannot be opened, a stop).
    Result Run(const std::string& set, const std::u16string& password, uint32_t first, uint32_t last,
               uint32_t threads);
    const VersionCheck& Check(uint32_t version) const { return m_checks[version - m_first]; }

    Result Fill(uint32_t slot, bool* more) override;
    Result Work(uint32_t slot, uint32_t worker) override;
    Result Drain(uint32_t slot) override;

private:
    static Result CheckProgress(uint64_t done, uint64_t total);

    CProgressLine& m_progress;
    uint32_t m_first = 0;
    uint32_t m_last = 0;
    uint32_t m_next = 0;
    std::vector<uint32_t> m_slotVersion;
    std::vector<VersionCheck> m_slotCheck;
    std::vector<VersionCheck> m_checks;
    std::vector<std::unique_ptr<CImageSetView>> m_views;  // per worker
    uint32_t m_done = 0;
};

}  // namespace imgmerge::host
