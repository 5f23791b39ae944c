/*
 * Launches child programs without a shell of its own, keeps at most one server process per
 * CNbdServer, and turns server logs into lists of byte ranges. Start and RunProgram both go
 * through Spawn; Start then polls with Connects until the socket answers, while RunProgram blocks
 * until the child ends. The log readers share ReadsIn and differ only in their pattern.
 */
#include "NbdPeers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

extern char** environ;

namespace imgmerge::test {

namespace {

pid_t Spawn(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // RunProgram passes one log for both streams, which opens it twice; O_APPEND keeps the two
    // from overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    // The argument array needs writable pointers, and they point into this copy, so it must
    // outlive the spawn call.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool Connects(const std::string& socketPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Group 1 of the pattern is the offset and group 2 the length. Base 0 lets stoull take both
// decimal and 0x digits, so 0x200 gives 512. A file that cannot be opened gives an empty list.
std::vector<ServedRead> ReadsIn(const std::string& file, const std::regex& line) {
    std::vector<ServedRead> reads;
    std::ifstream in(file);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_search(text, m, line))
            reads.push_back({std::stoull(m[1].str(), nullptr, 0), std::stoull(m[2].str(), nullptr, 0)});
    return reads;
}

}  // namespace

bool HaveProgram(const std::string& name) {
    return RunProgram({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

int RunProgram(const std::vector<std::string>& args, const std::string& log) {
    const pid_t pid = Spawn(args, log, log);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and gives -1, like one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CNbdServer::Start(const std::vector<std::string>& args, const std::string& socket, const std::string& errFile) {
    Stop();
    m_socket = socket;
    // A socket file left from an earlier run would make the server's bind fail.
    unlink(socket.c_str());
    m_pid = Spawn(args, "", errFile);
    if (m_pid < 0) return false;
    // A probe connection that the server takes and drops: qemu-nbd -t stays up.
    for (int i = 0; i < 500; ++i) {
        if (access(socket.c_str(), F_OK) == 0 && Connects(socket)) return true;
        // An early exit is reaped here, and m_pid is cleared so that Stop cannot signal a reused
        // process id. Otherwise the loop gives up after 500 waits of 10 ms, about 5 seconds.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
}

bool CNbdServer::StartQemu(const std::string& image, const std::string& socket, const std::string& bitmap,
                           const std::string& errFile, uint32_t clients, uint64_t bytesPerSecond) {
    std::vector<std::string> args = {"qemu-nbd",           "--read-only",
                                     "--persistent",       "--shared=" + std::to_string(clients),
                                     "--socket=" + socket, "--trace=nbd_co_send_structured_read*"};
    if (!bitmap.empty()) args.push_back("--bitmap=" + bitmap);
    // qemu-nbd does not take --format together with --image-opts, so the throttled form names
    // qcow2 inside the option string, beneath the throttle driver.
    if (bytesPerSecond == 0) {
        args.insert(args.end(), {"--format=qcow2", image});
    } else {
        args.insert(args.end(),
                    {"--object", "throttle-group,id=slow,x-bps-read=" + std::to_string(bytesPerSecond), "--image-opts",
                     "driver=throttle,throttle-group=slow,file.driver=qcow2,file.file.driver=file,"
                     "file.file.filename=" +
                         image});
    }
    return Start(args, socket, errFile);
}

void CNbdServer::Stop(int sig) {
    // kill with 0 or -1 would reach a whole group of processes, not one server.
    if (m_pid <= 0) return;
    kill(m_pid, sig);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::vector<ServedRead> QemuServedReads(const std::string& errFile) {
    // An offset = 4096 followed by len = 512 becomes {4096, 512}.
    static const std::regex line(R"(nbd_co_send_structured_read\S* .*offset = (\d+).*(?:len|size) = (\d+))");
    return ReadsIn(errFile, line);
}

std::vector<ServedRead> NbdkitServedReads(const std::string& logFile) {
    static const std::regex line(R"(Read id=\d+ offset=(0x[0-9a-fA-F]+|\d+) count=(0x[0-9a-fA-F]+|\d+))");
    return ReadsIn(logFile, line);
}

}  // namespace imgmerge::test
