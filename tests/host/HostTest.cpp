// What a host of libImgMerge.so sees: the library is opened with dlopen and
// used through the public headers only, as the backup product would.
//
// Run with "--host-script" the program runs every operation once and prints
// each result instead; the tests use that to compare a run with the logging
// component beside the library against a run without it.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "imgmerge/ImgMerge.h"

// Drives the library through its exports and interfaces in one of two modes chosen by main.
// Normally GoogleTest runs the fixtures: HostTest requires that no reference is outstanding before
// and after each test on the shared Library, and HostMergerTest adds a merger to that. With the
// script flag, RunHostScript performs a fixed sequence and prints the results.
// HostWithoutScribeTest ties the modes together by spawning this same program in script mode, once
// on the built library and once on a copy standing alone, and examining the printed lines and the
// logs.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using imgmerge::IVOCommon;
using imgmerge::IVoCreator;
using imgmerge::IVoImgMerger;
using imgmerge::Result;
using imgmerge::ResultCode;
using imgmerge::ResultModule;

constexpr uint32_t kTypeIdMerger = 0xF3000;
// A type the library refuses with RC_UNSUPPORTED, used for the wrong-type cases.
constexpr uint32_t kTypeIdLog = 0x6000;

// Gives an empty path when the link cannot be read; LibraryPath tests for that before it uses
// either candidate.
fs::path OwnFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// The library under test: IMGMERGE_HOST_LIBRARY when set (the script runs
// of the tests set it), else the build's lib/ folder next to our bin/, else
// beside this program, else the build folder this program was made in.
fs::path LibraryPath() {
    if (const char* path = std::getenv("IMGMERGE_HOST_LIBRARY")) return path;
    const fs::path own = OwnFolder();
    // A program in /b/bin tries /b/bin/../lib/libImgMerge.so first, and a hit is returned as
    // /b/lib/libImgMerge.so. Resolving symbolic links as well makes the parent folder the one that
    // really holds the library, which is where the fixture looks for libScribe.so.
    for (const fs::path& candidate : {own / ".." / "lib" / "libImgMerge.so", own / "libImgMerge.so"})
        if (!own.empty() && fs::exists(candidate)) return fs::weakly_canonical(candidate);
    // Returned without an existence check; if nothing is there, dlopen fails and its message ends
    // up in Library::error.
    return fs::path(IMGMERGE_BUILD_DIR) / "lib" / "libImgMerge.so";
}

// libImgMerge.so, opened once for the process and kept open as a host does.
struct Library {
    void* handle = nullptr;
    VOCreateObjectFn create = nullptr;
    VOCanUnloadNowFn canUnloadNow = nullptr;
    std::string error;

    // The function-local static opens the library on the first call and keeps the outcome, a
    // failure included, so later calls do not try again.
    static Library& Get() {
        static Library library = Open(LibraryPath());
        return library;
    }
    static Library Open(const fs::path& path) {
        Library l;
        // RTLD_NOW makes an unresolved function fail here rather than at its first call, and
        // RTLD_LOCAL keeps the library's symbols from serving other loaded objects.
        l.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            // Read at once, because a later dl call may replace or clear the message.
            l.error = dlerror();
            return l;
        }
        l.create = reinterpret_cast<VOCreateObjectFn>(dlsym(l.handle, "VOCreateObject"));
        l.canUnloadNow = reinterpret_cast<VOCanUnloadNowFn>(dlsym(l.handle, "VOCanUnloadNow"));
        // Callers test just `error`, so a missing export has to set it too; otherwise a null
        // function pointer would be called.
        if (!l.create || !l.canUnloadNow) l.error = "exports missing in " + path.string();
        return l;
    }
};

// A merger as a host obtains it: factory, instance, factory released.
IVoImgMerger* NewMerger() {
    Library& lib = Library::Get();
    IVoCreator* factory = nullptr;
    if (lib.create(imgmerge::kInterfaceVersion, kTypeIdMerger, &factory) != 0 || !factory) return nullptr;
    auto* merger = static_cast<IVoImgMerger*>(factory->CreateInstance());
    // The factory reference is dropped even when no instance was made. A merger holds its own
    // reference on the library, so the caller has a single object to release.
    factory->Release();
    return merger;
}

uint32_t Word(const std::array<uint8_t, 600>& record, size_t offset) {
    uint32_t v = 0;
    // The copy avoids reading a uint32_t through a byte pointer of unknown alignment. The offset
    // must be at most 596 to stay inside the record.
    std::memcpy(&v, record.data() + offset, sizeof v);  // little-endian, as the host reads it
    return v;
}

