// Fault injection and durability tracking at the platform seam.
//
// Every mutating call of the layer (WriteFile, FlushFileBuffers, SetEndOfFile,
// SetFileTime, CreateFile when it creates a file, MoveFile, DeleteFile,
// CreateDirectory, RemoveDirectory) passes Enter() first.  A test can make the
// Nth of these calls fail with a chosen errno (once, or from then on), write
// only about half of its bytes and then fail with ENOSPC, or end the process
// right before the call (a simulated crash), and it can count the calls of a
// run.  The folder syncs the layer does by itself belong to the call that
// caused them and are not counted.
//
// The same can be set from the environment, read at first use, so that a test
// can run a child process:
//   IMGMERGE_FAULT="crash@K" | "eio@K" | "enospc@K" | "edquot@K" | "short@K",
//   K counted from the start of the process, with a trailing "+" for "from
//   then on" ("eio@5+"; "short@5+" writes half of the 5th call and fails
//   every later call with ENOSPC); "eacces@K+names" or "erofs@K+names": from
//   the Kth call on, every call that makes, moves or removes a name fails
//   (a folder made unwritable); a malformed value aborts the process;
//   IMGMERGE_FAULT_JOURNAL=/path/of/journal starts recording.
//
// Recording appends every mutating operation (and every fsync of a file or a
// folder) to a journal file with plain write(2) as it happens, so that the
// journal survives a crash of the process; tests/support/DurabilityModel
// reads it back (platform/DurabilityJournal.h holds the format).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace imgmerge::plat::fault {

enum class Op : uint8_t { Write, Flush, SetSize, SetTime, Create, Move, Delete, CreateDir, RemoveDir };
enum class Kind : uint8_t {
    Fail,          // the call fails without doing anything, once
    FailFromThen,  // this call and every later mutating call fail
    // From this call on, every call that makes, moves or removes a name
    // (create, move, delete, folder create or remove) fails; writes, flushes,
    // size and time changes of files already open go through, as in a folder
    // that was made unwritable.
    FailNamesFromThen,
    ShortWrite,  // a write writes about half its bytes, then fails with ENOSPC
    Crash,       // _exit(kCrashExitCode) immediately before the call
    Pause,       // the process stops itself (SIGSTOP) before the call, then makes it
};

// Exit code of a simulated crash: distinctive, so that a test tells it from a failure.
constexpr int kCrashExitCode = 86;

// Arms the `callNumber`th (1-based) mutating call made after this one.  `err`
// is an errno value; the call leaves its Windows mapping as the last error
// (EIO -> 1117, ENOSPC/EDQUOT -> 112).  Replaces an earlier arming (also one
// from the environment); 0 disarms.
void Arm(uint64_t callNumber, Kind kind, int err = EIO);
void Disarm();
// Mutating calls since the last ResetCount (or the start of the process).
uint64_t CallCount();
void ResetCount();
// The kind of the last mutating call, for diagnostics.
Op LastOp();
const char* OpName(Op op);

// Starts appending to the journal at `journalPath` (created or truncated);
// false with errno when it cannot be opened.  The journal must lie outside
// the folder under test; its own writes are never counted.
bool StartRecording(const std::string& journalPath);
void StopRecording();
bool IsRecording();

// ---- the layer's side ------------------------------------------------------
enum class Verdict : uint8_t { Proceed, Fail, ShortWrite };
struct Gate {
    Verdict verdict;
    int err;      // errno for Fail and ShortWrite
    bool record;  // append the completed operation to the journal
};

namespace detail {
extern std::atomic<uint64_t> g_calls;
extern std::atomic<uint8_t> g_lastOp;
// True while armed or recording, and until the environment has been read.
extern std::atomic<bool> g_engaged;
Gate EnterSlow(Op op, uint64_t callNumber);
}  // namespace detail

// Called by the layer right before a mutating call.
inline Gate Enter(Op op) {
    const uint64_t n = detail::g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    detail::g_lastOp.store(static_cast<uint8_t>(op), std::memory_order_relaxed);
    if (detail::g_engaged.load(std::memory_order_relaxed)) [[unlikely]]
        return detail::EnterSlow(op, n);
    return Gate{Verdict::Proceed, 0, false};
}

}  // namespace imgmerge::plat::fault
