/*
 * Runs the imgmerge program as a child process for the tests and hands back its exit status and
 * output, and builds the disk images and environments such tests need. CCliProcess::Start makes a
 * temporary folder, prepares the environment and forks; the Wait calls reap the child and pass its
 * status to Collect, which reads the captured output before the destructor deletes the folder.
 * RunImgMerge and RunImgMergeWithin do this whole round in one call. CTestVolume holds an image in
 * memory, and its file changes only on Save or SaveSparse.
 */
#include "CliRun.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "support/TempFolder.h"

extern char** environ;

namespace imgmerge::test {

std::string ImgMergeProgram() { return std::string(IMGMERGE_BUILD_DIR) + "/bin/imgmerge"; }

std::string CliResult::Describe() const {
    return (timedOut ? "killed for running too long, " : "") + std::string("exit status ") + std::to_string(status) +
           "\n--- stdout\n" + out + "\n--- stderr\n" + err;
}

// A test that returns early leaves no child behind: it is killed and reaped first, so that it
// cannot write into the folder while that is being removed.
CCliProcess::~CCliProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_outPipe >= 0) close(m_outPipe);
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool CCliProcess::WaitUntilStopped(int limitMs) const {
    const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
    const auto stateOf = [](const std::filesystem::path& stat) {
        std::ifstream in(stat);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in parentheses may itself hold a ')', so the last one is searched for. In "12
        // (imgmerge) T 1" the state letter T stands two characters after it.
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
    };
    const auto stopped = [&] {
        std::error_code ec;
        int threads = 0;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            if (stateOf(task.path() / "stat") != 'T') return false;
            ++threads;
        }
        return threads > 0;
    };
    // Each turn sleeps half a millisecond, hence twice limitMs turns: a limit of 100 gives up to
    // 200.
    for (int waited = 0; m_pid > 0 && waited < limitMs * 2 && !stopped(); ++waited) usleep(500);
    return m_pid > 0 && stopped();
}

// The strings and arrays are built before fork, so the child has only system calls to make. A
// program that cannot be executed still returns true here and shows up later as exit status 127.
bool CCliProcess::Start(const std::vector<std::string>& args, const CliEnv& env) {
    char pattern[] = "/tmp/imgmerge-cli-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    m_dir = pattern;
    m_trace = env.traceFile.empty() ? m_dir + "/trace.log" : env.traceFile;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // Settings from the tester's own shell must not change a run. The missing '=' after
        // IMGMERGE_FAULT also drops longer names that begin that way.
        if (v.rfind("IMGMERGE_PASSWORD=", 0) == 0 || v.rfind("IMGMERGE_LOG=", 0) == 0 ||
            v.rfind("IMGMERGE_FAULT", 0) == 0)
            continue;
        // A variable the test gives replaces the inherited one: the first of
        // two with one name is the one getenv finds.
        const std::string name = v.substr(0, v.find('='));
        if (std::any_of(env.vars.begin(), env.vars.end(), [&](const auto& given) { return given.first == name; }))
            continue;
        vars.push_back(v);
    }
    // Placed before the test's variables: getenv finds the first entry, so traceFile decides the
    // trace and an IMGMERGE_LOG in env.vars would not.
    vars.push_back("IMGMERGE_LOG=" + m_trace);
    for (const auto& [name, value] : env.vars) vars.push_back(name + "=" + value);
    // Both arrays point into the strings of vars, program and argsCopy, which must not change or
    // move until execve has run. execve needs a null pointer at the end of each.
    std::vector<char*> envp, argv;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = ImgMergeProgram();
    std::vector<std::string> argsCopy = args;
    argv.push_back(program.data());
    for (std::string& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = m_dir + "/out", err = m_dir + "/err";
    int pipeEnds[2] = {-1, -1};
    if (env.out != CliEnv::Out::File) {
        // With O_CLOEXEC the program does not inherit the two pipe descriptors themselves; the
        // copy that dup2 makes as descriptor 1 lacks the flag and survives execve.
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
        // Nobody reads a closed pipe: the child's writes meet EPIPE.
        if (env.out == CliEnv::Out::ClosedPipe) close(pipeEnds[0]);
        else m_outPipe = pipeEnds[0];
    }
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
        setsid();  // no controlling terminal: nothing to prompt on
        const int in = open("/dev/null", O_RDONLY);
        const int o = pipeEnds[1] >= 0 ? pipeEnds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, reading the pipe would never reach end of file.
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    if (m_outPipe >= 0) fcntl(m_outPipe, F_SETFL, O_NONBLOCK);
    return true;
}

// Adds what can be read now to m_piped and returns all output since Start, not just the new part.
// An empty pipe gives EAGAIN and a finished writer gives 0; both end the loop.
std::string CCliProcess::ReadOut() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = m_outPipe >= 0 ? read(m_outPipe, buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        m_piped.append(buffer, static_cast<size_t>(n));
    }
    return m_piped;
}