// Searches the process's own memory map, so the logger is found however it was loaded. The leading
// slash ties the match to the start of a file name, while a version suffix after .so still
// matches.
bool ScribeIsLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libScribe.so") != std::string::npos) return true;
    return false;
}

// A do-nothing callback: SetCallback refuses a null function, so the accepted cases need a real
// one.
uint32_t HostMessage(const void*, uint32_t, void*, uint32_t, uintptr_t) { return 0; }

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Every operation a host can run without an image set, in a fixed order,
// one "name=value" line each.  The values are full result codes, line and
// module included.
int RunHostScript() {
    // The exit status tells where a run stopped: 2 for the library, 3 for the factory, 4 for the
    // merger, 0 for a full run. Lines are gathered and printed at the end, so a run that stops
    // early prints no results.
    Library& lib = Library::Get();
    if (!lib.error.empty()) {
        std::fprintf(stderr, "%s\n", lib.error.c_str());
        return 2;
    }
    std::vector<std::string> out;
    const auto put = [&out](const std::string& name, uint32_t value) { out.push_back(name + "=" + Hex(value)); };
    auto* const sentinel = reinterpret_cast<IVoCreator*>(0x5A5A);

    IVoCreator* factory = sentinel;
    put("create.version-0x10001", lib.create(0x10001, kTypeIdMerger, &factory));
    put("create.type-0x6000", lib.create(0x10000, kTypeIdLog, &factory));
    // The two refusals before this must have left the pointer alone; the comparison is recorded as
    // 0x00000001 when it holds.
    put("create.type-0x6000.untouched", factory == sentinel);
    put("create.null-out", lib.create(0x10000, kTypeIdLog, nullptr));
    put("create.ok", lib.create(0x10000, kTypeIdMerger, &factory));
    // Catches a create call that never wrote the pointer as well as one that wrote null, before
    // the factory is used.
    if (factory == sentinel || !factory) return 3;
    put("factory.type-id", factory->GetTypeId());
    put("can-unload.factory-held", lib.canUnloadNow());
    auto* merger = static_cast<IVoImgMerger*>(factory->CreateInstance());
    // Released before the next unload check, so that check sees the merger's reference alone.
    factory->Release();
    if (!merger) return 4;
    put("can-unload.merger-held", lib.canUnloadNow());

    void* target = sentinel;
    put("merger.query", merger->QueryInterface(1, &target));
    put("merger.query.untouched", target == sentinel);
    put("merger.query.null-out", merger->QueryInterface(1, nullptr));

    std::array<uint8_t, 600> record{};
    put("progress", merger->GetProgressInfo(record.data()));
    put("progress.magic", Word(record, 0));
    put("progress.state", Word(record, 52));
    put("progress.percent", Word(record, 20));
    // The exact time could differ between two runs, so just the comparison is recorded and the
    // line stays equal in both outputs.
    put("progress.elapsed-at-least-1000", Word(record, 16) >= 1000);
    put("progress.null", merger->GetProgressInfo(nullptr));
    put("stop.before-init", merger->Stop(0));

    const std::u16string path272(272, u'p'), password64(64, u'w');
    put("init.null-path", merger->Init(nullptr, nullptr, 0, 0, 0));
    put("init.begin-above-end", merger->Init(u"/nonexistent/set/img.kzi", nullptr, 0, 5, 4));
    put("init.path-272", merger->Init(path272.c_str(), nullptr, 0, 0, 0));
    put("init.password-64", merger->Init(u"/nonexistent/set/img.kzi", password64.c_str(), 0, 0, 0));
    put("callback.null", merger->SetCallback(nullptr, 0, 1, nullptr));
    const uint32_t hostBlock[imgmerge::kHostBlockWords] = {};
    put("callback.ok", merger->SetCallback(&HostMessage, 0, 1, hostBlock));
    put("merge.before-init", merger->Merge());
    put("progress.after-merge", merger->GetProgressInfo(record.data()));
    put("progress.after-merge.state", Word(record, 52));
    put("progress.after-merge.result", Word(record, 48));
    put("recovery.null", merger->Recovery(nullptr));
    // The generated folder name is never printed, since it would differ between the runs being
    // compared.
    char folder[] = "/tmp/imgmerge-host-set-XXXXXX";
    if (mkdtemp(folder)) {
        const std::string utf8 = folder;  // ASCII
        const std::u16string wide(utf8.begin(), utf8.end());
        put("recovery.empty-folder", merger->Recovery(wide.c_str()));
        put("recovery.empty-folder.untouched", fs::is_empty(folder));
        fs::remove_all(folder);
    }
    put("uninit", merger->Uninit());
    merger->Release();
    put("can-unload.all-released", lib.canUnloadNow());
    // Has to stay the last entry: the tests read it with lines.back().
    put("scribe-loaded", ScribeIsLoaded());

    for (const std::string& line : out) std::printf("%s\n", line.c_str());
    return 0;
}

