// Process-wide singletons: one object, made once, refused after exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frame/VOSingletonT.h"

namespace imgmerge {
namespace {

// Checks CVOSingletonT through GetInstance, with a separate record type for each test, so that
// each template instance starts unused and one test's object cannot satisfy another's. Plain and
// racing calls must yield one address and one construction. The two cases that depend on process
// state, a constructor that throws once and a call during exit, run in child processes that report
// through their exit codes.
struct CCountedRecord {
    CCountedRecord() { ++s_made; }
    int value = 5;
    static inline std::atomic<int> s_made{0};
};

TEST(CVOSingletonT, HandsOutOneObjectMadeOnce) {
    CCountedRecord* first = CVOSingletonT<CCountedRecord>::GetInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 5);
    EXPECT_EQ(CVOSingletonT<CCountedRecord>::GetInstance(), first);
    EXPECT_EQ(CCountedRecord::s_made.load(), 1);
}

struct CRacedRecord {
    CRacedRecord() {
        ++s_made;
        // Yielding inside the constructor lets other threads arrive while the object is half made,
        // the moment at which an unguarded singleton would build a second one.
        std::this_thread::yield();
    }
    static inline std::atomic<int> s_made{0};
};

TEST(CVOSingletonT, ThreadsArrivingTogetherGetTheSameObject) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<CRacedRecord*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) {}
            seen[t] = CVOSingletonT<CRacedRecord>::GetInstance();
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(CRacedRecord::s_made.load(), 1);
    for (CRacedRecord* p : seen) EXPECT_EQ(p, seen[0]);
}

struct CFlakyRecord {
    CFlakyRecord() {
        if (s_failNext) {
            // Cleared before the throw, so the first construction fails and the next one succeeds.
            s_failNext = false;
            throw std::runtime_error("cannot set up");
        }
    }
    static inline bool s_failNext = true;
};

int FailThenSucceed() {
    try {
        CVOSingletonT<CFlakyRecord>::GetInstance();
        return 1;  // the first construction was meant to fail
    } catch (const std::runtime_error&) {}
    return CVOSingletonT<CFlakyRecord>::GetInstance() != nullptr ? 0 : 2;
}

TEST(CVOSingletonT, AFailedConstructionIsTriedAgainNextTime) {
    // In a child: the singleton's first use must be this one.
    EXPECT_EXIT(_exit(FailThenSucceed()), testing::ExitedWithCode(0), "");
}

struct CExitRecord {};

// Runs after the singleton's holder is destroyed at exit: registered before it.
void UseAfterDestruction() {
    try {
        CVOSingletonT<CExitRecord>::GetInstance();
        _exit(1);
    } catch (const std::runtime_error& e) {
        // 7 differs from the 0 given to std::exit, so a child whose handler never ran cannot pass.
        _exit(std::strcmp(e.what(), "Singleton has been deleted.") == 0 ? 7 : 2);
    }
}

TEST(CVOSingletonT, AUseDuringProcessExitIsRefused) {
    EXPECT_EXIT(
        {
            std::atexit(&UseAfterDestruction);
            CVOSingletonT<CExitRecord>::GetInstance();
            std::exit(0);
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace imgmerge
