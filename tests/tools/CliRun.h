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
    int status = -1;  // exit status, or 128 + the signal that ended it
    bool timedOut = false;  // killed for running past the limit given to Wait
    std::string out;
    std::string err;
    std::string Describe() const;  // for failure messages
};

struct CliEnv {
    // Extra variables; IMGMERGE_PASSWORD is removed unless given here.
    std::vector<std::pair<std::string, std::string>> vars;
    std::string traceFile;  // IMGMERGE_LOG; empty: a file beside the outputs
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
    CliResult Wait();
    // As Wait, but a run that has not ended within `limitMs` is killed (SIGKILL).
    CliResult Wait(int limitMs);
    const std::string& TraceFile() const { return m_trace; }

private:
    pid_t m_pid = -1;
    std::string m_dir;
    std::string m_trace;
};

CliResult RunImgMerge(const std::vector<std::string>& args, const CliEnv& env = {});
// The same with a limit: for runs that might wait forever.
CliResult RunImgMergeWithin(int limitMs, const std::vector<std::string>& args, const CliEnv& env = {});

// The JSON Lines of a --json run's standard output (an unparsable line fails the test).
std::vector<nlohmann::json> JsonLines(const std::string& out);
// The one {"type":"result"} record, or null.
nlohmann::json ResultRecord(const std::string& out);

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

// Blocks of `blockSize` whose bytes differ between a and b (equal sizes), or
// that hold a non-zero byte when b is empty.
uint64_t BlocksThatDiffer(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t blockSize);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Names and bytes of every file in a folder (recursively): what a refused
// command must leave as it was.
std::map<std::string, std::string> FolderFiles(const std::string& folder);
// The seed of a test's random content: IMGMERGE_TEST_SEED, else `fallback`.
uint64_t TestSeed(uint64_t fallback);

}  // namespace imgmerge::test
