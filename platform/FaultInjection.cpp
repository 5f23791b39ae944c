/*
 * Decides for each numbered mutating call whether it proceeds, fails, is cut short, stops or ends
 * the process, and owns the journal's descriptor. Enter() numbers the calls and comes to EnterSlow
 * only while g_engaged is set; EnterSlow compares that number with the single arming in g_armed.
 * Arming and recording both read the environment first, so that a later explicit call replaces its
 * setting instead of being overwritten by it. Where both locks are needed, JournalMutex is taken
 * before g_mutex.
 */
#include "platform/FaultInjection.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/FaultInjectionInternal.h"

namespace imgmerge::plat::fault {

namespace detail {
// Absolute numbering: ResetCount leaves it alone, so an armed target keeps its meaning.
std::atomic<uint64_t> g_calls{0};
std::atomic<uint8_t> g_lastOp{0};
// Engaged from the start so that the first mutating call reads the environment.
std::atomic<bool> g_engaged{true};
}  // namespace detail

namespace {

struct Armed {
    bool active = false;
    uint64_t target = 0;  // absolute call number
    Kind kind = Kind::Fail;
    int err = EIO;
    bool failAfter = false;  // "short@K+": every later call fails with ENOSPC
    int afterErr = ENOSPC;
};

std::mutex g_mutex;  // guards g_armed and the journal descriptor's changes
Armed g_armed;
std::atomic<uint64_t> g_countBase{0};
std::atomic<int> g_journalFd{-1};
std::once_flag g_envOnce;

// Needs g_mutex held, and must follow each change of the arming or the journal: with a stale
// false, Enter() would skip EnterSlow altogether.
void UpdateEngaged() {
    detail::g_engaged.store(g_armed.active || g_journalFd.load(std::memory_order_relaxed) >= 0,
                            std::memory_order_relaxed);
}

// Callers rely on this not returning: ArmFromSetting uses `at` unchecked after its null test.
[[noreturn]] void BadSetting(const char* what, const char* value) {
    std::fprintf(stderr, "imgmerge: bad %s value \"%s\"\n", what, value);
    std::abort();
}

bool ChangesNames(Op op) {
    return op == Op::Create || op == Op::Move || op == Op::Delete || op == Op::CreateDir || op == Op::RemoveDir;
}

// "crash@K", "pause@K", "eio@K", "enospc@K", "edquot@K", "short@K", optionally
// with "+"; "eacces@K+names", "erofs@K+names".
void ArmFromSetting(const char* setting) {
    const char* at = std::strchr(setting, '@');
    if (!at) BadSetting("IMGMERGE_FAULT", setting);
    const std::string name(setting, static_cast<size_t>(at - setting));
    char* end = nullptr;
    const unsigned long long k = std::strtoull(at + 1, &end, 10);
    const bool names = end && std::strcmp(end, "+names") == 0;
    // Also true for "+names", so the check below looks at `names` first.
    const bool fromThen = end && *end == '+';
    // Refuses missing digits, zero and trailing text: "eio@5+" passes because the plus ends the
    // string, "eio@5x" does not.
    if (end == at + 1 || k == 0 || (!names && (fromThen ? end[1] != '\0' : *end != '\0')))
        BadSetting("IMGMERGE_FAULT", setting);
    // The suffix and these two names require each other: "eacces@3" and "eio@3+names" are both
    // refused.
    if (names != (name == "eacces" || name == "erofs")) BadSetting("IMGMERGE_FAULT", setting);

    Armed a;
    a.active = true;
    a.target = k;  // counted from the start of the process
    if (name == "crash") {
        a.kind = Kind::Crash;
    } else if (name == "pause") {
        a.kind = Kind::Pause;
    } else if (name == "short") {
        a.kind = Kind::ShortWrite;
        a.err = ENOSPC;
        a.failAfter = fromThen;
    } else if (names) {
        a.kind = Kind::FailNamesFromThen;
        a.err = name == "eacces" ? EACCES : EROFS;
    } else {
        if (name == "eio") a.err = EIO;
        else if (name == "enospc") a.err = ENOSPC;
        else if (name == "edquot") a.err = EDQUOT;
        else BadSetting("IMGMERGE_FAULT", setting);
        a.kind = fromThen ? Kind::FailFromThen : Kind::Fail;
    }
    g_armed = a;
}

// Needs g_mutex held. The new file is opened before the old descriptor is given up, so a failed
// open leaves an earlier recording running.
bool OpenJournalLocked(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const int old = g_journalFd.exchange(fd);
    if (old >= 0) close(old);
    return true;
}

// Must be called before taking g_mutex, which the first call locks itself; the mutex is not
// recursive.
void ReadEnvironmentOnce() {
    std::call_once(g_envOnce, [] {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (const char* setting = std::getenv("IMGMERGE_FAULT"); setting && *setting) ArmFromSetting(setting);
        if (const char* journal = std::getenv("IMGMERGE_FAULT_JOURNAL"); journal && *journal) {
            if (!OpenJournalLocked(journal)) BadSetting("IMGMERGE_FAULT_JOURNAL", journal);
        }
        // With neither variable set, this clears the initial true and later calls take the fast
        // path.
        UpdateEngaged();
    });
}

}  // namespace

int JournalFd() { return g_journalFd.load(std::memory_order_relaxed); }

std::mutex& JournalMutex() {
    static std::mutex m;
    return m;
}

Gate detail::EnterSlow(Op op, uint64_t callNumber) {
    ReadEnvironmentOnce();
    Gate gate{Verdict::Proceed, 0, g_journalFd.load(std::memory_order_relaxed) >= 0};
    std::lock_guard<std::mutex> lock(g_mutex);
    Armed& a = g_armed;
    if (!a.active || callNumber < a.target) return gate;
    // With a one-shot kind, a later call from another thread can arrive before the target; it
    // proceeds and the arming waits for its own number.
    if (callNumber > a.target) {
        if (a.kind == Kind::FailFromThen || (a.kind == Kind::FailNamesFromThen && ChangesNames(op)))
            gate = Gate{Verdict::Fail, a.err, false};
        else if (a.failAfter) gate = Gate{Verdict::Fail, a.afterErr, false};
        return gate;
    }
    switch (a.kind) {
    case Kind::Crash:
        // The process dies before the call is made; nothing of it reaches the disk.
        _exit(kCrashExitCode);
    // SIGSTOP halts every thread, so holding g_mutex here blocks nobody meanwhile.
    case Kind::Pause:
        // Frozen at a known point, so that a test's signal meets the work
        // there, however fast the work is; the call is made once resumed.
        raise(SIGSTOP);
        break;
    case Kind::Fail:
    case Kind::FailFromThen:
        gate.verdict = Verdict::Fail;
        gate.err = a.err;
        break;
    case Kind::FailNamesFromThen:
        // If call 5 is the target but a write, it proceeds and the arming stays; a create as call
        // 6 then fails.
        if (ChangesNames(op)) gate = Gate{Verdict::Fail, a.err, false};
        break;
    case Kind::ShortWrite:
        // Only a write can be short; any other call simply meets the full disk.
        gate.verdict = op == Op::Write ? Verdict::ShortWrite : Verdict::Fail;
        // gate.record is kept, so the half that reaches the file is still journaled.
        gate.err = a.err;
        break;
    }
    // One-shot kinds end here; the others stay active for the later-call branch above.
    if (a.kind == Kind::Fail || a.kind == Kind::Pause || (a.kind == Kind::ShortWrite && !a.failAfter)) {
        a.active = false;
        UpdateEngaged();
    }
    return gate;
}

void Arm(uint64_t callNumber, Kind kind, int err) {
    ReadEnvironmentOnce();
    std::lock_guard<std::mutex> lock(g_mutex);
    Armed a;
    a.active = callNumber > 0;
    // After 12 calls, Arm(3, ...) targets call 15.
    a.target = detail::g_calls.load(std::memory_order_relaxed) + callNumber;
    a.kind = kind;
    a.err = kind == Kind::ShortWrite ? ENOSPC : err;
    g_armed = a;
    UpdateEngaged();
}

// Reading the environment first matters: otherwise the next mutating call would arm its setting
// after all. Recording is unaffected.
void Disarm() {
    ReadEnvironmentOnce();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_armed = Armed{};
    UpdateEngaged();
}

// Calls failed by injection count too, as Enter() numbers them before the verdict.
uint64_t CallCount() {
    return detail::g_calls.load(std::memory_order_relaxed) - g_countBase.load(std::memory_order_relaxed);
}

void ResetCount() { g_countBase.store(detail::g_calls.load(std::memory_order_relaxed), std::memory_order_relaxed); }

// Reads as Write before the first mutating call, since the initial 0 is that value.
Op LastOp() { return static_cast<Op>(detail::g_lastOp.load(std::memory_order_relaxed)); }

const char* OpName(Op op) {
    switch (op) {
    case Op::Write: return "Write";
    case Op::Flush: return "Flush";
    case Op::SetSize: return "SetSize";
    case Op::SetTime: return "SetTime";
    case Op::Create: return "Create";
    case Op::Move: return "Move";
    case Op::Delete: return "Delete";
    case Op::CreateDir: return "CreateDir";
    case Op::RemoveDir: return "RemoveDir";
    }
    return "?";
}

bool StartRecording(const std::string& journalPath) {
    ReadEnvironmentOnce();
    std::lock_guard<std::mutex> journalLock(JournalMutex());
    std::lock_guard<std::mutex> lock(g_mutex);
    const bool ok = OpenJournalLocked(journalPath);
    UpdateEngaged();
    return ok;
}

// Does nothing to the arming, and is harmless when no journal is open.
void StopRecording() {
    ReadEnvironmentOnce();
    std::lock_guard<std::mutex> journalLock(JournalMutex());
    std::lock_guard<std::mutex> lock(g_mutex);
    const int old = g_journalFd.exchange(-1);
    if (old >= 0) close(old);
    UpdateEngaged();
}

// Reads the environment first, so a journal named there counts even before any mutating call.
bool IsRecording() {
    ReadEnvironmentOnce();
    return g_journalFd.load(std::memory_order_relaxed) >= 0;
}

}  // namespace imgmerge::plat::fault
