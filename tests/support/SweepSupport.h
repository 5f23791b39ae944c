// Pieces the crash sweeps share: which sweep runs (IMGMERGE_SWEEP=long for
// the long one), where its folders go, the figures it prints, the I/O faults
// it injects, and the comparison of folder states without last-write times.
#pragma once

#include <cstdint>
#include <string>

#include "support/CrashChild.h"
#include "support/DurabilityModel.h"

namespace imgmerge::test {

bool LongSweep();

// Fast, fsync-cheap storage when the machine has it ("" for the default).
std::string SweepParent();

struct SweepFigures {
    uint64_t scripts = 0, crashPoints = 0, processDeath = 0, powerLoss = 0, tornLoss = 0;
    uint64_t recoveryCrashPoints = 0, recoveryPowerLoss = 0, faults = 0, notRestored = 0;
    // One line "[sweep] WHAT seed S: RUNS n, crash points ..." on standard output.
    void Print(const char* what, uint64_t seed, const char* runs = "scripts") const;
};

struct SweepFaultKind {
    ChildFault::Kind kind;
    int err;
    const char* name;
};
// EIO, ENOSPC, and a short write (about half the bytes, then ENOSPC).
extern const SweepFaultKind kSweepFaultKinds[3];

// The state with every last-write time cleared: what two runs of the same
// work share when each stamps its own files with the clock.
FolderState WithoutTimes(FolderState s);

}  // namespace imgmerge::test
