// The index budget: leases that fit are granted together, one that does not
// waits for a lease to end, and one larger than the whole budget is granted
// alone rather than never.
#include "tools/imgmerge/engine/IndexBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace imgmerge::test {
namespace {

using host::CIndexBudget;

// Takes `bytes` on another thread; `granted` turns true once the lease is held.
std::thread TakeLater(CIndexBudget& budget, uint64_t bytes, std::atomic<bool>& granted, CIndexBudget::CLease& out) {
    return std::thread([&budget, bytes, &granted, &out] {
        out = budget.Take(bytes);
        granted = true;
    });
}

TEST(IndexBudgetTest, ALeaseThatDoesNotFitWaitsForAnotherToEnd) {
    CIndexBudget budget(100);
    CIndexBudget::CLease first = budget.Take(60);
    CIndexBudget::CLease second = budget.Take(40);  // fits beside: granted at once
    EXPECT_EQ(budget.Held(), 100u);
    std::atomic<bool> granted{false};
    CIndexBudget::CLease third;
    std::thread waiter = TakeLater(budget, 30, granted, third);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(granted) << "30 bytes do not fit beside 100";
    second.End();
    waiter.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(budget.Held(), 90u);
    second.End();  // ending twice gives nothing back twice
    EXPECT_EQ(budget.Held(), 90u);
}

TEST(IndexBudgetTest, ALeaseLargerThanTheBudgetIsGrantedAlone) {
    CIndexBudget budget(100);
    {
        CIndexBudget::CLease huge = budget.Take(500);  // nothing else held: granted
        EXPECT_EQ(budget.Held(), 500u);
        std::atomic<bool> granted{false};
        CIndexBudget::CLease small;
        std::thread waiter = TakeLater(budget, 1, granted, small);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(granted) << "nothing goes beside a lease past the budget";
        huge = CIndexBudget::CLease();  // a lease moved over ends the one it replaces
        waiter.join();
        EXPECT_TRUE(granted);
    }
    EXPECT_EQ(budget.Held(), 0u) << "every lease gave its bytes back when it ended";
}

}  // namespace
}  // namespace imgmerge::test
