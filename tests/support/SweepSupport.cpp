/*
 * Supplies the crash sweeps with their environment settings, a printed summary, a fault table and
 * a comparison form of folder states.
 */
#include "support/SweepSupport.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace imgmerge::test {

bool LongSweep() {
    const char* v = std::getenv("IMGMERGE_SWEEP");
    // Only the exact value "long" counts; an unset variable or other text gives false.
    return v && std::string(v) == "long";
}

std::string SweepParent() {
    struct stat st {};
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "";
}

void SweepFigures::Print(const char* what, uint64_t seed, const char* runs) const {
    std::printf("[sweep] %s seed %" PRIu64 ": %s %" PRIu64 ", crash points %" PRIu64 " (process death %" PRIu64
                ", power loss %" PRIu64 ", torn power loss %" PRIu64 "), recovery crash points %" PRIu64
                ", power losses during recovery %" PRIu64 ", injected faults %" PRIu64 ", not exactly restored %" PRIu64
                "\n",
                what, seed, runs, scripts, crashPoints, processDeath, powerLoss, tornLoss, recoveryCrashPoints,
                recoveryPowerLoss, faults, notRestored);
    // Flushing at once keeps the line from being lost in a crash or printed twice after a fork.
    std::fflush(stdout);
}

const SweepFaultKind kSweepFaultKinds[3] = {
    {ChildFault::Kind::Fail, EIO, "EIO"},
    {ChildFault::Kind::Fail, ENOSPC, "ENOSPC"},
    {ChildFault::Kind::ShortWrite, ENOSPC, "short write"},
};

FolderState WithoutTimes(FolderState s) {
    // The state was passed by value, so the caller's own copy keeps its times.
    for (auto& [name, f] : s.files) f.mtimeNs = 0;
    return s;
}

}  // namespace imgmerge::test
