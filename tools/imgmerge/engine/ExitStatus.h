// The exit statuses of the imgmerge program and the result codes behind them.
//
//   0    success
//   1    failure (what failed and why, in words, and the trace file)
//   2    misuse: a command line that cannot be run as given
//   3    verify found damage
//   4    an I/O error, a full disk, a folder that cannot be written
//   5    a failed merge whose roll-back could not finish either: its journal
//        is kept, and the set is usable again after `imgmerge recover DIR`
//   130  interrupted (Ctrl-C, SIGTERM)
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitFailure = 1,
    kExitMisuse = 2,
    kExitDamage = 3,
    kExitIoError = 4,
    kExitNotRolledBack = 5,
    kExitInterrupted = 130,
};

class CExitStatus {
public:
    CExitStatus() = delete;
    // 0 for success, 130 for a stop on request, 4 for the codes of failed
    // reads and writes and of a full disk, 1 for everything else.
    static int ForResult(Result r);
    // Whether a code is one of a failed read or write or of a full disk.
    static bool IsIoError(Result r);
};

}  // namespace imgmerge::host
