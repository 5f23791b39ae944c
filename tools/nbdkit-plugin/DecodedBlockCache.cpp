/*
 * Keeps decoded blocks in a list ordered by use, with a map from key to list entry; one lock keeps
 * both and the byte count in step.
 */
#include "tools/nbdkit-plugin/DecodedBlockCache.h"

#include <new>

namespace imgmerge::host {

CDecodedBlockCache::Block CDecodedBlockCache::Find(uint64_t key) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_index.find(key);
    if (it == m_index.end()) return nullptr;
    // Splicing moves the entry without invalidating its iterator, so the index needs no change.
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->block;
}

void CDecodedBlockCache::Add(uint64_t key, Block block) {
    if (!block || block->size() > m_budget) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_index.count(key)) return;
    try {
        m_order.push_front({key, block});
        m_index.emplace(key, m_order.begin());
    } catch (const std::bad_alloc&) {
        // Not kept: the block is decoded again when it is read again.
        if (!m_order.empty() && m_order.front().key == key && !m_index.count(key)) m_order.pop_front();
        return;
    }
    m_bytes += block->size();
    // The new block sits in front and fits the budget alone, so it is never evicted here.
    while (m_bytes > m_budget && !m_order.empty()) {
        const Entry& last = m_order.back();
        m_bytes -= last.block->size();
        // `last` refers into the list, so the index entry goes before the list entry.
        m_index.erase(last.key);
        m_order.pop_back();
    }
}

uint64_t CDecodedBlockCache::Bytes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bytes;
}

}  // namespace imgmerge::host
