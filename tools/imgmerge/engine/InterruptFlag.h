// Ctrl-C and SIGTERM as a request to stop: the signal only raises a flag that
// the long loops of the commands look at between two steps, so that each
// command stops where it can clean up.
#pragma once

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CInterruptFlag {
public:
    CInterruptFlag() = delete;
    // Installs the handlers of SIGINT and SIGTERM (without SA_RESTART, so that
    // a blocking prompt returns) and ignores SIGPIPE.
    static void Install();
    static bool Requested();
    // RC_STOPPED made at the caller's line when a stop was requested, else 0.
    static Result Check(uint32_t line);
    // For tests of the program's own units.
    static void RaiseForTesting();
    static void ClearForTesting();
};

}  // namespace imgmerge::host
