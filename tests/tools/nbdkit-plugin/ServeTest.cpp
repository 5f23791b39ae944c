// `imgmerge serve` with real NBD clients over Unix sockets (nbdcopy, nbdinfo,
// qemu-img, qemu-io): every version of chains made with `imgmerge backup`
// reads as `imgmerge restore` writes it, with holes where it stores nothing;
// many clients at once, an overlay that takes writes, a merge during a
// serve, a damaged block and a client that goes away mid-read.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MergeChain.h"
#include "support/TempFolder.h"

#ifndef IMGMERGE_SANITIZER_RUNTIME
#define IMGMERGE_SANITIZER_RUNTIME ""
#endif
// A folder whose nbdkit preloads the runtime itself (ThreadSanitizer's kills
// the captive shell when it is in LD_PRELOAD); empty: LD_PRELOAD carries it.
#ifndef IMGMERGE_SANITIZER_PATH
#define IMGMERGE_SANITIZER_PATH ""
#endif

namespace imgmerge::test {
namespace {

namespace fs = std::filesystem;

// nbdkit is not built with the sanitizers the plugin of a test build is: the
// runtime is loaded first.  The captive commands drop it again.
CliEnv ServeEnv(const CMergeChain& chain) {
    CliEnv env = chain.Env();
    if (*IMGMERGE_SANITIZER_PATH) {
        const char* path = std::getenv("PATH");
        env.vars.push_back({"PATH", std::string(IMGMERGE_SANITIZER_PATH) + ":" + (path ? path : "/usr/bin:/bin")});
    } else if (*IMGMERGE_SANITIZER_RUNTIME) {
        env.vars.push_back({"LD_PRELOAD", IMGMERGE_SANITIZER_RUNTIME});
        env.vars.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    }
    return env;
}

// A shell command's status and output (both streams).
struct Shell {
    int status = -1;
    std::string out;
};
Shell RunShell(const std::string& command) {
    Shell result;
    FILE* pipe = popen(("{ " + command + " ; } 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return result;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Pages (4 KiB) of a file that SEEK_HOLE reports as holes.
std::vector<bool> FileHoles(const std::string& path) {
    std::vector<bool> holes;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return holes;
    struct stat st {};
    fstat(fd, &st);
    holes.assign((static_cast<uint64_t>(st.st_size) + 4095) / 4096, true);
    off_t at = 0;
    while (at < st.st_size) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        for (off_t p = data / 4096; p < (hole + 4095) / 4096; ++p) holes[static_cast<size_t>(p)] = false;
        at = hole;
    }
    close(fd);
    return holes;
}

// Pages that `nbdinfo --map` reports as holes ("offset length type description").
std::vector<bool> MapHoles(const std::string& map, uint64_t size) {
    std::vector<bool> holes((size + 4095) / 4096, false);
    std::istringstream lines(map);
    uint64_t offset = 0, length = 0;
    unsigned type = 0;
    std::string rest;
    while (lines >> offset >> length >> type && std::getline(lines, rest))
        if (type & 1)
            for (uint64_t p = offset / 4096; p < (offset + length + 4095) / 4096 && p < holes.size(); ++p)
                holes[p] = true;
    return holes;
}

struct ServeCase {
    const char* name;
    const char* compress;
    const char* password;
    uint32_t volumes;
    std::vector<std::string> kinds;
    uint32_t mergeBegin = 0, mergeEnd = 0;  // a merge (and rebase) before the serves, when end > 0
};

class ServeTest : public ::testing::Test {
protected:
    bool MakeChain(const ServeCase& c) {
        ChainOptions options;
        options.kinds = c.kinds;
        options.compress = c.compress;
        options.password = c.password;
        options.volumes = c.volumes;
        options.maxFileSize = "96K";  // versions span several files
        std::string failure;
        if (!chain.Make(dir.Path(), options, &failure)) {
            ADD_FAILURE() << failure;
            return false;
        }
        if (c.mergeEnd > 0) {
            const CliResult run = chain.Run(
                {"merge", chain.Set(), "--begin", std::to_string(c.mergeBegin), "--end", std::to_string(c.mergeEnd)});
            if (run.status != 0) {
                ADD_FAILURE() << run.Describe();
                return false;
            }
            chain.ApplyMerge(c.mergeBegin, c.mergeEnd);
        }
        return true;
    }
    std::string Restore(uint32_t version, uint32_t volume) {
        const std::string out = dir / ("restored-" + std::to_string(version) + "-" + std::to_string(volume) + ".img");
        const CliResult run = chain.Run({"restore", chain.Set(), "--version", std::to_string(version), "--volume",
                                         std::to_string(volume), "--force", "--output", out});
        EXPECT_EQ(run.status, 0) << run.Describe();
        return out;
    }
    // Serves a version while `script` runs (with $uri; without the sanitizer runtime).
    CliResult ServeWhile(uint32_t version, uint32_t volume, const std::string& script,
                         std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"serve",     chain.Set(),
                                         "--version", std::to_string(version),
                                         "--volume",  std::to_string(volume),
                                         "--run",     "unset LD_PRELOAD ASAN_OPTIONS; " + script};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunImgMergeWithin(60000, args, ServeEnv(chain));
    }

    // Serves a version on `socket` in the background; its URI once a client
    // can connect, "" when none could within 10 s.
    std::string StartServe(CCliProcess& serve, uint32_t version, const std::string& socket) {
        if (!serve.Start({"serve", chain.Set(), "--version", std::to_string(version), "--socket", socket},
                         ServeEnv(chain)))
            return {};
        const std::string uri = "nbd+unix:///?socket=" + socket;
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (RunShell("nbdinfo --size " + Quote(uri)).status == 0) return uri;
        }
        return {};
    }

    TempFolder dir;
    CMergeChain chain;
};

const ServeCase kServeCases[] = {
    {"zlib_two_volumes", "zlib", "", 2, {"full", "incremental", "differential"}},
    {"lz4_password",
     "lz4",
     "S\xC3\xA9"
     "cret-42",
     1,
     {"full", "incremental"}},
    {"fastlz", "fastlz", "", 1, {"full", "differential"}},
    {"none", "none", "", 1, {"full", "incremental"}},
    {"merged_and_rebased", "zlib", "", 1, {"full", "incremental", "incremental", "differential", "incremental"}, 1, 2},
};

TEST_F(ServeTest, EveryVersionReadsAsRestoreWritesIt) {
    for (const ServeCase& c : kServeCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(MakeChain(c));
        for (uint32_t v = 0; v < chain.States().size(); ++v) {
            for (uint32_t i = 0; i < c.volumes; ++i) {
                SCOPED_TRACE("version " + std::to_string(v) + " volume " + std::to_string(i));
                const std::string restored = Restore(v, i);
                const std::string copy = dir / "copy.img", map = dir / "map.txt", peer = dir / "peer.txt";
                fs::remove(copy);
                // nbdkit is the parent of the captive shell: its command line and
                // environment are looked at for the password.
                const CliResult run =
                    ServeWhile(v, i,
                               "nbdcopy \"$uri\" " + Quote(copy) + " && nbdinfo --map \"$uri\" > " + Quote(map) +
                                   " && qemu-img compare -f raw -F raw " + Quote(restored) +
                                   " \"$uri\" && { tr '\\0' ' ' < "
                                   "/proc/$PPID/cmdline; tr '\\0' '\\n' < /proc/$PPID/environ; env; } > " +
                                   Quote(peer));
                ASSERT_EQ(run.status, 0) << run.Describe();
                EXPECT_TRUE(ReadFileBytes(copy) == ReadFileBytes(restored)) << "nbdcopy of the export";
                EXPECT_TRUE(ReadFileBytes(copy) == chain.States()[v][i]);
                EXPECT_EQ(MapHoles(ReadWholeFile(map), chain.States()[v][i].size()), FileHoles(restored))
                    << "the holes are where the version stores nothing, as restore leaves them\n"
                    << ReadWholeFile(map);
                if (*c.password) {
                    const std::string seen = ReadWholeFile(peer);
                    EXPECT_NE(seen.find("password=-"), std::string::npos) << seen;
                    EXPECT_EQ(seen.find(c.password), std::string::npos) << "the password reached nbdkit's " << seen;
                }
            }
        }
        chain = CMergeChain();
        fs::remove_all(dir / "sets");
    }
}

TEST_F(ServeTest, ManyClientsAtOnceAndOneThatLeavesMidRead) {
    ASSERT_TRUE(MakeChain({"zlib", "zlib", "", 1, {"full", "incremental"}}));
    const std::string restored = Restore(1, 0);
    // A cache of two blocks: the clients' requests decode side by side and evict each other's blocks.
    std::string script = "head -c 0 /dev/null";
    for (int i = 1; i <= 4; ++i) script += " & nbdcopy \"$uri\" " + Quote(dir / ("c" + std::to_string(i) + ".img"));
    script += " & wait; nbdcopy --connections 4 \"$uri\" " + Quote(dir / "c5.img") +
              " && { nbdcopy \"$uri\" - | head -c 1000 > /dev/null; true; }" + " && nbdcopy \"$uri\" " +
              Quote(dir / "c6.img");
    const CliResult run = ServeWhile(1, 0, script, {"--cache", "128K"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(ReadFileBytes(dir / ("c" + std::to_string(i) + ".img")) == ReadFileBytes(restored));
    }
}

TEST_F(ServeTest, AnOverlayTakesWritesAndTheSetStaysAsItWas) {
    ASSERT_TRUE(MakeChain({"zlib", "lz4", "", 1, {"full", "incremental"}}));
    const std::string restored = Restore(1, 0);
    const auto before = chain.Snapshot();
    const std::string overlay = dir / "overlay.qcow2", flat = dir / "flat.img";
    const CliResult run =
        ServeWhile(1, 0,
                   "qemu-img create -q -f qcow2 -b \"$uri\" -F raw " + Quote(overlay) +
                       " && qemu-io -f qcow2 -c "
                       "'write -P 0xab 4096 65536' " +
                       Quote(overlay) + " && qemu-img convert -O raw " + Quote(overlay) + " " + Quote(flat));
    ASSERT_EQ(run.status, 0) << run.Describe();
    std::vector<uint8_t> want = ReadFileBytes(restored);
    std::fill(want.begin() + 4096, want.begin() + 4096 + 65536, 0xab);
    EXPECT_TRUE(ReadFileBytes(flat) == want) << "the overlay holds its writes over the version's bytes";
    EXPECT_TRUE(chain.Snapshot() == before) << "the set changed";
    EXPECT_EQ(chain.CheckRestores(), "");
}

TEST_F(ServeTest, AMergeDuringAServeWaitsAndTheServedBytesStay) {
    ASSERT_TRUE(MakeChain({"zlib", "zlib", "", 1, {"full", "incremental", "incremental"}}));
    const std::string restored = Restore(1, 0);
    const auto before = chain.Snapshot();
    const std::string socket = dir / "serve.sock";
    CCliProcess serve;
    const std::string uri = StartServe(serve, 1, socket);
    ASSERT_FALSE(uri.empty()) << serve.Wait(1000).Describe();
    // nbdkit binds it as its own umask (022) lets it, which lets nobody else
    // connect either; serve then makes it 0600 as soon as nbdkit listens.
    struct stat st {};
    for (int i = 0; i < 100 && (lstat(socket.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is its owner's alone";

    const std::vector<std::string> merge = {"merge", chain.Set(), "--begin", "0", "--end", "1"};
    const CliResult refused = chain.Run(merge);
    EXPECT_EQ(refused.status, 1) << refused.Describe();
    EXPECT_NE(refused.err.find("in use by another imgmerge command"), std::string::npos) << refused.err;
    CCliProcess waiting;
    std::vector<std::string> waitMerge = merge;
    waitMerge.push_back("--wait");
    ASSERT_TRUE(waiting.Start(waitMerge, chain.Env()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Shell copy = RunShell("nbdcopy " + Quote(uri) + " " + Quote(dir / "served.img"));
    EXPECT_EQ(copy.status, 0) << copy.out;
    EXPECT_TRUE(ReadFileBytes(dir / "served.img") == ReadFileBytes(restored)) << "the served bytes changed";
    EXPECT_TRUE(chain.Snapshot() == before) << "the merge did not wait for the serve";

    serve.Signal(SIGTERM);
    const CliResult ended = serve.Wait(20000);
    EXPECT_EQ(ended.status, 130) << ended.Describe();
    EXPECT_FALSE(fs::exists(socket)) << "the socket is removed";
    const CliResult merged = waiting.Wait(60000);
    EXPECT_EQ(merged.status, 0) << merged.Describe();
    chain.ApplyMerge(0, 1);
    EXPECT_EQ(chain.CheckRestores(), "");
}

TEST_F(ServeTest, ADamagedBlockFailsItsReadsAndNoOthers) {
    ASSERT_TRUE(MakeChain({"none", "none", "", 1, {"full"}}));
    const std::vector<uint8_t>& bytes = chain.States()[0][0];
    // A page of the volume that is not zeros, found in the stored (unconverted) data of an image file.
    uint64_t page = 0;
    while ((page + 1) * 4096 <= bytes.size() &&
           std::all_of(bytes.begin() + static_cast<long>(page * 4096),
                       bytes.begin() + static_cast<long>(page * 4096 + 64), [](uint8_t b) { return b == 0; }))
        ++page;
    const std::string needle(bytes.begin() + static_cast<long>(page * 4096),
                             bytes.begin() + static_cast<long>(page * 4096 + 64));
    std::string damaged;
    for (const auto& entry : fs::directory_iterator(chain.Folder())) {
        std::string content = ReadWholeFile(entry.path().string());
        const size_t at = content.find(needle);
        if (at == std::string::npos) continue;
        content[at + 10] = static_cast<char>(content[at + 10] ^ 0x5a);
        std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << content;
        damaged = entry.path().filename().string();
        break;
    }
    ASSERT_FALSE(damaged.empty()) << "no image file holds the page's bytes";
    const uint64_t block = page * 4096 / 65536;
    const uint64_t elsewhere = (block + 1) * 65536 < bytes.size() ? (block + 1) * 65536 : 0;

    const std::string socket = dir / "damaged.sock";
    CCliProcess serve;
    const std::string uri = StartServe(serve, 0, socket);
    ASSERT_FALSE(uri.empty()) << serve.Wait(1000).Describe();
    const Shell bad = RunShell("qemu-io -r -f raw -c 'read " + std::to_string(page * 4096) + " 4096' " + Quote(uri));
    EXPECT_NE(bad.out.find("Input/output error"), std::string::npos) << bad.out;
    // One request at a time: a sanitizer runtime preloaded into nbdkit can hang
    // its exit after a client left with requests in flight (a release build
    // does not).
    const Shell copy = RunShell("nbdcopy --connections 1 --requests 1 " + Quote(uri) + " " + Quote(dir / "copy.img"));
    EXPECT_NE(copy.status, 0) << "a copy through a damaged block does not pass: " << copy.out;
    const Shell good = RunShell("qemu-io -r -f raw -c 'read -P " + std::to_string(bytes[elsewhere]) + " " +
                                std::to_string(elsewhere) + " 1' " + Quote(uri));
    EXPECT_EQ(good.out.find("error"), std::string::npos) << "the other blocks still read: " << good.out;
    EXPECT_NE(good.out.find("read 1/1 bytes"), std::string::npos) << good.out;

    serve.Signal(SIGTERM);
    const CliResult ended = serve.Wait(20000);
    EXPECT_EQ(ended.status, 130) << ended.Describe();
    EXPECT_NE(ended.err.find(damaged), std::string::npos) << "the trace names the file\n" << ended.err;
    EXPECT_NE(ended.err.find("block " + std::to_string(block) + " "), std::string::npos) << "and the block\n"
                                                                                         << ended.err;
}

TEST_F(ServeTest, TcpOnLoopbackAndRefusals) {
    ASSERT_TRUE(MakeChain({"lz4", "lz4", "", 1, {"full"}}));
    const std::string restored = Restore(0, 0);
    // A free port: bound by the system, then given back.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    close(probe);
    // The listening sockets while it serves: /proc/net/tcp's lines of state 0A on the port.
    const CliResult run = ServeWhile(0, 0,
                                     "cat /proc/net/tcp /proc/net/tcp6 > " + Quote(dir / "tcp.txt") +
                                         " && nbdcopy \"$uri\" " + Quote(dir / "tcp.img"),
                                     {"--tcp", port});
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.out.find("at nbd://127.0.0.1:" + port + "/"), std::string::npos) << run.out;
    EXPECT_TRUE(ReadFileBytes(dir / "tcp.img") == ReadFileBytes(restored));
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", static_cast<unsigned>(std::stoul(port)));
    std::istringstream table(ReadWholeFile(dir / "tcp.txt"));
    std::string line;
    int listening = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
        if (local.size() < 5 || local.substr(local.size() - 5) != hexPort) continue;
        ++listening;
        EXPECT_EQ(local, std::string("0100007F") + hexPort) << "listens beyond the loopback address";
    }
    EXPECT_GE(listening, 1);

    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* says;
    } refusals[] = {
        {{"--version", "1"}, 2, "versions 0 to 0"},
        {{"--version", "0", "--tcp", "localhost:99999"}, 2, "is not PORT"},
        {{"--version", "0", "--socket", restored}, 2, "exists"},
        {{"--version", "0", "--volume", "3", "--run", "true"}, 1, "is not one of them"},
        {{"--version", "0", "--run", "exit 7"}, 1, "ended with status 7"},
    };
    // The plugin run by hand takes no password written out on its command line.
    const std::string preload =
        *IMGMERGE_SANITIZER_PATH ? std::string("PATH=") + IMGMERGE_SANITIZER_PATH + ":$PATH "
        : *IMGMERGE_SANITIZER_RUNTIME
            ? std::string("LD_PRELOAD=") + IMGMERGE_SANITIZER_RUNTIME + " ASAN_OPTIONS=detect_leaks=0 "
            : std::string();
    const Shell literal =
        RunShell(preload + "nbdkit -U - " + IMGMERGE_BUILD_DIR +
                 "/lib/nbdkit-imgmerge-plugin.so set=" + Quote(chain.Set()) + " version=0 password=secret --run true");
    EXPECT_NE(literal.status, 0) << literal.out;
    EXPECT_NE(literal.out.find("never given on a command line"), std::string::npos) << literal.out;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.says);
        std::vector<std::string> args = {"serve", chain.Set()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const CliResult refused = RunImgMergeWithin(30000, args, ServeEnv(chain));
        EXPECT_EQ(refused.status, r.status) << refused.Describe();
        EXPECT_NE(refused.err.find(r.says), std::string::npos) << refused.err;
    }
}

}  // namespace
}  // namespace imgmerge::test
