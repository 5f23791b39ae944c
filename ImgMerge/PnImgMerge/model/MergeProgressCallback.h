// Turns a merger's count of work done into a percent and reports each new
// percent to a progress function, which may end the work (a stop request).
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

// Progress function: (context, percent done); a failure ends the reporting merger's work.
using MergeProcessFn = Result (*)(uintptr_t context, uint64_t percent);

class CMergeProgressCallback {
public:
    CMergeProgressCallback() = default;

    void Reset();
    // The amount of work of the whole job, in the merger's own units.
    Result SetTotal(uint64_t total);
    Result SetProcessCallback(MergeProcessFn fn, uintptr_t context);
    // Reports done * 100 / total when it differs from the percent last
    // reported; a percent of 0 is never reported.
    Result ExecProcessCallback(uint64_t done);

    uint64_t Total() const { return m_total; }
    uint64_t LastPercent() const { return m_lastPercent; }

private:
    uint64_t m_total = 0;
    uint64_t m_lastPercent = 0;
    MergeProcessFn m_function = nullptr;
    uintptr_t m_context = 0;
};

}  // namespace imgmerge
