// VO_ASSERT(condition): a state the code relies on, checked in the builds that
// look for faults (the sanitizer and ThreadSanitizer builds, and Debug builds)
// and compiled out of the product.
//
// An assertion states what can only be false through a fault of this code
// itself (a slot drained before it was worked, a journal entry written for a
// record that lies before the last one): never a condition that outside input,
// the file system or the host can bring about, which are failures traced and
// passed up as results.  A violated assertion prints the condition and where
// it stands and aborts the process at once, so that nothing is written on the
// strength of a broken state.
//
// Where assertions are off the condition is not evaluated, only compiled: it
// may call functions, but must not change anything.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(IMGMERGE_DEBUG_ASSERTS)

namespace imgmerge {

[[noreturn]] inline void DebugAssertFailed(const char* condition, const char* file, int line, const char* function) {
    std::fprintf(stderr, "imgmerge: assertion failed: %s (%s:%d, %s)\n", condition, file, line, function);
    std::fflush(stderr);
    std::abort();
}

}  // namespace imgmerge

#define VO_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::imgmerge::DebugAssertFailed(#condition, __FILE__, __LINE__, __func__))
#define VO_ASSERTS_ON 1

#else

#define VO_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#define VO_ASSERTS_ON 0

#endif
