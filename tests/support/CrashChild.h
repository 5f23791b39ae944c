// Runs a piece of library work in a fresh child process (fork), with a fault
// armed at one of its mutating calls and, if asked, the platform layer
// recording a durability journal.  The child reports its result code, the
// mutating calls it made and a note; a simulated crash ends it with
// plat::fault::kCrashExitCode before the armed call.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::test {

struct ChildFault {
    // FailNames: from the call on, every call that makes, moves or removes a
    // name fails with `err` (a folder made unwritable) until the body returns.
    enum class Kind { None, Crash, Fail, ShortWrite, FailNames };
    Kind kind = Kind::None;
    uint64_t call = 0;  // 1-based, counted from the start of the body
    int err = EIO;      // for Fail and FailNames
};

struct ChildOutcome {
    bool reported = false;  // the body returned and its report arrived
    bool crashed = false;   // ended by the simulated crash
    int status = -1;        // exit code, or 128 + signal
    Result result = 0;
    uint64_t calls = 0;  // mutating calls the body made
    std::string note;    // what the body wants the test to know
    std::string Describe() const;
};

// `body` runs in the child with sleeps skipped.  Its note is sent back.
using ChildBody = std::function<Result(std::string* note)>;
ChildOutcome RunInChild(const ChildBody& body, const ChildFault& fault = {}, const std::string& journal = {});

}  // namespace imgmerge::test