// ---- the process's own log -------------------------------------------------

// Every test process traces into a log of its own, made before the first
// trace loads the logger.
class OwnLog : public testing::Environment {
public:
    // Shared by SetUp, which fills it in, and by the log helpers, which have no access to the
    // environment object.
    static fs::path& Path() {
        static fs::path path;
        return path;
    }
    void SetUp() override {
        char pattern[] = "/tmp/imgmerge-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        Path() = m_dir / "trace.log";
        // Set before any test runs, and so before HostTest first opens the library. The third
        // argument replaces a value inherited from the caller.
        setenv("IMGMERGE_LOG", Path().c_str(), 1);
    }
    void TearDown() override {
        // With an error code the removal reports failure without throwing, so a leftover folder
        // does not fail the run.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

private:
    fs::path m_dir;
};

// Returns the bytes from `offset` to the end, or an empty string when the file cannot be opened.
std::string ReadFrom(const fs::path& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uintmax_t LogSize() {
    std::error_code ec;
    const auto size = fs::file_size(OwnLog::Path(), ec);
    // A log that does not exist yet counts as empty, so reading from 0 later picks up everything
    // written after this point.
    return ec ? 0 : size;
}

class HostTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Library::Get().error.empty()) << Library::Get().error;
        // 1 means that nothing is held. Checking before the test as well as after keeps one test's
        // leak from being blamed on the next.
        ASSERT_EQ(Library::Get().canUnloadNow(), 1u) << "references left by an earlier test";
    }
    void TearDown() override {
        // Every test gives back everything it took.
        EXPECT_EQ(Library::Get().canUnloadNow(), 1u);
    }
    Library& lib() { return Library::Get(); }
};

// ---- factory and module counter ----------------------------------------------

TEST_F(HostTest, TheFactoryMakesMergersAndIsCountedPerReference) {
    IVoCreator* first = nullptr;
    IVoCreator* second = nullptr;
    ASSERT_EQ(lib().create(0x10000, kTypeIdMerger, &first), 0u);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetTypeId(), kTypeIdMerger);
    EXPECT_EQ(lib().canUnloadNow(), 0u);
    ASSERT_EQ(lib().create(0x10000, kTypeIdMerger, &second), 0u);
    EXPECT_EQ(second, first) << "one static factory";

    first->Release();
    EXPECT_EQ(lib().canUnloadNow(), 0u) << "the second reference is still held";
    // The factory's own counting operations answer 0 and move the counter.
    EXPECT_EQ(second->AddRef(), 0u);
    // Undoes the AddRef before it, so the reference from the second create call is still held for
    // the final Release.
    EXPECT_EQ(second->Release(), 0u);
    void* target = &target;
    EXPECT_EQ(ResultCode(second->QueryInterface(7, &target)), imgmerge::RC_UNSUPPORTED);
    EXPECT_EQ(target, &target);
    EXPECT_EQ(ResultCode(second->QueryInterface(7, nullptr)), imgmerge::RC_NO_OBJECT);
    second->Release();
    EXPECT_EQ(lib().canUnloadNow(), 1u);
}

