/*
 * Picks the reader for a volume by the form of its name: one with an NBD scheme before "://" opens
 * as an NBD source, every other name as a file source. The caller gets the opened source, and the
 * source's own words about a problem.
 */
#include "tools/imgmerge/engine/VolumeSource.h"

#include <new>

#include "frame/Trace.h"
#include "tools/imgmerge/engine/FileVolumeSource.h"
#include "tools/imgmerge/engine/NbdVolumeSource.h"

namespace imgmerge::host {

bool IVolumeSource::IsNbdUri(const std::string& volume) {
    // The schemes libnbd connects to; "./nbd://x" names a file.
    static constexpr const char* kSchemes[] = {"nbd", "nbds", "nbd+unix", "nbds+unix", "nbd+vsock", "nbds+vsock"};
    const size_t end = volume.find("://");
    if (end == std::string::npos) return false;
    for (const char* scheme : kSchemes)
        if (volume.compare(0, end, scheme) == 0) return true;
    return false;
}

Result IVolumeSource::Open(const std::string& volume, const Options& options, std::unique_ptr<IVolumeSource>* source,
                           std::string* problem) {
    Result nRet = RC_OK;
    do {
        // Emptied first, so that a failed open never leaves the caller an earlier source.
        source->reset();
        if (IsNbdUri(volume)) {
            auto nbd = std::unique_ptr<CNbdVolumeSource>(new (std::nothrow) CNbdVolumeSource());
            if (!nbd) VO_FAIL(nRet, RC_NO_MEMORY);
            nRet = VO_TRACED(nbd->Open(volume, options));
            *problem = nbd->Problem();
            if (Succeeded(nRet)) *source = std::move(nbd);
            break;
        }
        auto file = std::unique_ptr<CFileVolumeSource>(new (std::nothrow) CFileVolumeSource());
        if (!file) VO_FAIL(nRet, RC_NO_MEMORY);
        nRet = VO_TRACED(file->Open(volume));
        *problem = file->Problem();
        // Handed over only once open; otherwise the object dies here, its problem text already
        // copied.
        if (Succeeded(nRet)) *source = std::move(file);
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
