/*
 * Hands out byte leases under one mutex; Take waits until its bytes fit, and ending a lease
 * returns them and wakes the waiters.
 */
#include "tools/imgmerge/engine/IndexBudget.h"

namespace imgmerge::host {

CIndexBudget::CLease& CIndexBudget::CLease::operator=(CLease&& other) noexcept {
    if (this != &other) {
        End();
        m_budget = other.m_budget;
        m_bytes = other.m_bytes;
        // Emptied, so that the bytes are given back once only.
        other.m_budget = nullptr;
    }
    return *this;
}

void CIndexBudget::CLease::End() {
    if (m_budget) m_budget->Give(m_bytes);
    m_budget = nullptr;
    m_bytes = 0;
}

CIndexBudget::CLease CIndexBudget::Take(uint64_t bytes) {
    std::unique_lock<std::mutex> guard(m_lock);
    // With a limit of 48 and 40 held, 10 more wait; with no lease out, even 60 pass.
    m_freed.wait(guard, [&] { return m_leases == 0 || m_held + bytes <= m_limit; });
    m_held += bytes;
    ++m_leases;
    return CLease(this, bytes);
}

uint64_t CIndexBudget::Held() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

void CIndexBudget::Give(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held -= bytes;
        --m_leases;
    }
    // Wakes all waiters, since each waits for a different amount.
    m_freed.notify_all();
}

}  // namespace imgmerge::host
