// CIndexBudget: the bytes of data index the workers of one job hold at once.
//
// A worker takes a lease on what the index it is about to load will hold and
// waits while that does not fit beside the leases of the others; a lease
// larger than the whole budget is granted when no other is held, so a large
// index is loaded alone and never waits for ever.  The job's memory then
// follows the budget, not the number of its threads times its indexes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace imgmerge::host {

class CIndexBudget {
public:
    // What a whole-set check lets its workers hold of indexes at once.
    static constexpr uint64_t kDefaultBytes = 48u << 20;

    explicit CIndexBudget(uint64_t bytes = kDefaultBytes) : m_limit(bytes) {}
    CIndexBudget(const CIndexBudget&) = delete;
    CIndexBudget& operator=(const CIndexBudget&) = delete;

    // Held bytes, given back when the lease ends.
    class CLease {
    public:
        CLease() = default;
        CLease(CIndexBudget* budget, uint64_t bytes) : m_budget(budget), m_bytes(bytes) {}
        CLease(CLease&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes) { other.m_budget = nullptr; }
        CLease& operator=(CLease&& other) noexcept;
        CLease(const CLease&) = delete;
        CLease& operator=(const CLease&) = delete;
        ~CLease() { End(); }
        void End();

    private:
        CIndexBudget* m_budget = nullptr;
        uint64_t m_bytes = 0;
    };

    // Waits until `bytes` fit beside the leases held (or none is held).
    CLease Take(uint64_t bytes);
    uint64_t Held() const;

private:
    void Give(uint64_t bytes);

    const uint64_t m_limit;
    mutable std::mutex m_lock;
    std::condition_variable m_freed;
    uint64_t m_held = 0;
    uint32_t m_leases = 0;
};

}  // namespace imgmerge::host
