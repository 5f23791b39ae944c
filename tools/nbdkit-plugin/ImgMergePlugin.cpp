// nbdkit-imgmerge-plugin.so: one volume of one version of an image set as a
// read-only NBD export.
//
//   nbdkit imgmerge set=DIR/NAME version=N [volume=I] [password=+FILE|-FD] [cache=SIZE]
//
// The set is entered as `imgmerge restore` enters it: its shared lock is held
// for as long as the server runs, so that no merge, prune or backup changes
// it underneath a client, and a set with a merge to roll back is refused.  A
// password is read from a file or an inherited descriptor, never taken from
// the command line.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/SetEntry.h"
#include "tools/imgmerge/engine/SiblingPreload.h"
#include "tools/imgmerge/engine/SizeText.h"
#include "tools/nbdkit-plugin/VersionExport.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using namespace imgmerge;
using namespace imgmerge::host;

struct PluginState {
    ExportRequest request;
    bool haveSet = false;
    bool haveVersion = false;
    int passwordFd = -1;  // password=-FD: closed once read
    std::unique_ptr<CHostReport> report;
    std::unique_ptr<CSetEntry> entry;  // the set's locks, held until unload
    std::unique_ptr<CVersionExport> volume;
};

PluginState* g_state = nullptr;

PluginState& State() {
    if (!g_state) g_state = new PluginState();
    return *g_state;
}

// The family's components (traces, the image service) live beside the plugin
// in the build tree, else in the installed library folder.
void LoadSiblings() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&LoadSiblings), &info) || !info.dli_fname) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path here = fs::path(info.dli_fname).parent_path();
#ifndef IMGMERGE_INSTALLED_LIBDIR
#define IMGMERGE_INSTALLED_LIBDIR ""
#endif
    for (const fs::path& folder : {here, fs::path(IMGMERGE_INSTALLED_LIBDIR)}) {
        if (!folder.empty() && fs::exists(folder / "libImgMerge.so", ec)) {
            CSiblingPreload::LoadFrom(folder.string());
            return;
        }
    }
}

void Load() { LoadSiblings(); }

void Unload() {
    if (!g_state) return;
    g_state->volume.reset();
    g_state->entry.reset();
    if (g_state->passwordFd >= 0) close(g_state->passwordFd);
    delete g_state;
    g_state = nullptr;
}

int ParseNumber(const char* key, const char* value, uint32_t* number) {
    return nbdkit_parse_uint32_t(key, value, number);
}

int Config(const char* key, const char* value) {
    PluginState& s = State();
    const std::string name = key;
    if (name == "set") {
        s.request.set = value;
        s.haveSet = true;
        return 0;
    }
    if (name == "version") {
        s.haveVersion = true;
        return ParseNumber(key, value, &s.request.version);
    }
    if (name == "volume") return ParseNumber(key, value, &s.request.volume);
    if (name == "cache") {
        uint64_t bytes = 0;
        if (!CSizeText::Parse(value, &bytes)) {
            nbdkit_error("cache=%s is not a size (digits with K, M, G or T)", value);
            return -1;
        }
        s.request.cacheBytes = bytes;
        return 0;
    }
    if (name == "password") {
        // +FILE: the file's first line; -FD: a descriptor this process inherited.
        if (value[0] == '+' && value[1]) {
            s.request.passwordFile = value + 1;
            return 0;
        }
        uint32_t fd = 0;
        if (value[0] == '-' && value[1] && nbdkit_parse_uint32_t("password", value + 1, &fd) == 0 && fd > 2) {
            s.passwordFd = static_cast<int>(fd);
            s.request.passwordFile = "/dev/fd/" + std::to_string(fd);
            return 0;
        }
        nbdkit_error(
            "password= takes +FILE or -FD (a descriptor above 2); a password is never given on a "
            "command line");
        return -1;
    }
    nbdkit_error("unknown parameter %s (the parameters are set, version, volume, password and cache)", key);
    return -1;
}

int ConfigComplete() {
    const PluginState& s = State();
    if (!s.haveSet || !s.haveVersion) {
        nbdkit_error("set=DIR/NAME and version=N are needed");
        return -1;
    }
    return 0;
}