TEST_F(HostTest, VOCreateObjectChecksItsArgumentsInOrder) {
    struct Case {
        uint32_t version, typeId;
        bool withOut;
        uint32_t code;
    };
    const Case cases[] = {
        {0x10000, kTypeIdMerger, true, imgmerge::RC_OK},
        {0x0FFFF, kTypeIdMerger, true, imgmerge::RC_OK},  // older callers are served
        {0x10001, kTypeIdMerger, true, imgmerge::RC_UNAVAILABLE},
        {0xFFFFFFFF, kTypeIdMerger, true, imgmerge::RC_UNAVAILABLE},
        {0x10000, kTypeIdLog, true, imgmerge::RC_UNSUPPORTED},
        {0x10000, 0, true, imgmerge::RC_UNSUPPORTED},
        {0x10000, kTypeIdMerger, false, imgmerge::RC_INVALID_ARG},
        {0x10000, kTypeIdLog, false, imgmerge::RC_INVALID_ARG},  // the out pointer is checked first
        {0x10001, kTypeIdLog, false, imgmerge::RC_INVALID_ARG},
        {0x10001, kTypeIdLog, true, imgmerge::RC_UNAVAILABLE},  // then the version
    };
    auto* const sentinel = reinterpret_cast<IVoCreator*>(0x5A5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "version 0x" << c.version << " type 0x" << c.typeId
                                        << (c.withOut ? "" : " no out pointer"));
        IVoCreator* factory = sentinel;
        const Result r = lib().create(c.version, c.typeId, c.withOut ? &factory : nullptr);
        EXPECT_EQ(ResultCode(r), c.code);
        if (c.code == imgmerge::RC_OK) {
            EXPECT_EQ(r, 0u);
            ASSERT_NE(factory, sentinel);
            factory->Release();
        } else {
            EXPECT_EQ(ResultModule(r), 0xF3u);
            EXPECT_EQ(factory, sentinel) << "a refused call leaves the target alone";
        }
        EXPECT_EQ(lib().canUnloadNow(), 1u);
    }
}

TEST_F(HostTest, MergersKeepTheLibraryLoadedUntilTheLastRelease) {
    IVoImgMerger* a = NewMerger();
    IVoImgMerger* b = NewMerger();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(lib().canUnloadNow(), 0u) << "factory released, mergers held";

    void* target = &target;
    EXPECT_EQ(ResultCode(a->QueryInterface(0xF3000, &target)), imgmerge::RC_UNSUPPORTED);
    EXPECT_EQ(target, &target);
    EXPECT_EQ(ResultCode(a->QueryInterface(0xF3000, nullptr)), imgmerge::RC_NO_OBJECT);

    EXPECT_EQ(a->AddRef(), 0u);
    EXPECT_EQ(a->Release(), 0u);
    // The merger starts with one reference, AddRef makes two, and the two Releases bring it to
    // none. The returned 0 is not the remaining count, as the Release before this one also gives
    // 0.
    EXPECT_EQ(a->Release(), 0u);  // a is gone
    EXPECT_EQ(lib().canUnloadNow(), 0u);
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(lib().canUnloadNow(), 1u);
}

// ---- the logging component missing -----------------------------------------

struct ScriptRun {
    // Stays -1 when the pipe or the child could not be made, so it cannot be taken for an exit
    // status.
    int status = -1;
    std::vector<std::string> lines;
};

