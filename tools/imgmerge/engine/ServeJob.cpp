/*
 * Turns a serve request into an nbdkit command line, runs nbdkit as a child process and watches it
 * until it ends. Everything that can be refused cheaply, such as addresses, an existing socket, a
 * missing plugin or a wrong version, is checked before the password is asked for and the child is
 * started. The parent then hands the password over through a pipe and polls for three things: the
 * child's end, an interrupt, and the pid file that says nbdkit listens. The final exit status
 * depends on which of them came first.
 */
#include "tools/imgmerge/engine/ServeJob.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "frame/Trace.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/SiblingPreload.h"

#ifndef IMGMERGE_NBDKIT_PLUGINDIR
#define IMGMERGE_NBDKIT_PLUGINDIR ""
#endif

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPluginFile = "nbdkit-imgmerge-plugin.so";
// Also about the longest time an interrupt or the child's end goes unnoticed.
constexpr unsigned kPollMs = 20;

// A folder of the serve's own (mode 0700): the socket by default, and the
// pid file by which nbdkit says that it listens.  Removed with what is in it.
class CPrivateFolder {
public:
    ~CPrivateFolder() { Remove(); }

    bool Make() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        // The runtime folder is used only if the variable is set, not empty and names a folder;
        // otherwise /tmp serves.
        const std::string base = runtime && *runtime && fs::is_directory(runtime, ec) ? runtime : "/tmp";
        std::string pattern = base + "/imgmerge-serve.XXXXXX";
        // mkdtemp writes the chosen name over the X characters in place. m_path is set only after
        // success, so Remove has nothing to do after a failed Make.
        if (!mkdtemp(pattern.data())) return false;  // made with mode 0700
        m_path = pattern;
        return true;
    }
    const std::string& Path() const { return m_path; }

    // May be called twice: Run calls it explicitly and the destructor calls it again, when the
    // cleared path makes it a no-op.
    void Remove() {
        if (m_path.empty()) return;
        // Only the names the serve put there: nothing is followed.
        for (const char* name : {"nbd.sock", "nbdkit.pid"}) unlink((m_path + "/" + name).c_str());
        // Succeeds only on an empty folder, so a file of any other name keeps the folder in place.
        rmdir(m_path.c_str());
        m_path.clear();
    }

private:
    std::string m_path;
};

// Whether nbdkit has written its pid file: it does so once it listens.
bool Listening(const std::string& pidFile) {
    // A file that is missing or still empty fails the read and counts as not listening yet, so
    // polling may start before nbdkit has made it.
    std::ifstream in(pidFile);
    long pid = 0;
    return static_cast<bool>(in >> pid) && pid > 0;
}

}  // namespace

bool CServeJob::ParseTcp(const std::string& text, std::string* address, std::string* port) {
    std::string host = "127.0.0.1", digits = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        digits = text.substr(colon + 1);
        // For "::1:80" the last colon leaves the host ::1, where it is unclear which colon starts
        // the port.
        if (host.find(':') != std::string::npos) return false;  // an IPv6 address goes in brackets
    }
    // The limit of five digits also keeps std::stoul below from throwing on a number out of range.
    if (host.empty() || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The port is written back from the number, so leading zeros go: "00080" becomes "80".
    const unsigned long number = std::stoul(digits);
    if (number == 0 || number > 65535) return false;
    *address = host;
    *port = std::to_string(number);
    return true;
}

std::string CServeJob::UriOf(const ServeRequest& request, const std::string& socket) {
    const bool tls = request.tls == "on" || request.tls == "require";
    if (request.tcp.empty()) return std::string(tls ? "nbds+unix" : "nbd+unix") + ":///?socket=" + socket;
    std::string address, port;
    ParseTcp(request.tcp, &address, &port);
    // ParseTcp took the brackets off an IPv6 address; a URI needs them back to tell the address
    // from the port.
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return std::string(tls ? "nbds" : "nbd") + "://" + address + ":" + port + "/";
}

// Gives an empty string when the plugin is in neither place, which Run reports as a missing file.
std::string CServeJob::PluginPath() {
    std::error_code ec;
    const std::string folder = CSiblingPreload::LibraryFolder();
    if (!folder.empty() && fs::exists(folder + "/" + kPluginFile, ec)) return folder + "/" + kPluginFile;
    const std::string installed = std::string(IMGMERGE_NBDKIT_PLUGINDIR) + "/" + kPluginFile;
    if (*IMGMERGE_NBDKIT_PLUGINDIR && fs::exists(installed, ec)) return installed;
    return {};
}

