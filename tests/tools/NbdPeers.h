// Real NBD servers and qemu's image tools for the tests of backups that read
// NBD exports: qemu-nbd and nbdkit on Unix sockets in a test's folder, no
// root needed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace imgmerge::test {

// Whether a program is on PATH.
bool HaveProgram(const std::string& name);
// Runs a program to its end, its output to `log` (appended; /dev/null when
// empty); its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, const std::string& log = "");

// A server process on a Unix socket of its own.
class CNbdServer {
public:
    CNbdServer() = default;
    ~CNbdServer() { Stop(); }
    CNbdServer(const CNbdServer&) = delete;
    CNbdServer& operator=(const CNbdServer&) = delete;

    // Starts `args` (which name `socket`), its standard error into `errFile`,
    // and waits until the socket takes connections.
    bool Start(const std::vector<std::string>& args, const std::string& socket, const std::string& errFile);
    // qemu-nbd exporting the qcow2 `image` read-only on `socket` for up to
    // `clients` at once, with the dirty bitmap `bitmap` when not empty,
    // reading at most `bytesPerSecond` when not 0; what it sends is traced
    // into `errFile`.
    bool StartQemu(const std::string& image, const std::string& socket, const std::string& bitmap,
                   const std::string& errFile, uint32_t clients = 8, uint64_t bytesPerSecond = 0);
    // Ends the server and waits for it.
    void Stop(int sig = 15);
    // The URI a backup reads the export by.
    std::string Uri() const { return "nbd+unix:///?socket=" + m_socket; }

private:
    pid_t m_pid = -1;
    std::string m_socket;
};

// What qemu-nbd's trace (--trace nbd_co_send_structured_read*) says it sent:
// [offset, offset + length) of every read, data and holes.
struct ServedRead {
    uint64_t offset;
    uint64_t length;
};
std::vector<ServedRead> QemuServedReads(const std::string& errFile);
// The same of nbdkit's log filter (logfile=).
std::vector<ServedRead> NbdkitServedReads(const std::string& logFile);

}  // namespace imgmerge::test