void CCliProcess::Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

// Looks once before checking the limit, so a limit of 0 still notices a process that has ended. A
// child can be reaped only once, so m_waitStatus keeps the status for Wait.
bool CCliProcess::EndsWithin(int limitMs) {
    for (int waited = 0; m_pid > 0 && !m_ended; waited += 10) {
        if (waitpid(m_pid, &m_waitStatus, WNOHANG) == m_pid) m_ended = true;
        else if (waited >= limitMs) break;
        else usleep(10000);
    }
    return m_ended;
}

CliResult CCliProcess::Wait() {
    if (m_ended) return Collect(true, m_waitStatus);
    int status = 0;
    const bool ended = m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid;
    return Collect(ended, status);
}

CliResult CCliProcess::Collect(bool ended, int status) {
    CliResult result;
    // An exit with 2 gives 2; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    if (ended) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The pid is free for reuse once reaped, so forgetting it keeps Signal and the destructor from
    // hitting another process.
    m_pid = -1;
    m_ended = false;
    if (m_outPipe >= 0) {
        // The writer has ended: what the pipe still holds is all there is.
        fcntl(m_outPipe, F_SETFL, 0);
        result.out = ReadOut();
    } else {
        result.out = ReadWholeFile(m_dir + "/out");
    }
    result.err = ReadWholeFile(m_dir + "/err");
    return result;
}

// The capture folder goes away with process, and the default trace file with it; a test that reads
// the trace must set env.traceFile. A failed start gives status -1.
CliResult RunImgMerge(const std::vector<std::string>& args, const CliEnv& env) {
    CCliProcess process;
    if (!process.Start(args, env)) return {};
    return process.Wait();
}

CliResult CCliProcess::Wait(int limitMs) {
    if (m_ended) return Collect(true, m_waitStatus);
    bool timedOut = false;
    for (int waited = 0; m_pid > 0; waited += 10) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) return Collect(true, status);
        if (done < 0) break;
        if (waited >= limitMs) {
            timedOut = true;
            kill(m_pid, SIGKILL);
            break;
        }
        usleep(10000);
    }
    CliResult result = Wait();
    result.timedOut = timedOut;
    return result;
}

CliResult RunImgMergeWithin(int limitMs, const std::vector<std::string>& args, const CliEnv& env) {
    CCliProcess process;
    if (!process.Start(args, env)) return {};
    return process.Wait(limitMs);
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            lines.push_back(nlohmann::json::parse(line));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a JSON line: " << line << " (" << e.what() << ")";
        }
    }
    return lines;
}

// Stays null without a result record; with several, the last one wins.
nlohmann::json ResultRecord(const std::string& out) {
    nlohmann::json found;
    for (const auto& line : JsonLines(out))
        if (line.value("type", "") == "result") found = line;
    return found;
}

CLoopDevice::CLoopDevice(const std::string& file) {
    if (geteuid() != 0) return;
    const std::string command = "losetup -f --show '" + file + "' 2>/dev/null";
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, p)) m_path = std::string(line, strcspn(line, "\n"));
        pclose(p);
    }
}

CLoopDevice::~CLoopDevice() {
    if (!m_path.empty()) std::system(("losetup -d " + m_path + " 2>/dev/null").c_str());
}

// The caller keeps offset + length within m_bytes. Kind 0 is random bytes, kind 1 is words, other
// kinds are 16-byte records; the last word or record is cut off at length.
void CTestVolume::FillPage(size_t offset, size_t length, int kind, std::mt19937_64& rnd) {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "block", "unit", "image", "zone", "sector"};
    uint8_t* p = m_bytes.data() + offset;
    for (size_t i = 0; i < length;) {
        if (kind == 0) {
            p[i++] = static_cast<uint8_t>(rnd());
        } else if (kind == 1) {
            const char* w = kWords[rnd() % 8];
            for (size_t k = 0; w[k] && i < length; ++k) p[i++] = static_cast<uint8_t>(w[k]);
            if (i < length) p[i++] = ' ';
        } else {
            // Records: a counter and a little noise.
            const uint32_t v = static_cast<uint32_t>(i / 16) ^ static_cast<uint32_t>(rnd() & 0xFF);
            // The first four bytes are v, lowest byte first, the others their own index. At i = 32
            // with noise 5, v is 2 ^ 5 = 7 and the record is 07 00 00 00 04 05 up to 0F.
            for (size_t k = 0; k < 16 && i < length; ++k) p[i++] = static_cast<uint8_t>(k < 4 ? v >> (8 * k) : k);
        }
    }
}

