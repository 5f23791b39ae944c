#include "tools/imgmerge/engine/VerifyStages.h"

#include <algorithm>
#include <new>

#include "frame/Trace.h"
#include "tools/imgmerge/engine/InterruptFlag.h"

namespace imgmerge::host {

Result CVerifyStages::CheckProgress(uint64_t, uint64_t) { return CInterruptFlag::Check(__LINE__); }

Result CVerifyStages::Open(const std::string& set, const std::u16string& password, uint32_t first, uint32_t last,
                           uint32_t threads) {
    Result nRet = RC_OK;
    try {
        do {
            Close();
            if (last < first) VO_FAIL(nRet, RC_INVALID_ARG);
            m_first = first;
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
            m_checks.assign(versions, {});
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    if (Failed(nRet)) Close();
    return nRet;
}

void CVerifyStages::Close() {
    for (auto& view : m_views) view->CloseData();
    m_views.clear();
}

uint64_t CVerifyStages::DecodedBlocks() const {
    uint64_t decoded = 0;
    for (const auto& view : m_views)
        if (view->User()) decoded += view->User()->DecodedBlocks();
    return decoded;
}

Result CVerifyStages::RunVersions(const char* what) {
    Result nRet = RC_OK;
    try {
        do {
            if (m_views.empty()) VO_FAIL(nRet, RC_NOT_READY);
            const uint64_t versions = uint64_t{m_last} - m_first + 1;
            const uint32_t threads = static_cast<uint32_t>(m_views.size());
            const uint32_t slots = CBlockPipeline::SlotsFor(threads, versions);
            m_next = m_first;
            m_done = 0;
            m_slotVersion.assign(slots, 0);
            m_slotCheck.assign(slots, {});
            m_progress.Begin(what, versions, "versions");
            nRet = VO_TRACED(CBlockPipeline::Run(*this, threads, slots));
            m_progress.End();
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CVerifyStages::Collect(CStoredBlockMemo& memo) {
    Result nRet = RC_OK;
    do {
        m_memo = &memo;
        m_collecting = true;
        nRet = VO_TRACED(RunVersions("verify: indexes"));
        m_collecting = false;
        VO_CHECK(nRet, nRet);
        VO_CHECK(nRet, memo.Seal());
    } while (false);
    return nRet;
}

Result CVerifyStages::Decode(CStoredBlockMemo& memo, uint64_t from, uint64_t count,
                             std::optional<CStoredBlockStages::Clock::time_point> deadline, uint64_t* decoded) {
    Result nRet = RC_OK;
    do {
        *decoded = 0;
        // Every stored block lies in the files of the newest version checked.
        for (auto& view : m_views) VO_CHECK(nRet, view->ShowVersion(m_last));
        if (Failed(nRet) || count == 0) break;
        CStoredBlockStages stages(memo, m_views, m_progress);
        nRet = VO_TRACED(stages.Run(from, count, deadline));
        *decoded = stages.Decoded();
    } while (false);
    return nRet;
}

Result CVerifyStages::Check(CStoredBlockMemo* memo) {
    m_memo = memo;
    for (auto& view : m_views) view->User()->SetCheckMemo(memo);
    const Result nRet = VO_TRACED(RunVersions("verify"));
    for (auto& view : m_views) view->User()->SetCheckMemo(nullptr);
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
    // The lease ends with the work: the writer drains in version order, so a
    // lease kept until then could wait on a version that waits for it.
    CIndexBudget::CLease lease;
    if (Succeeded(check.result)) lease = LeaseFor(view);
    if (m_collecting) {
        // A version that cannot be shown adds nothing; its check reports it.
        Result listed = check.result;
        CStoredBlockMemo::List blocks;
        if (Succeeded(listed)) listed = m_memo->BlocksOfVersion(view, &blocks);
        if (Failed(listed) && ResultCode(listed) != RC_NO_MEMORY) blocks.clear();
        // Merged in at once, before the lease ends: the next version's list
        // then leaves out what this one has, and no list waits for the writer.
        if (ResultCode(listed) != RC_NO_MEMORY) listed = m_memo->Add(&blocks);
        return ResultCode(listed) == RC_NO_MEMORY ? listed : RC_OK;
    }
    if (Succeeded(check.result)) {
        check.result = view.User()->CheckImage(&CVerifyStages::CheckProgress);
        check.blocks = view.User()->BlocksToCheck();
        check.skipped = view.User()->SkippedBlocks();
    }
    // A stop ends the whole check; damage is a result like any other.
    return ResultCode(check.result) == RC_STOPPED ? check.result : RC_OK;
}

// While an index loads, its stored form lies beside it; a collecting worker
// also lists the index's blocks (a memo entry, 20 bytes a record).  A version
// whose zone records cannot be read takes no lease: its check fails before
// it loads anything.
CIndexBudget::CLease CVerifyStages::LeaseFor(CImageSetView& view) {
    uint64_t bytes = 0;
    if (Failed(view.IndexBytes(&bytes))) return {};
    const uint64_t listed = m_collecting ? bytes / sizeof(VoDataIndexRecord) * sizeof(CStoredBlockMemo::Entry) : 0;
    return m_indexBudget.Take(2 * bytes + listed);
}

Result CVerifyStages::Drain(uint32_t slot) {
    Result nRet = RC_OK;
    do {
        if (!m_collecting) m_checks[m_slotVersion[slot] - m_first] = m_slotCheck[slot];
        m_progress.Update(++m_done);
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
