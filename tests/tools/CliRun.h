// Runs build/bin/imgmerge as a user would, in a child process of its own
// session (so that it has no terminal to prompt on), with standard input from
// /dev/null and its outputs captured; and the volume images the tests back up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace imgmerge::test {

struct CliResult {
    int status = -1;        // exit status, or 128 + the signal that ended it
    bool timedOut = false;  // killed for running past the limit given to Wait
    std::string out;
    std::string err;
    std::string Describe() const;  // for failure messages
};

struct CliEnv {
    // Extra variables; IMGMERGE_PASSWORD is removed unless given here.
    std::vector<std::pair<std::string, std::string>> vars;
    std::string traceFile;  // IMGMERGE_LOG; empty: a file beside the outputs
    // Standard output: a file, a pipe the test reads (ReadOut; more than a
    // pipe holds must be read as it comes), or a pipe nobody reads (closed).
    enum class Out { File, Pipe, ClosedPipe } out = Out::File;
};

std::string ImgMergeProgram();

// A running imgmerge.
class CCliProcess {
public:
    CCliProcess() = default;
    ~CCliProcess();
    CCliProcess(const CCliProcess&) = delete;
    CCliProcess& operator=(const CCliProcess&) = delete;

    bool Start(const std::vector<std::string>& args, const CliEnv& env = {});
    pid_t Pid() const { return m_pid; }
    void Signal(int sig);
    // Whether the process ended within `limitMs` (Wait then gives its result).
    bool EndsWithin(int limitMs);
    // What standard output (a pipe) holds so far, without waiting for more.
    std::string ReadOut();
    CliResult Wait();
    // As Wait, but a run that has not ended within `limitMs` is killed (SIGKILL).
    CliResult Wait(int limitMs);
    const std::string& TraceFile() const { return m_trace; }
    // Waits until every thread of the process is stopped (a fault layer's
    // pause); false when that has not happened within `limitMs`.
    bool WaitUntilStopped(int limitMs) const;

private:
    CliResult Collect(bool ended, int waitStatus);

    pid_t m_pid = -1;
    std::string m_dir;
    std::string m_trace;
    int m_outPipe = -1;
    bool m_ended = false;  // reaped by EndsWithin
    int m_waitStatus = 0;
    std::string m_piped;
};

CliResult RunImgMerge(const std::vector<std::string>& args, const CliEnv& env = {});
// The same with a limit: for runs that might wait forever.
CliResult RunImgMergeWithin(int limitMs, const std::vector<std::string>& args, const CliEnv& env = {});

// The JSON Lines of a --json run's standard output (an unparsable line fails the test).
std::vector<nlohmann::json> JsonLines(const std::string& out);
// The one {"type":"result"} record, or null.
nlohmann::json ResultRecord(const std::string& out);

// The lines of a printed table that begin with a digit (a version number), in order.
std::vector<std::string> NumberedRows(const std::string& text);

// A raw volume image: its bytes in memory and in a file.
class CTestVolume {
public:
    CTestVolume(std::string path, size_t size) : m_path(std::move(path)), m_bytes(size, 0) {}

    // About half the pages used: random, text-like and record-like content.
    void FillMixed(std::mt19937_64& rnd);
    // The changes between two versions: edits, zeroed runs, new content.
    void Change(std::mt19937_64& rnd);
    bool Save() const;
    // The same bytes as a new sparse file: pages of zeros are holes, but for
    // every seventh, which is written (allocated zeros).
    bool SaveSparse() const;
    const std::string& Path() const { return m_path; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    void FillPage(size_t offset, size_t length, int kind, std::mt19937_64& rnd);

    std::string m_path;
    std::vector<uint8_t> m_bytes;
};

// A loop device over a file (root only), detached at the end; Path() is
// empty where none can be set up.
class CLoopDevice {
public:
    explicit CLoopDevice(const std::string& file);
    ~CLoopDevice();
    CLoopDevice(const CLoopDevice&) = delete;
    CLoopDevice& operator=(const CLoopDevice&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Blocks of `blockSize` whose bytes differ between a and b (equal sizes), or
// that hold a non-zero byte when b is empty.
uint64_t BlocksThatDiffer(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t blockSize);

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// The faketime package's preload library, "" when it is not installed.
std::string FakeTimeLibrary();
// The program's environment with the faketime package's clock and a time
// zone: the clock starts at `when` as faketime reads it ("2026-03-01
// 10:00:00", a local time of `zone`).
// `env` with the fault layer holding the program (SIGSTOP) before its `call`th change,
// however fast it has become: a test meets it there, at work.
CliEnv PausedAt(int call, CliEnv env = {});
CliEnv FakeClock(const std::string& zone, const std::string& when);
// The same, the clock starting at an instant (seconds since 1970 UTC).
CliEnv FakeClockAt(const std::string& zone, int64_t instant);

// Names and bytes of every file in a folder (recursively): what a refused
// command must leave as it was.
std::map<std::string, std::string> FolderFiles(const std::string& folder);
// The seed of a test's random content: IMGMERGE_TEST_SEED, else `fallback`.
uint64_t TestSeed(uint64_t fallback);

}  // namespace imgmerge::test
