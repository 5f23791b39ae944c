// The recovery folder "VORecovery" inside an image set's folder, which holds
// the track log of a running merge.  Codes of module 242.
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"
#include "platform/Platform.h"

namespace imgmerge {

class CImgMergeTempDir {
public:
    CImgMergeTempDir() = delete;

    static constexpr const char16_t* kFolderName = u"VORecovery";
    // Longest folder path (separator included) whose recovery folder and
    // separator still fit a 272-unit path.
    static constexpr uint32_t kMaxBaseUnits = 260;

    // base: the set's folder ending in a separator.  A folder that is already
    // there is success.
    static Result Create(const char16_t* base);
    // Removes the folder; one that is already gone is success.  `sync`: the
    // set's folder is synced at once, or left to plat::SyncDeferredFolders.
    static Result Remove(const char16_t* base, plat::FolderSync sync = plat::FolderSync::Now);
};

}  // namespace imgmerge