// Runs this program with --host-script on `library`, LD_LIBRARY_PATH cleared
// and the log at `log`.
ScriptRun RunScriptChild(const fs::path& library, const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // rfind with position 0 is a starts-with test. Old values are dropped so the new ones are
        // not duplicates, and an inherited search path could let the child find a logger that is
        // not beside its library.
        if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0 || entry.rfind("IMGMERGE_LOG=", 0) == 0 ||
            entry.rfind("IMGMERGE_HOST_LIBRARY=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("IMGMERGE_HOST_LIBRARY=" + library.string());
    env.push_back("IMGMERGE_LOG=" + log.string());
    // The pointers refer into the strings of `env`, so they are taken after its last push_back;
    // growing the vector later could move the strings and leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", flag = "--host-script";
    char* argv[] = {exe.data(), flag.data(), nullptr};

    ScriptRun run;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    // In the child, /proc/self/exe still names this program, so the script runs from the same
    // binary as the tests.
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its writing end, or the read loop below would never see the end of the
    // output.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // The pipe is emptied before waitpid; a child blocked on a full pipe would never exit, and
    // both processes would wait for ever.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    if (spawned != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, so signal 11 gives 139 and cannot look like
    // the success value 0.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

// A folder holding a copy of libImgMerge.so and nothing else.
class HostWithoutScribeTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/imgmerge-noscribe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_lonely = m_dir / "lonely" / "libImgMerge.so";
        fs::create_directories(m_lonely.parent_path());
        fs::copy_file(LibraryPath(), m_lonely);  // follows the version links
        ASSERT_FALSE(fs::exists(m_lonely.parent_path() / "libScribe.so"));
        ASSERT_TRUE(fs::exists(LibraryPath().parent_path() / "libScribe.so"))
            << "the comparison needs the logging component beside the built library";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Drops the one line that is meant to differ, so the remaining results can be compared as
    // whole lists.
    static std::vector<std::string> WithoutLoadedLine(std::vector<std::string> lines) {
        std::erase_if(lines, [](const std::string& l) { return l.rfind("scribe-loaded=", 0) == 0; });
        return lines;
    }

    fs::path m_dir;
    fs::path m_lonely;
};

TEST_F(HostWithoutScribeTest, EveryOperationGivesTheSameResults) {
    const ScriptRun with = RunScriptChild(LibraryPath(), m_dir / "with.log");
    const ScriptRun without = RunScriptChild(m_lonely, m_dir / "without.log");
    ASSERT_EQ(with.status, 0);
    ASSERT_EQ(without.status, 0);
    // Guards the comparison below, which two empty outputs would also pass. A full run prints 34
    // lines, or 32 when its temporary folder cannot be made.
    ASSERT_GT(with.lines.size(), 20u);
    EXPECT_EQ(WithoutLoadedLine(with.lines), WithoutLoadedLine(without.lines));
    EXPECT_EQ(without.lines.back(), "scribe-loaded=0x00000000");
    EXPECT_FALSE(fs::exists(m_dir / "without.log"));
}

// ---- the merger as a host meets it -------------------------------------------

class HostMergerTest : public HostTest {
protected:
    void SetUp() override {
        // Comes first because the base class requires that nothing is held, which would no longer
        // be true once the merger exists.
        HostTest::SetUp();
        m_merger = NewMerger();
        ASSERT_NE(m_merger, nullptr);
    }
    void TearDown() override {
        // Released before the base class checks that everything was given back. The test also
        // covers a SetUp that obtained no merger.
        if (m_merger) m_merger->Release();
        HostTest::TearDown();
    }
    std::array<uint8_t, 600> Progress() {
        std::array<uint8_t, 600> record;
        // A non-zero fill makes any byte the library fails to write stand out: it would read 0xCC
        // where the tests expect zero or a value.
        record.fill(0xCC);
        EXPECT_EQ(m_merger->GetProgressInfo(record.data()), 0u);
        return record;
    }
    IVoImgMerger* m_merger = nullptr;
};

TEST_F(HostMergerTest, AFreshMergerReportsIdleProgress) {
    const std::array<uint8_t, 600> record = Progress();
    EXPECT_EQ(Word(record, 0), 0x46425342u);
    EXPECT_EQ(std::memcmp(record.data(), "BSBF", 4), 0);
    EXPECT_EQ(Word(record, 8), 1u);
    EXPECT_GE(Word(record, 16), 1000u) << "elapsed time is raised to a second in the copy";
    EXPECT_EQ(Word(record, 20), 1u) << "percent is raised to 1 in the copy";
    EXPECT_EQ(Word(record, 24), 0u);
    EXPECT_EQ(Word(record, 48), 0u);
    EXPECT_EQ(Word(record, 52), 3u);
    for (size_t offset = 0; offset < 600; ++offset) {
        if (offset < 4 || (offset >= 8 && offset < 12) || (offset >= 16 && offset < 24) ||
            (offset >= 52 && offset < 56))
            continue;
        EXPECT_EQ(record[offset], 0) << "unnamed byte " << offset;
    }
    EXPECT_EQ(ResultCode(m_merger->GetProgressInfo(nullptr)), imgmerge::RC_INVALID_ARG);
}

TEST_F(HostMergerTest, StopBeforeInitIsRefused) {
    const Result r = m_merger->Stop(0);
    EXPECT_EQ(ResultCode(r), imgmerge::RC_NOT_READY);
    EXPECT_EQ(ResultModule(r), 0xF3u);
}

TEST_F(HostMergerTest, InitRefusesBadArgumentsAndStaysUninitialised) {
    const std::u16string path272(272, u'p'), path300(300, u'p'), password64(64, u'w');
    const char16_t* const image = u"/nonexistent/set/img.kzi";
    struct Case {
        const char* name;
        const char16_t* path;
        const char16_t* password;
        uint32_t begin, end;
    };
    const Case cases[] = {
        {"null path", nullptr, nullptr, 0, 0},
        {"begin above end", image, nullptr, 5, 4},
        {"path of 272 units", path272.c_str(), nullptr, 0, 0},
        {"path of 300 units", path300.c_str(), nullptr, 0, 1},
        {"password of 64 units", image, password64.c_str(), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResultCode(m_merger->Init(c.path, c.password, 0, c.begin, c.end)), imgmerge::RC_INVALID_ARG)
            << c.name;
        EXPECT_EQ(ResultCode(m_merger->Stop(0)), imgmerge::RC_NOT_READY) << c.name << ": left uninitialised";
    }
    EXPECT_EQ(ResultCode(m_merger->Merge()), imgmerge::RC_NOT_READY);
    EXPECT_EQ(m_merger->Uninit(), 0u);
}

TEST_F(HostMergerTest, MergeBeforeInitFailsAndTracesBothLines) {
    const std::uintmax_t logStart = LogSize();
    const Result r = m_merger->Merge();
    EXPECT_EQ(ResultCode(r), imgmerge::RC_NOT_READY);
    EXPECT_EQ(ResultModule(r), 0xF3u);

    const std::array<uint8_t, 600> record = Progress();
    EXPECT_EQ(Word(record, 48), r) << "the result is kept in the record";
    EXPECT_EQ(Word(record, 52), 5u) << "finished, whatever the result";

    // The traces of this call, as the logging component wrote them.
    const std::string log = ReadFrom(OwnLog::Path(), logStart);
    const std::string code = Hex(r).substr(2);
    const std::regex failure("VoImgMerger CVoImgMerger::Merge \\d+ nRet=0x" + code + "\n");
    const std::regex end("VoImgMerger CVoImgMerger::Merge \\d+ nRet=0x" + code + " End\n");
    std::smatch failureAt, endAt;
    ASSERT_TRUE(std::regex_search(log, failureAt, failure)) << log;
    ASSERT_TRUE(std::regex_search(log, endAt, end)) << log;
    EXPECT_LT(failureAt.position(0), endAt.position(0)) << "the failure line comes first";
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] VoImgMerger CVoImgMerger::Merge \d+ nRet=0x[0-9A-F]{8}( End)?)");
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);)
        if (l.find("CVoImgMerger::Merge") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(l, line)) << l;
        }
}

