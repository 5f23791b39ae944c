// CDecodedBlockCache: the plain bytes of the blocks decoded last, so that
// small reads that fall into one block decode it once.  Bounded by bytes:
// the least recently used blocks leave first, and a block larger than the
// whole budget is never kept.  Safe from several threads at once; a block is
// handed out shared, so that it outlives its eviction while a reader uses it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace imgmerge::host {

class CDecodedBlockCache {
public:
    using Block = std::shared_ptr<const std::vector<uint8_t>>;

    explicit CDecodedBlockCache(uint64_t budgetBytes) : m_budget(budgetBytes) {}

    // The block stored at stream position `key`, or null.
    Block Find(uint64_t key);
    // Keeps a block (a block already kept under `key` stays as it was).
    void Add(uint64_t key, Block block);

    uint64_t Bytes() const;
    uint64_t Budget() const { return m_budget; }

private:
    struct Entry {
        uint64_t key;
        Block block;
    };

    const uint64_t m_budget;
    mutable std::mutex m_lock;
    std::list<Entry> m_order;  // most recently used first
    std::unordered_map<uint64_t, std::list<Entry>::iterator> m_index;
    uint64_t m_bytes = 0;
};

}  // namespace imgmerge::host
