// The block pipeline: whatever the number of workers and slots, and however
// long each item takes, the writer drains every item once and in the order
// the reader filled it; the first failure of any stage is what Run returns,
// nothing after it is drained, and the run ends rather than hangs.
#include "tools/imgmerge/engine/BlockPipeline.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace imgmerge::host {
namespace {

constexpr Result kFillFailed = 0x00100106;
constexpr Result kWorkFailed = 0x0020010C;
constexpr Result kDrainFailed = 0x00300107;

// Items 0 .. count - 1; each slot carries its item, the worker doubles it,
// the writer records it.  failAt: the item whose stage `failStage` fails.
class CountingStages final : public IBlockStages {
public:
    enum class Stage { None, Fill, Work, Drain };

    CountingStages(uint64_t count, uint32_t slots, Stage failStage, uint64_t failAt)
        : m_count(count), m_item(slots), m_value(slots), m_failStage(failStage), m_failAt(failAt) {}

    Result Fill(uint32_t slot, bool* more) override {
        *more = m_next < m_count;
        if (!*more) return RC_OK;
        if (m_failStage == Stage::Fill && m_next == m_failAt) return kFillFailed;
        m_item[slot] = m_next++;
        return RC_OK;
    }
    Result Work(uint32_t slot, uint32_t) override {
        Jitter(m_item[slot]);
        if (m_failStage == Stage::Work && m_item[slot] == m_failAt) return kWorkFailed;
        m_value[slot] = m_item[slot] * 2;
        return RC_OK;
    }
    Result Drain(uint32_t slot) override {
        if (m_failStage == Stage::Drain && m_item[slot] == m_failAt) return kDrainFailed;
        drained.push_back(m_value[slot] / 2);
        return RC_OK;
    }

    std::vector<uint64_t> drained;

private:
    static void Jitter(uint64_t item) {
        // Items finish out of order: some take a while, most none.
        if (item % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200 + item % 5 * 100));
    }

    const uint64_t m_count;
    uint64_t m_next = 0;
    std::vector<uint64_t> m_item;
    std::vector<uint64_t> m_value;
    const Stage m_failStage;
    const uint64_t m_failAt;
};

struct Shape {
    uint32_t threads;
    uint32_t slots;
};
const Shape kShapes[] = {{1, 1}, {2, 1}, {2, 4}, {4, 6}, {8, 3}, {8, 10}};

TEST(BlockPipeline, EveryItemIsDrainedOnceInTheOrderItWasFilled) {
    for (const Shape& shape : kShapes) {
        for (const uint64_t count : {0ull, 1ull, 5ull, 300ull}) {
            CountingStages stages(count, shape.slots, CountingStages::Stage::None, 0);
            ASSERT_EQ(CBlockPipeline::Run(stages, shape.threads, shape.slots), RC_OK);
            ASSERT_EQ(stages.drained.size(), count) << shape.threads << " threads, " << shape.slots << " slots";
            for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(stages.drained[i], i) << "item " << i;
        }
    }
}

TEST(BlockPipeline, TheFirstFailureOfAnyStageEndsTheRunAndNothingAfterItIsDrained) {
    const struct {
        CountingStages::Stage stage;
        Result result;
    } kFailures[] = {{CountingStages::Stage::Fill, kFillFailed},
                     {CountingStages::Stage::Work, kWorkFailed},
                     {CountingStages::Stage::Drain, kDrainFailed}};
    for (const Shape& shape : kShapes) {
        for (const auto& failure : kFailures) {
            for (const uint64_t at : {0ull, 1ull, 57ull}) {
                CountingStages stages(200, shape.slots, failure.stage, at);
                EXPECT_EQ(CBlockPipeline::Run(stages, shape.threads, shape.slots), failure.result)
                    << shape.threads << " threads, " << shape.slots << " slots, item " << at;
                // What was drained is a prefix of the stream that ends before the failed item;
                // a failed work or drain comes to light in order, after everything before it.
                if (failure.stage == CountingStages::Stage::Fill) ASSERT_LE(stages.drained.size(), at);
                else ASSERT_EQ(stages.drained.size(), at);
                for (uint64_t i = 0; i < stages.drained.size(); ++i) ASSERT_EQ(stages.drained[i], i);
            }
        }
    }
}

TEST(BlockPipeline, RefusesNoThreadsOrNoSlots) {
    CountingStages stages(3, 1, CountingStages::Stage::None, 0);
    EXPECT_EQ(ResultCode(CBlockPipeline::Run(stages, 0, 1)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(CBlockPipeline::Run(stages, 1, 0)), RC_INVALID_ARG);
    EXPECT_TRUE(stages.drained.empty());
}

// Under taskset or a cpuset the default is the cores the process may use.
TEST(BlockPipeline, DefaultThreadsFollowTheCoresTheProcessMayRunOn) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const uint32_t threads = CBlockPipeline::DefaultThreads();
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(threads, 1u);
    EXPECT_EQ(CBlockPipeline::DefaultThreads(), static_cast<uint32_t>(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace imgmerge::host