// Enters the set and opens the version before the server takes its first client.
int GetReady() {
    PluginState& s = State();
    s.report = std::make_unique<CHostReport>("serve", false, stderr, stderr);
    s.entry = std::make_unique<CSetEntry>(*s.report, SetCommand::Restore, false);
    if (s.entry->Enter(s.request.set) != CSetEntry::kProceed) {
        nbdkit_error("the set %s cannot be served now", s.request.set.c_str());
        return -1;
    }
    s.volume = std::make_unique<CVersionExport>();
    std::string problem;
    const Result r = s.volume->Open(s.request, &problem);
    if (s.passwordFd >= 0) {
        close(s.passwordFd);
        s.passwordFd = -1;
    }
    if (Failed(r)) {
        nbdkit_error("%s (%s)", CHostReport::Printable(problem).c_str(), CHostReport::CodeText(r).c_str());
        return -1;
    }
    nbdkit_debug("serving volume %u of version %u: %llu bytes", s.request.volume, s.request.version,
                 static_cast<unsigned long long>(s.volume->Size()));
    return 0;
}

void* Open(int /*readonly*/) { return g_state && g_state->volume ? g_state->volume.get() : nullptr; }

void Close(void* /*handle*/) {}

CVersionExport& Volume(void* handle) { return *static_cast<CVersionExport*>(handle); }

int64_t GetSize(void* handle) { return static_cast<int64_t>(Volume(handle).Size()); }

int CanWrite(void*) { return 0; }
int CanMultiConn(void*) { return 1; }  // read-only: every connection sees the same bytes
int CanExtents(void*) { return 1; }
int CanCache(void*) { return NBDKIT_CACHE_EMULATE; }
int IsRotational(void*) { return 0; }

int BlockSize(void* handle, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    const CVersionExport& volume = Volume(handle);
    // Whole sectors; a request cut inside one is still served, through a copy.
    *minimum = volume.Size() % 512 == 0 ? 512 : 1;
    // The set's block size, as the power of two at most that (the protocol's
    // preferred size is one, up to 32 MiB).
    uint32_t block = std::clamp<uint32_t>(volume.BlockSize(), 4096, 32u << 20);
    while (block & (block - 1)) block &= block - 1;
    *preferred = block;
    *maximum = 0xFFFFFFFFu;
    return 0;
}

int Fail(const std::string& problem, Result r) {
    nbdkit_error("%s (%s)", CHostReport::Printable(problem).c_str(), CHostReport::CodeText(r).c_str());
    nbdkit_set_error(ResultCode(r) == RC_NO_MEMORY ? ENOMEM : EIO);
    return -1;
}

int Pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t /*flags*/) {
    std::string problem;
    const Result r = Volume(handle).Read(offset, count, static_cast<uint8_t*>(buffer), &problem);
    if (Failed(r)) {
        return Fail("cannot read " + std::to_string(count) + " bytes at " + std::to_string(offset) +
                        (problem.empty() ? std::string() : ": " + problem),
                    r);
    }
    return 0;
}

int Extents(void* handle, uint32_t count, uint64_t offset, uint32_t flags, struct nbdkit_extents* extents) {
    std::string problem;
    bool added = true;
    const Result r = Volume(handle).Extents(
        offset, count, (flags & NBDKIT_FLAG_REQ_ONE) != 0,
        [&](uint64_t at, uint64_t length, bool hole) {
            const uint32_t type = hole ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : 0;
            if (added && nbdkit_add_extent(extents, at, length, type) != 0) added = false;
        },
        &problem);
    if (Failed(r))
        return Fail("cannot map " + std::to_string(count) + " bytes at " + std::to_string(offset) +
                        (problem.empty() ? std::string() : ": " + problem),
                    r);
    return added ? 0 : -1;  // nbdkit_add_extent said why
}

struct nbdkit_plugin MakePlugin() {
    struct nbdkit_plugin p {};
    p.name = "imgmerge";
    p.longname = "one version of an image set, read-only";
    p.version = IMGMERGE_VERSION;
    p.description = "Exports one volume of one version of an image set read-only.";
    p.load = Load;
    p.unload = Unload;
    p.config = Config;
    p.config_complete = ConfigComplete;
    p.config_help =
        "set=DIR/NAME          (required) the image set, or any image file of it\n"
        "version=N             (required) the version to export\n"
        "volume=I              the volume's index (default 0)\n"
        "password=+FILE|-FD    the set's password: FILE's first line, or read from descriptor FD\n"
        "cache=SIZE            bytes of decoded blocks kept (default 8M)";
    p.magic_config_key = "set";
    p.get_ready = GetReady;
    p.open = Open;
    p.close = Close;
    p.get_size = GetSize;
    p.can_write = CanWrite;
    p.can_multi_conn = CanMultiConn;
    p.can_extents = CanExtents;
    p.can_cache = CanCache;
    p.is_rotational = IsRotational;
    p.block_size = BlockSize;
    p.pread = Pread;
    p.extents = Extents;
    p.errno_is_preserved = 0;
    return p;
}

struct nbdkit_plugin g_plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)
