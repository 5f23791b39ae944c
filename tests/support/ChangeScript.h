// A journalled change script: from a seed, changes a folder of files the way
// a merge does, journalling every change through the test journal before making
// it.  The crash tests stop it at every mutating call and check that Recovery
// brings the folder back to its state before the script.
#pragma once

#include <cstdint>
#include <string>

#include "imgmerge/ResultCodes.h"
#include "support/DurabilityModel.h"

namespace imgmerge::test {

struct ChangeScriptOptions {
    uint64_t seed = 1;
    uint32_t steps = 20;    // random changes after the fixed ones
    bool bigRanges = true;  // a file above 4 MiB, ranges of 4 MiB and 4 MiB + 1 bytes
    bool commit = false;    // end as a merge that succeeded: log deleted, recovery folder removed
};

// What the script did, for the test's own checks.
struct ChangeScriptStats {
    uint32_t creates = 0, cuts = 0, extends = 0, times = 0, moves = 0, writes = 0;
    uint32_t oneByteWrites = 0, fourMiBWrites = 0, fourMiBPlusOneWrites = 0;
};

// The folder before the script: files of several sizes (one of 0 bytes, one
// above 4 MiB when bigRanges) with last-write times in whole 100 ns units.
FolderState InitialFolderState(const ChangeScriptOptions& options);

// Runs the script in `folder`, which holds the initial state.  The recovery
// folder is made and the track log created first; at the end the log is
// closed and kept, as a merge that failed leaves it.  Returns the first failure.
Result RunChangeScript(const std::string& folder, const ChangeScriptOptions& options,
                       ChangeScriptStats* stats = nullptr);

// Recovery as the merger runs it: Init, NeedToRecovery, Recovery when needed.
Result RunRecovery(const std::string& folder);

}  // namespace imgmerge::test
