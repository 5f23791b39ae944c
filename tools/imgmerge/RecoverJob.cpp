/*
 * Rolls back an interrupted merge by loading the merger library at run time and calling its
 * Recovery on the folder. CRecoverJob::Run notes whether a recovery folder exists before the call
 * and looks again afterwards; comparing the two tells "nothing to do", "rolled back" and "still
 * there" apart. CMergerLibrary holds the merger for the length of Run and releases it on every way
 * out.
 */
#include "tools/imgmerge/RecoverJob.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "imgmerge/ImgMerge.h"
#include "platform/Platform.h"
#include "tools/imgmerge/ExitStatus.h"
#include "tools/imgmerge/InterruptFlag.h"
#include "tools/imgmerge/SiblingPreload.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecoveryFolder = "VORecovery";
constexpr const char* kTrackLogIndex = "TrackLog.itm";
// Turns the index file's size into the number of entries reported: 160 bytes are 10 entries.
constexpr uint64_t kTrackLogEntrySize = 16;

// The merger of a loaded libImgMerge.so; the library stays loaded.
class CMergerLibrary {
public:
    Result Load(const std::string& path, std::string* problem) {
        // RTLD_NOW resolves the library's functions here, so a missing one fails the load and not
        // a roll-back already under way.
        m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_module) {
            const char* text = dlerror();
            *problem = "cannot load " + path + (text ? std::string(": ") + text : std::string());
            return MakeResult(__LINE__, MODULE_MERGE, RC_UNAVAILABLE);
        }
        auto create = reinterpret_cast<VOCreateObjectFn>(dlsym(m_module, "VOCreateObject"));
        if (!create) {
            *problem = path + " has no VOCreateObject";
            return MakeResult(__LINE__, MODULE_MERGE, RC_UNAVAILABLE);
        }
        IVoCreator* factory = nullptr;
        const Result r = create(kInterfaceVersion, kTypeIdImgMerger, &factory);
        // A creator that reports success but hands back no factory counts as a failure too; the
        // caller gets the library's own code when there is one.
        if (Failed(r) || !factory) {
            *problem = "the merger cannot be created";
            return Failed(r) ? r : MakeResult(__LINE__, MODULE_MERGE, RC_NO_OBJECT);
        }
        m_merger = static_cast<IVoImgMerger*>(factory->CreateInstance());
        // The factory is needed for this one object only and is released before the merger is
        // tested, so the failure path does not leak it.
        factory->Release();
        if (!m_merger) {
            *problem = "the merger cannot be created";
            return MakeResult(__LINE__, MODULE_MERGE, RC_NO_MEMORY);
        }
        return RC_OK;
    }
    ~CMergerLibrary() {
        if (m_merger) m_merger->Release();
    }
    IVoImgMerger* Merger() const { return m_merger; }

private:
    void* m_module = nullptr;
    IVoImgMerger* m_merger = nullptr;
};

}  // namespace

std::string CRecoverJob::LibraryPath() {
    const std::string folder = CSiblingPreload::LibraryFolder();
    // A bare name without a slash makes dlopen use the loader's own search; with a folder in front
    // it is taken as a path.
    return folder.empty() ? "libImgMerge.so" : folder + "/libImgMerge.so";
}

int CRecoverJob::Run(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return m_report.Misuse(folder + " is not a folder");
    const fs::path recovery = fs::path(folder) / kRecoveryFolder;
    // Must be asked before Recovery, which may remove the folder.
    const bool pending = fs::exists(recovery, ec);
    uint64_t entries = 0;
    if (pending) {
        const uint64_t size = fs::file_size(recovery / kTrackLogIndex, ec);
        // The count is only for the report. When the index is missing or cannot be measured it
        // stays 0 and the roll-back is tried all the same.
        if (!ec) entries = size / kTrackLogEntrySize;
    }
    CMergerLibrary library;
    std::string problem;
    Result r = library.Load(LibraryPath(), &problem);
    if (Failed(r)) return m_report.Fail(r, problem);

    // The merger gets an absolute path with "." and ".." folded by text alone: run from /data,
    // "sets/../a" becomes "/data/a". Symbolic links are not resolved.
    const std::u16string wide = plat::Utf8ToUtf16(fs::absolute(folder, ec).lexically_normal().string());
    // Called even when no recovery folder was seen, so the merger itself has the last word on
    // whether there is work.
    r = library.Merger()->Recovery(wide.c_str());
    // Noted at once, but acted on only after the outcome is printed. If Recovery fails, that
    // failure is reported in place of the stop.
    const bool stopped = CInterruptFlag::Requested();
    // A journal naming anything but the set's own files, or with a link in
    // the place of one, is refused whole and kept for inspection.
    if (Failed(r) && ResultCode(r) == RC_BAD_DATA)
        return m_report.Damage(r, "the journal in " + recovery.string() + " was refused as untrustworthy and nothing "
                                  "was changed; it is kept for inspection");
    if (Failed(r))
        return m_report.Fail(r, "the roll-back in " + folder + " failed; its journal is kept: run imgmerge recover "
                                "again once the cause is gone");
    const bool cleared = !fs::exists(recovery, ec);
    std::string done;
    if (!pending) done = "nothing to do: no interrupted merge in " + folder;
    else if (cleared) done = "rolled back the interrupted merge in " + folder + " (" + std::to_string(entries) +
                             " journal entries)";
    else done = "the recovery folder " + recovery.string() + " is still there";
    m_report.Line(done);
    m_report.Result({{"folder", folder},
                     {"action", !pending ? "nothing" : cleared ? "rolled-back" : "incomplete"},
                     {"journal_entries", entries}});
    if (stopped) return m_report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_STOPPED),
                                      "the roll-back had finished when the stop came");
    return kExitSuccess;
}

}  // namespace imgmerge::host
