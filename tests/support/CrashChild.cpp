/*
 * Forks a child that runs the body with at most one fault armed, and brings the outcome back
 * through a pipe. The child sends a Report of fixed size and then the bytes of its note; the
 * parent reads both, collects the exit status and combines the two. A missing report together with
 * the crash exit code is what marks a simulated crash.
 */
#include "support/CrashChild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/Platform.h"

namespace imgmerge::test {

namespace {

// Longest a child may take before it counts as hung.
constexpr unsigned kChildSeconds = 300;

// Sent as raw bytes, which works because both ends are the same program. noteBytes tells the
// parent how much follows.
struct Report {
    uint32_t result;
    uint64_t calls;
    uint32_t noteBytes;
};

void NoSleep(uint32_t) {}

}  // namespace
}  // namespace imgmerge::test

// Under AddressSanitizer: hands freed memory back, so that a fork does not
// copy the mappings of a large quarantine.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace imgmerge::test {
namespace {

bool WriteAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns false when the pipe ends early, which is how the parent notices a child that died before
// reporting.
bool ReadAll(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

[[noreturn]] void ChildMain(int fd, const ChildBody& body, const ChildFault& fault, const std::string& journal) {
    // The alarm signal ends a hung child, so the parent's wait ends too; the status is then 128 +
    // 14 = 142.
    alarm(kChildSeconds);
    plat::SetSleepFunction(NoSleep);
    if (!journal.empty() && !plat::fault::StartRecording(journal)) _exit(120);
    // The counter is inherited through the fork, so only the difference belongs to the body.
    const uint64_t before = plat::fault::CallCount();
    switch (fault.kind) {
    case ChildFault::Kind::None: break;
    case ChildFault::Kind::Crash: plat::fault::Arm(fault.call, plat::fault::Kind::Crash); break;
    case ChildFault::Kind::Fail: plat::fault::Arm(fault.call, plat::fault::Kind::Fail, fault.err); break;
    case ChildFault::Kind::FailNames:
        plat::fault::Arm(fault.call, plat::fault::Kind::FailNamesFromThen, fault.err);
        break;
    case ChildFault::Kind::ShortWrite: plat::fault::Arm(fault.call, plat::fault::Kind::ShortWrite); break;
    }
    std::string note;
    const Result r = body(&note);
    plat::fault::Disarm();
    const Report report{r, plat::fault::CallCount() - before, static_cast<uint32_t>(note.size())};
    const bool sent = WriteAll(fd, &report, sizeof(report)) && WriteAll(fd, note.data(), note.size());
    plat::fault::StopRecording();
    // _exit: the child must not run the parent's exit handlers (test framework, leak check).
    _exit(sent ? (Succeeded(r) ? 0 : 1) : 121);
}

}  // namespace

std::string ChildOutcome::Describe() const {
    char s[160];
    std::snprintf(s, sizeof s, "status %d%s, result 0x%08X, %llu calls", status, crashed ? " (crash)" : "", result,
                  static_cast<unsigned long long>(calls));
    return note.empty() ? std::string(s) : std::string(s) + ": " + note;
}

ChildOutcome RunInChild(const ChildBody& body, const ChildFault& fault, const std::string& journal) {
    ChildOutcome out;
    int fds[2];
    if (pipe(fds) != 0) {
        out.note = "pipe failed";
        return out;
    }
    // Text still buffered would be copied into the child and could come out twice.
    std::fflush(nullptr);
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        out.note = "fork failed";
        return out;
    }
    if (pid == 0) {
        close(fds[0]);
        ChildMain(fds[1], body, fault, journal);
    }
    // While the parent held this end open, its read would not see the end of the pipe after the
    // child's death.
    close(fds[1]);
    Report report{};
    // Reading comes before waitpid: a note larger than the pipe's buffer blocks the child until
    // someone reads it.
    if (ReadAll(fds[0], &report, sizeof(report))) {
        std::vector<char> note(report.noteBytes);
        if (report.noteBytes == 0 || ReadAll(fds[0], note.data(), note.size())) {
            out.reported = true;
            out.result = report.result;
            out.calls = report.calls;
            out.note.assign(note.begin(), note.end());
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) out.status = 128 + WTERMSIG(status);
    out.crashed = out.status == plat::fault::kCrashExitCode && !out.reported;
    return out;
}

}  // namespace imgmerge::test