int CServeJob::Run(const ServeRequest& request) {
    std::string address, port;
    if (!request.tcp.empty() && !ParseTcp(request.tcp, &address, &port))
        return m_report.Misuse("--tcp " + request.tcp + " is not PORT, ADDR:PORT or [ADDR]:PORT");
    std::error_code ec;
    // The link itself is looked at, so a dangling one is refused too. As nothing was at this path
    // before, the clean-up at the end may remove the socket found there.
    if (!request.socket.empty() && fs::symlink_status(request.socket, ec).type() != fs::file_type::not_found)
        return m_report.Misuse("--socket " + request.socket + " exists; remove it or name another path");
    const std::string plugin = PluginPath();
    if (plugin.empty())
        return m_report.Fail(VO_MAKE(RC_FILE_NOT_FOUND), std::string("the nbdkit plugin ") + kPluginFile +
                                                             " is not installed beside imgmerge nor in nbdkit's "
                                                             "plugin folder");

    CImageSetView view;
    Result nRet = view.Open(request.set);
    if (Failed(nRet))
        return m_report.Fail(nRet, ResultCode(nRet) == RC_FILE_NOT_FOUND ? "no image set " + request.set + " was found"
                                                                         : "cannot read the image set " + request.set);
    if (request.version >= view.Versions().size())
        return m_report.Misuse("the set has versions 0 to " + std::to_string(view.Versions().size() - 1) +
                               "; --version " + std::to_string(request.version) + " is not one of them");

    // The password reaches the plugin through a pipe it inherits (password=-FD).
    std::string password;
    // Declared after password, so it is destroyed first and wipes the text while the string still
    // exists, whichever return is taken.
    struct Wiper {
        std::string& text;
        ~Wiper() { CPasswordSource::Wipe(&text); }
    } wiper{password};
    // For a set without protection the password stays empty, and then neither the pipe nor the
    // password argument is made.
    if (view.IsProtected()) {
        std::u16string wide;
        nRet = m_passwords.Get("Password of the image set " + plat::Utf16ToUtf8(view.Scan().Name()), false, &wide);
        password = plat::Utf16ToUtf8(wide);
        // Wiped before the result is tested, so that the failure paths leave no wide copy either.
        CPasswordSource::Wipe(&wide);
        if (Failed(nRet)) {
            if (ResultCode(nRet) == RC_INVALID_ARG) return m_report.Misuse(m_passwords.Problem());
            return m_report.Fail(nRet, m_passwords.Problem());
        }
    }

    // Made even for TCP or a socket path of the user's own, because the pid file lives in it.
    CPrivateFolder folder;
    if (!folder.Make()) return m_report.Fail(VO_MAKE(RC_OPEN_FAILED), "cannot make a private folder for the socket");
    const std::string socket =
        request.tcp.empty()
            ? (request.socket.empty() ? folder.Path() + "/nbd.sock" : fs::absolute(request.socket, ec).string())
            : std::string();
    const std::string pidFile = folder.Path() + "/nbdkit.pid";
    const std::string uri = UriOf(request, socket);

    // Close-on-exec keeps the write end out of nbdkit: if it held that end itself, its reader
    // could never see the end of the pipe. The value -1 marks a pipe that was not made.
    int pipeFds[2] = {-1, -1};
    if (!password.empty() && pipe2(pipeFds, O_CLOEXEC) != 0)
        return m_report.Fail(VO_MAKE(RC_OPEN_FAILED), "cannot make a pipe for the password");
    // One thread per connection: nbdkit 1.32 aborts (an assertion in its
    // socket code) when a client goes away while several threads of its
    // connection still answer it.  Requests of different connections are
    // still served at once, and clients that can open several (multi-conn)
    // do.
    std::vector<std::string> args = {"nbdkit",       "--foreground", "--readonly",          "--exit-with-parent",
                                     "--log=stderr", "--threads=1",  "--pidfile=" + pidFile};
    if (request.tcp.empty()) {
        args.push_back("--unix=" + socket);
    } else {
        args.push_back("--ipaddr=" + address);
        args.push_back("--port=" + port);
    }
    if (!request.tls.empty()) args.push_back("--tls=" + request.tls);
    if (!request.tlsCertificates.empty()) args.push_back("--tls-certificates=" + request.tlsCertificates);
    if (!request.tlsPsk.empty()) args.push_back("--tls-psk=" + request.tlsPsk);
    // nbdkit's captive mode runs the command through the shell with $uri set;
    // a Unix socket's $uri is the one this serve reports.
    if (!request.run.empty()) args.push_back("--run=" + request.run);
    // The order matters to nbdkit: its own options come before the plugin, and the key=value words
    // after it are the plugin's parameters.
    args.push_back(plugin);
    args.push_back("set=" + fs::absolute(request.set, ec).string());
    args.push_back("version=" + std::to_string(request.version));
    args.push_back("volume=" + std::to_string(request.volume));
    if (request.cacheBytes) args.push_back("cache=" + std::to_string(request.cacheBytes));
    // A descriptor keeps its number across fork and exec, so read end 7 is passed as password=-7.
    if (pipeFds[0] >= 0) args.push_back("password=-" + std::to_string(pipeFds[0]));

    const pid_t child = fork();
    if (child == 0) {
        if (pipeFds[0] >= 0) fcntl(pipeFds[0], F_SETFD, 0);  // the one descriptor nbdkit inherits on purpose
        unsetenv(kPasswordVariable);                         // nor does the captive command see the password
        // execvp wants a null-terminated array of writable pointers; they point into args, which
        // must stay unchanged until the call.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "imgmerge serve: cannot run nbdkit: %s\n", std::strerror(errno));
        // Reached only when nbdkit could not be run. _exit skips destructors and exit handlers, so
        // the child does not remove the private folder that the parent still uses; 127 is the
        // shell's status for a command not found.
        _exit(127);
    }
    // Closed before the fork result is tested, so the path of a failed fork releases it as well.
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    if (child < 0) {
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        return m_report.Fail(VO_MAKE(RC_OPEN_FAILED), "cannot start nbdkit");
    }
    if (pipeFds[1] >= 0) {
        // Far less than a pipe holds: the write does not wait for the reader.
        const std::string line = password + "\n";
        const ssize_t n = write(pipeFds[1], line.data(), line.size());
        std::string wipe = line;
        CPasswordSource::Wipe(&wipe);
        close(pipeFds[1]);
        if (n != static_cast<ssize_t>(line.size())) {
            kill(child, SIGTERM);
            // Collects the ended child, so that it does not stay behind as a zombie.
            waitpid(child, nullptr, 0);
            return m_report.Fail(VO_MAKE(RC_WRITE_FAILED), "cannot hand the password to nbdkit");
        }
    }
    // Done now rather than at return, because the loop below may run for as long as the export is
    // served.
    CPasswordSource::Wipe(&password);

    bool told = false;
    int status = 0;
    bool stopped = false;
    for (;;) {
        // WNOHANG returns at once, which lets the same loop also watch for interrupts and the pid
        // file.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) break;
        // The signal is sent once; the loop then goes on until the child has ended and been
        // collected.
        if (CInterruptFlag::Requested() && !stopped) {
            kill(child, SIGTERM);  // nbdkit ends its connections and removes its socket
            stopped = true;
        }
        if (!told && Listening(pidFile)) {
            told = true;
            // nbdkit binds its socket under a umask of its own (022: nobody else
            // may connect to it either); it is made its owner's alone.
            if (!socket.empty()) chmod(socket.c_str(), 0600);
            m_report.Line("serving volume " + std::to_string(request.volume) + " of version " +
                          std::to_string(request.version) + " at " + uri +
                          (request.run.empty() ? " (Ctrl-C ends it)" : ""));
            m_report.Result({{"version", request.version},
                             {"volume", request.volume},
                             {"uri", uri},
                             {"socket", socket},
                             {"pid", static_cast<int>(child)}});
            // Output to a pipe or file is buffered, so without this a script waiting for the URI
            // would not see it while the export runs.
            std::fflush(stdout);
        }
        usleep(kPollMs * 1000);
    }
    // Covers a socket that nbdkit left at the user's path. The type check spares anything else
    // found there; the default socket goes with the private folder.
    if (!request.socket.empty()) {
        struct stat st {};
        if (lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socket.c_str());
    }
    folder.Remove();
    // A terminal's Ctrl-C reaches nbdkit as well, so the child may end before the loop has set
    // stopped; the flag is therefore asked again.
    if (stopped || CInterruptFlag::Requested()) {
        m_report.Note("imgmerge serve: stopped; the export is gone");
        return kExitInterrupted;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kExitSuccess;
    // A death by signal is told the shell's way: SIGTERM, signal 15, gives 143.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once nbdkit has listened, a failing status is put down to the captive command; before that,
    // to nbdkit itself.
    if (!request.run.empty() && told)
        return m_report.Refuse("run", kExitFailure,
                               "the command given to --run ended with status " + std::to_string(code));
    return m_report.Refuse("nbdkit", kExitFailure,
                           "nbdkit ended with status " + std::to_string(code) + " (its messages are above)");
}

}  // namespace imgmerge::host
