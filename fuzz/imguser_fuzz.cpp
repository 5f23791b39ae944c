// Opens a damaged image set with the image user and reads everything it
// shows: zones, walks, blocks decoded and as stored, every sector, the
// version before, the block check and the image-set information.  The
// input edits one of the sets of support/ImgUserFuzzSet.h (layout there);
// the files are written to a folder of this process and opened from there.
// Without edits every read must give back exactly what the set holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/VoDiskImgInfo.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "platform/Platform.h"
#include "support/ImgUserFuzzSet.h"
#include "support/VolumeReadFuzz.h"
#include "support/TailPatch.h"

using namespace imgmerge;
using imgmerge::fuzz::FuzzSet;
using imgmerge::fuzz::ReadVolume;
using imgmerge::fuzz::Require;
using imgmerge::fuzz::WriteBytes;

namespace {

// Each input edits one prepared set, writes its files to a folder shared by all runs of the
// process, and opens them through CVoImgUser, either with every file named up front or with the
// last one named and the others supplied by Host::Call. Version 1 is read first, then the flag
// bits of byte 0 add the image check, version 0 and the set information. The `intact` flag runs
// through all of it: an unedited set must succeed everywhere, an edited one may fail at any step.
const std::string& WorkFolder() {
    static const test::TempFolder folder;
    return folder.Path();
}

// The one place that maps a file number to a name: the writing loop, the callback and the direct
// opens must all agree on it.
std::string WorkPath(uint32_t fileNumber) { return WorkFolder() + "/f" + std::to_string(fileNumber) + ".kzi"; }

// Supplies the work folder's files by number to a user that asks for them.
struct Host {
    // Indexed by file number; an empty entry is a file the edits removed, which the callback
    // reports as not found.
    const std::vector<std::optional<std::vector<uint8_t>>>* files = nullptr;
    // A static function, so the Host travels as the integer context. The request block holds the
    // wanted file number at byte 4 and receives the path from byte 8.
    static Result Call(uintptr_t context, uint32_t kind, void* block) {
        const auto* host = reinterpret_cast<const Host*>(context);
        if (kind != kImgCallbackSupplyFile) return MakeResult(__LINE__, MODULE_MERGE, RC_EVENT_NOT_HANDLED);
        const uint32_t number = LoadLe32(static_cast<const uint8_t*>(block) + 4);
        // The number can come from damaged data, so its range is tested before the entry is looked
        // up.
        if (number >= host->files->size() || !(*host->files)[number])
            return MakeResult(__LINE__, MODULE_MERGE, RC_FILE_NOT_FOUND);
        const std::u16string path = plat::Utf8ToUtf16(WorkPath(number));
        // The size counts UTF-16 units plus the terminator: a path of 20 characters copies 42
        // bytes.
        std::memcpy(static_cast<uint8_t*>(block) + 8, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        return RC_OK;
    }
};

void ReadVersion(CVoImgUser* user, const test::CImageChainBuilder& chain, uint32_t version, bool intact) {
    uint32_t volumes = 0;
    if (Failed(user->GetVolumeCount(&volumes))) {
        Require(!intact, "the volumes of an intact set");
        return;
    }
    Require(!intact || volumes == 2, "the volume count of an intact set");
    // A damaged set may claim a huge volume count; the cap of 8 bounds the run and still covers
    // the 2 volumes of an intact set.
    for (uint32_t v = 0; v < std::min<uint32_t>(volumes, 8); ++v) ReadVolume(user, &chain, version, v, intact);
}

void ReadImageInfo(const test::CImageChainBuilder& chain, uint32_t lastFile, bool intact) {
    ComPtr<IDiskImgInfo> info(CreateVoDiskImgInfo());
    if (!info || Failed(info->Open(plat::Utf8ToUtf16(WorkPath(lastFile)).c_str()))) {
        Require(!intact, "the information of an intact set");
        return;
    }
    const std::u16string& password = chain.Options().password;
    // The length is in bytes, so 4 characters give 8; an empty password goes in as null with
    // length 0.
    const Result unlocked = info->SetPassword(password.empty() ? nullptr : password.c_str(),
                                              static_cast<uint32_t>(password.size() * sizeof(char16_t)));
    uint8_t block[260];
    const Result described = info->GetImgInfo(block);
    // Room for 8 records of 32 bytes, matching the limit passed to GetVersionList.
    uint8_t records[8 * 32];
    const Result listed = info->GetVersionList(records, 8);
    // All three calls run whatever the earlier ones returned, so a damaged set exercises each of
    // them even when unlocking fails.
    Require(!intact || (Succeeded(unlocked) && Succeeded(described) && Succeeded(listed)),
            "the information of an intact set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<FuzzSet>& sets = fuzz::FuzzSets();
    Require(!sets.empty(), "the sets to damage could not be made");
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    // The same byte picks the set by remainder and supplies the option bits tested below.
    const FuzzSet& set = sets[flags % fuzz::kFuzzSetCount];
    const test::CImageChainBuilder& chain = *set.chain;
    bool edited = false;
    const auto files = fuzz::EditedFiles(set.files, data, size, 1, &edited);
    const bool intact = !edited;
    for (uint32_t n = 0; n < files.size(); ++n) {
        if (files[n]) {
            Require(WriteBytes(WorkPath(n), *files[n]), "writing a work file");
        } else {
            ::unlink(WorkPath(n).c_str());
        }
    }

    ComPtr<CVoImgUser> user(new CVoImgUser());
    Host host{&files};
    const uint32_t lastFile = static_cast<uint32_t>(files.size()) - 1;
    // On request, the user starts from the last file alone and has to ask for the others by
    // number. If that file is missing too, it starts with none.
    if (flags & fuzz::kFuzzOnRequest) {
        user->SetFileCallback(&Host::Call, reinterpret_cast<uintptr_t>(&host));
        if (files[lastFile]) user->AddImageFile(plat::Utf8ToUtf16(WorkPath(lastFile)).c_str());
    } else {
        for (uint32_t n = 0; n < files.size(); ++n)
            if (files[n]) user->AddImageFile(plat::Utf8ToUtf16(WorkPath(n)).c_str());
    }
    const std::u16string& password = chain.Options().password;
    const Result opened = user->Open(password.empty() ? nullptr : password.c_str(),
                                     static_cast<uint32_t>(password.size() * sizeof(char16_t)));
    Require(!intact || Succeeded(opened), "opening an intact set");
    if (Succeeded(opened)) {
        ReadVersion(user.Get(), chain, 1, intact);
        if (flags & fuzz::kFuzzCheckImage)
            Require(!intact || Succeeded(user->CheckImage(nullptr)), "checking an intact set");
        if (flags & fuzz::kFuzzShowVersion0) {
            // The version is chosen by its last file number; version 0 is compared only after the
            // switch succeeds, since until then the user still shows the version read above.
            const Result shown = user->SelectLastFile(chain.LastFileOfVersion(0));
            Require(!intact || Succeeded(shown), "showing version 0 of an intact set");
            if (Succeeded(shown)) ReadVersion(user.Get(), chain, 0, intact);
        }
        user->Close();
    }
    // Runs even when opening failed, because the information object opens the last file by itself.
    if (flags & fuzz::kFuzzImageInfo) ReadImageInfo(chain, lastFile, intact);
    return 0;
}
