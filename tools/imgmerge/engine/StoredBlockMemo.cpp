#include "tools/imgmerge/engine/StoredBlockMemo.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "frame/Trace.h"

namespace imgmerge::host {

Result CStoredBlockMemo::BlocksOfVersion(CImageSetView& view, std::vector<VoStoredBlock>* blocks) const {
    Result nRet = RC_OK;
    try {
        do {
            blocks->clear();
            std::shared_lock<std::shared_mutex> guard(m_growing);
            // A volume whose zones cannot be read adds nothing: its check reports it.
            nRet = view.ForEachZoneTable(
                [&](uint32_t, IVoVolNorAccessor*, uint32_t, const VoBlockZoneInfo& info, const CDataIndexTable& table) {
                    // The first version lists every block: grown once per zone, not doubled record by record.
                    if (m_blocks.empty()) blocks->reserve(blocks->size() + table.Count());
                    for (uint64_t i = 0; i < table.Count(); ++i) {
                        const VoDataIndexRecord& r = table.Records()[i];
                        const VoStoredBlock block{r.position, r.storedSize,    r.plainSize,
                                                  r.dataCrc,  info.headerSize, info.unitSize};
                        if (Find(block) == m_blocks.size()) blocks->push_back(block);
                    }
                    return RC_OK;
                },
                [](uint32_t, Result) {});
            if (Failed(nRet)) break;
            std::sort(blocks->begin(), blocks->end());
            blocks->erase(std::unique(blocks->begin(), blocks->end()), blocks->end());
            blocks->shrink_to_fit();
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CStoredBlockMemo::Add(std::vector<VoStoredBlock>* blocks) {
    Result nRet = RC_OK;
    try {
        do {
            if (m_results) VO_FAIL(nRet, RC_FAILED);  // sealed already
            std::unique_lock<std::shared_mutex> guard(m_growing);
            if (m_blocks.empty()) {
                m_blocks.swap(*blocks);  // the first version: taken over, not copied
                *blocks = {};
                break;
            }
            // A list made while another version's went in may name blocks that
            // one added: only the others are merged in.
            blocks->erase(std::remove_if(blocks->begin(), blocks->end(),
                                         [this](const VoStoredBlock& b) { return Find(b) != m_blocks.size(); }),
                          blocks->end());
            // The version's list goes before the memo grows: the two never stand beside each other.
            const std::vector<VoStoredBlock> fresh(blocks->begin(), blocks->end());
            *blocks = {};
            if (fresh.empty()) break;
            const auto middle = static_cast<std::ptrdiff_t>(m_blocks.size());
            m_blocks.reserve(m_blocks.size() + fresh.size());
            m_blocks.insert(m_blocks.end(), fresh.begin(), fresh.end());
            std::inplace_merge(m_blocks.begin(), m_blocks.begin() + middle, m_blocks.end());
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CStoredBlockMemo::Seal() {
    Result nRet = RC_OK;
    do {
        m_blocks.shrink_to_fit();
        m_results.reset(new (std::nothrow) std::atomic<uint64_t>[m_blocks.size()]);
        if (!m_results) VO_FAIL(nRet, RC_NO_MEMORY);
        for (uint64_t i = 0; i < m_blocks.size(); ++i) m_results[i].store(0, std::memory_order_relaxed);
    } while (false);
    return nRet;
}

uint64_t CStoredBlockMemo::IndexAtPosition(uint64_t position) const {
    const auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), position,
                                     [](const VoStoredBlock& b, uint64_t p) { return b.position < p; });
    return static_cast<uint64_t>(it - m_blocks.begin());
}

uint64_t CStoredBlockMemo::Find(const VoStoredBlock& block) const {
    const auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), block);
    return it != m_blocks.end() && *it == block ? static_cast<uint64_t>(it - m_blocks.begin()) : m_blocks.size();
}

void CStoredBlockMemo::Keep(uint64_t index, Result result) {
    // The first result stays: a block is decoded once, and what that found holds.
    uint64_t unknown = 0;
    m_results[index].compare_exchange_strong(unknown, kDecided | result, std::memory_order_acq_rel);
}

uint64_t CStoredBlockMemo::FailedCount() const {
    uint64_t failed = 0;
    for (uint64_t i = 0; i < m_blocks.size(); ++i) {
        const uint64_t value = m_results[i].load(std::memory_order_acquire);
        if ((value & kDecided) && Failed(static_cast<Result>(value))) ++failed;
    }
    return failed;
}

IVoBlockCheckMemo::Answer CStoredBlockMemo::Look(const VoStoredBlock& block, Result* result) {
    const uint64_t index = m_results ? Find(block) : m_blocks.size();
    if (index == m_blocks.size()) return Answer::Decode;  // a record the building did not see
    const uint64_t value = m_results[index].load(std::memory_order_acquire);
    if (value & kDecided) {
        *result = static_cast<Result>(value);
        return Answer::Known;
    }
    return m_decodeUnknown ? Answer::Decode : Answer::Skip;
}

void CStoredBlockMemo::Record(const VoStoredBlock& block, Result result) {
    const uint64_t index = m_results ? Find(block) : m_blocks.size();
    if (index < m_blocks.size()) Keep(index, result);
}

}  // namespace imgmerge::host