TEST_F(HostMergerTest, RecoveryOfAFolderWithoutTrackLogChangesNothing) {
    char folder[] = "/tmp/imgmerge-host-set-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Recovery looks at the folder.
    std::ofstream(fs::path(folder) / "set.kzi") << "not touched";
    const std::string utf8 = folder;
    const std::u16string wide(utf8.begin(), utf8.end());
    EXPECT_EQ(m_merger->Recovery(wide.c_str()), 0u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"set.kzi"});
    // Recovery needs no Init and leaves the progress record alone.
    EXPECT_EQ(Word(Progress(), 52), 3u);
    fs::remove_all(folder);
}

TEST_F(HostMergerTest, RecoveryAndSetCallbackRefuseNullArguments) {
    EXPECT_EQ(ResultCode(m_merger->Recovery(nullptr)), imgmerge::RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_merger->SetCallback(nullptr, 0, 0, nullptr)), imgmerge::RC_INVALID_ARG);
    const uint32_t hostBlock[imgmerge::kHostBlockWords] = {};
    EXPECT_EQ(m_merger->SetCallback(&HostMessage, 0, 1, hostBlock), 0u);
    EXPECT_EQ(m_merger->Uninit(), 0u);
}

TEST_F(HostWithoutScribeTest, OnlyTheRunWithTheLoggerTraces) {
    const ScriptRun with = RunScriptChild(LibraryPath(), m_dir / "with.log");
    const ScriptRun without = RunScriptChild(m_lonely, m_dir / "without.log");
    ASSERT_EQ(with.status, 0);
    ASSERT_EQ(without.status, 0);
    EXPECT_EQ(with.lines.back(), "scribe-loaded=0x00000001");
    EXPECT_EQ(without.lines.back(), "scribe-loaded=0x00000000");
    std::ifstream log(m_dir / "with.log");
    std::stringstream text;
    text << log.rdbuf();
    // The script calls Merge before any successful Init, and that call leaves the trace looked for
    // here.
    EXPECT_NE(text.str().find("CVoImgMerger::Merge"), std::string::npos) << text.str();
    EXPECT_FALSE(fs::exists(m_dir / "without.log"));
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before GoogleTest starts, so its messages cannot mix with the results on standard
    // output. OwnLog is skipped too, which leaves the log path given by the parent in force.
    if (argc >= 2 && std::strcmp(argv[1], "--host-script") == 0) return RunHostScript();
    testing::InitGoogleTest(&argc, argv);
    // GoogleTest takes ownership of the environment object and deletes it, so it must come from
    // new and not be deleted here.
    testing::AddGlobalTestEnvironment(new OwnLog);
    return RUN_ALL_TESTS();
}
