#include "tools/imgmerge/engine/VerifyStages.h"

#include <algorithm>
#include <new>

#include "frame/Trace.h"
#include "tools/imgmerge/engine/InterruptFlag.h"

namespace imgmerge::host {

Result CVerifyStages::CheckProgress(uint64_t, uint64_t) { return CInterruptFlag::Check(__LINE__); }

Result CVerifyStages::Run(const std::string& set, const std::u16string& password, uint32_t first, uint32_t last,
                          uint32_t threads) {
    Result nRet = RC_OK;
    try {
        do {
            if (last < first) VO_FAIL(nRet, RC_INVALID_ARG);
            m_first = m_next = first;
            m_last = last;
            const uint64_t versions = uint64_t{last} - first + 1;
            threads = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, versions)));
            for (uint32_t w = 0; w < threads; ++w) {
                auto view = std::make_unique<CImageSetView>();
                VO_CHECK(nRet, view->Open(set));
                // Through the newest version checked; where that fails, the caller checks one by one.
                VO_CHECK(nRet, view->OpenData(password, true, last));
                m_views.push_back(std::move(view));
            }
            if (Failed(nRet)) break;
            const uint32_t slots = CBlockPipeline::SlotsFor(threads, versions);
            m_slotVersion.assign(slots, 0);
            m_slotCheck.assign(slots, {});
            m_checks.assign(versions, {});
            m_progress.Begin("verify", versions, "versions");
            nRet = VO_TRACED(CBlockPipeline::Run(*this, threads, slots));
            m_progress.End();
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    for (auto& view : m_views) view->CloseData();
    return nRet;
}

Result CVerifyStages::Fill(uint32_t slot, bool* more) {
    Result nRet = RC_OK;
    do {
        *more = m_next <= m_last;
        if (!*more) break;
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        m_slotVersion[slot] = m_next++;
    } while (false);
    return nRet;
}

Result CVerifyStages::Work(uint32_t slot, uint32_t worker) {
    CImageSetView& view = *m_views[worker];
    VersionCheck& check = m_slotCheck[slot];
    check = {};
    check.result = view.ShowVersion(m_slotVersion[slot]);
    if (Succeeded(check.result)) {
        check.result = view.User()->CheckImage(&CVerifyStages::CheckProgress);
        check.blocks = view.User()->BlocksToCheck();
    }
    // A stop ends the whole check; damage is a result like any other.
    return ResultCode(check.result) == RC_STOPPED ? check.result : RC_OK;
}

Result CVerifyStages::Drain(uint32_t slot) {
    m_checks[m_slotVersion[slot] - m_first] = m_slotCheck[slot];
    m_progress.Update(++m_done);
    return RC_OK;
}

}  // namespace imgmerge::host