void CTestVolume::FillMixed(std::mt19937_64& rnd) {
    const size_t pages = m_bytes.size() / 4096;
    for (size_t page = 0; page < pages; ++page) {
        const unsigned pick = rnd() % 8;
        if (pick < 4) continue;  // about half the pages stay zero
        // Picks 4 to 7 give kinds 1, 2, 0 and 1, so text comes twice as often as the others.
        FillPage(page * 4096, 4096, static_cast<int>(pick % 3), rnd);
    }
    // A tail that is not a whole page.
    if (m_bytes.size() % 4096) FillPage(pages * 4096, m_bytes.size() % 4096, 1, rnd);
}

// Needs an image of more than six whole pages, or the remainders below would divide by zero or
// wrap around.
void CTestVolume::Change(std::mt19937_64& rnd) {
    const size_t size = m_bytes.size();
    for (int i = 0; i < 6; ++i) {  // edits in place
        const size_t length = 1 + rnd() % 2000;
        const size_t at = rnd() % (size - length);
        FillPage(at, length, static_cast<int>(rnd() % 3), rnd);
    }
    {  // a run cleared
        const size_t length = 4096 * (1 + rnd() % 4);
        const size_t at = (rnd() % (size / 4096 - 4)) * 4096;
        std::memset(m_bytes.data() + at, 0, length);
    }
    {  // new content
        const size_t length = 4096 * (1 + rnd() % 6);
        // With 256 KiB, or 64 pages, the first page is 0 to 57, so a run of six ends at page 62 at
        // the latest.
        const size_t at = (rnd() % (size / 4096 - 6)) * 4096;
        FillPage(at, length, static_cast<int>(rnd() % 3), rnd);
    }
}

bool CTestVolume::Save() const { return WriteWholeFile(m_path, std::string(m_bytes.begin(), m_bytes.end())); }

bool CTestVolume::SaveSparse() const {
    std::filesystem::remove(m_path);
    const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(m_bytes.size())) == 0;
    for (size_t at = 0, page = 0; ok && at < m_bytes.size(); at += 4096, ++page) {
        const size_t n = std::min<size_t>(4096, m_bytes.size() - at);
        const bool zero = std::all_of(m_bytes.begin() + at, m_bytes.begin() + at + n, [](uint8_t b) { return b == 0; });
        if (zero && page % 7 != 0) continue;
        ok = pwrite(fd, m_bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    // close comes first in the condition so that it runs even after a failed write.
    return close(fd) == 0 && ok;
}

uint64_t BlocksThatDiffer(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t blockSize) {
    uint64_t count = 0;
    for (size_t at = 0; at < a.size(); at += blockSize) {
        const size_t n = std::min(blockSize, a.size() - at);
        if (b.empty()) {
            bool nonZero = false;
            for (size_t i = 0; i < n && !nonZero; ++i) nonZero = a[at + i] != 0;
            count += nonZero;
        } else {
            count += std::memcmp(a.data() + at, b.data() + at, n) != 0;
        }
    }
    return count;
}

std::map<std::string, std::string> FolderFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        // Folders get a marker as their value, so a folder that appears or vanishes shows up in a
        // comparison even when empty.
        files[name] = entry.is_directory() ? "<folder>" : ReadWholeFile(entry.path().string());
    }
    return files;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    const std::string text = ReadWholeFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> NumberedRows(const std::string& text) {
    std::vector<std::string> rows;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') rows.push_back(line);
        start = end + 1;
    }
    return rows;
}

std::string FakeTimeLibrary() {
    static const char* const kLibraries[] = {
        "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/faketime/libfaketime.so.1",
    };
    for (const char* path : kLibraries)
        if (std::filesystem::exists(path)) return path;
    return {};
}

// env is a copy, so the caller's stays unpaused. A call of 3 gives IMGMERGE_FAULT=pause@3, and
// WaitUntilStopped can then wait for the stop.
CliEnv PausedAt(int call, CliEnv env) {
    env.vars.push_back({"IMGMERGE_FAULT", "pause@" + std::to_string(call)});
    return env;
}

CliEnv FakeClock(const std::string& zone, const std::string& when) {
    CliEnv env;
    // The leading @ makes libfaketime start its clock at that time and let it run on, where a bare
    // time would stand still.
    env.vars = {{"TZ", zone},
                {"LD_PRELOAD", FakeTimeLibrary()},
                {"FAKETIME", "@" + when},
                // The sanitizer runtime need not come first once faketime is preloaded.
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return env;
}

CliEnv FakeClockAt(const std::string& zone, int64_t instant) {
    CliEnv env = FakeClock(zone, std::to_string(instant));
    // With this format libfaketime reads FAKETIME as seconds since 1970, so zone changes only how
    // times are shown, not the instant the clock starts at.
    env.vars.emplace_back("FAKETIME_FMT", "%s");
    return env;
}

uint64_t TestSeed(uint64_t fallback) {
    // Base 0 accepts 0x1F as well as 31; text that is no number gives seed 0.
    if (const char* text = std::getenv("IMGMERGE_TEST_SEED")) return std::strtoull(text, nullptr, 0);
    return fallback;
}

}  // namespace imgmerge::test
