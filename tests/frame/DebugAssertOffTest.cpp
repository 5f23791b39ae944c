// VO_ASSERT where state checks are off (the product): the condition is
// compiled but never evaluated, and a false one changes nothing.
#undef IMGMERGE_DEBUG_ASSERTS
#include "frame/DebugAssert.h"

#include <gtest/gtest.h>

namespace imgmerge {
namespace {

TEST(DebugAssertOff, TheConditionIsNeverEvaluatedAndAFalseOneChangesNothing) {
    static_assert(!VO_ASSERTS_ON, "this unit is built with the checks off");
    int evaluated = 0;
    VO_ASSERT(++evaluated == 7);
    VO_ASSERT(false);
    EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace imgmerge
