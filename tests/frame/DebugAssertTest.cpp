// VO_ASSERT where state checks are on (this build: sanitizer, ThreadSanitizer
// or Debug): a held condition is evaluated once and lets the code go on, a
// violated one ends the process at once and names itself.
#include <gtest/gtest.h>

#include "frame/DebugAssert.h"

namespace imgmerge {
namespace {

TEST(DebugAssert, AHeldConditionIsEvaluatedOnceAndTheCodeGoesOn) {
    if (!VO_ASSERTS_ON) GTEST_SKIP() << "state checks are off in this build";
    int evaluated = 0;
    VO_ASSERT(++evaluated == 1);
    EXPECT_EQ(evaluated, 1);
}

TEST(DebugAssert, AViolatedConditionAbortsAndNamesItselfAndWhereItStands) {
    if (!VO_ASSERTS_ON) GTEST_SKIP() << "state checks are off in this build";
    // Re-run in a fresh process: the sanitizers' threads make a plain fork unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int filled = 2, drained = 3;
    EXPECT_DEATH(VO_ASSERT(drained <= filled),
                 "assertion failed: drained <= filled \\(.*DebugAssertTest\\.cpp:[0-9]+, TestBody\\)");
}

}  // namespace
}  // namespace imgmerge
