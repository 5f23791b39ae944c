// The reader list, verify and restore go through, over one crafted image
// file that stands for the last file of a set's newest version (input layout:
// support/ImageFuzzInput.h; bits 1-6 of the first byte choose how it is
// read): the chain check over the file, the image user that opens it and the
// file callback a verify sets, every volume's zones, a walk over their blocks
// decoded and as stored, the sectors a restore reads, and the block check.
// scripts/fuzz.sh runs it with a malloc limit: no length the file declares
// may cost more memory than its bytes back.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/image/VoChainCheck.h"
#include "imagelib/image/VoImgUser.h"
#include "platform/Platform.h"
#include "support/ImageFuzzInput.h"
#include "support/TempFolder.h"
#include "support/VolumeReadFuzz.h"

using namespace imgmerge;

namespace {

constexpr uint8_t kWithCallback = 0x02;  // as verify and restore read: a file callback that checks CRCs
constexpr uint8_t kCheckImage = 0x04;
constexpr uint32_t kMaxVolumes = 8;
constexpr uint64_t kMaxCheckedBlocks = 4096;

const std::string& WorkFile() {
    static const test::TempFolder folder;
    static const std::string path = folder.Path() + "/fz_0.kzi";
    return path;
}

// A verify's file callback: no other file of the set exists, and a block
// that does not match its CRC is not used.
Result HostEvent(uintptr_t, uint32_t kind, void*) {
    if (kind == kImgCallbackSupplyFile) return MakeResult(__LINE__, MODULE_MERGE, RC_NOT_PRESENT);
    if (kind == kImgCallbackCrcMismatch) return MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
    return MakeResult(__LINE__, MODULE_MERGE, RC_EVENT_NOT_HANDLED);
}

// Stops a check of a declared block count the file cannot hold.
Result CheckProgress(uint64_t done, uint64_t) {
    return done < kMaxCheckedBlocks ? RC_OK : MakeResult(__LINE__, MODULE_MERGE, RC_STOPPED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > fuzz::kMaxImageInput) return 0;
    const uint8_t choice = data[0];
    fuzz::Require(fuzz::WriteBytes(WorkFile(), fuzz::ImageFileFromInput(data, size)), "writing the work file");
    const std::u16string path = plat::Utf8ToUtf16(WorkFile());

    // What every command checks first.
    CVoChainCheck chain;
    if (Failed(chain.Check({path}))) {
        fuzz::Require(chain.Damages().size() <= CVoChainCheck::kMaxDamages, "a bounded damage report");
        for (const VoChainDamage& d : chain.Damages()) (void)CVoChainCheck::Describe(d);
    }

    ComPtr<CVoImgUser> user(new CVoImgUser());
    if (Failed(user->AddImageFile(path.c_str()))) return 0;
    if (choice & kWithCallback) user->SetFileCallback(&HostEvent, 0);
    if (Failed(user->Open(nullptr, 0))) return 0;
    uint32_t volumes = 0;
    if (Succeeded(user->GetVolumeCount(&volumes)))
        for (uint32_t v = 0; v < std::min(volumes, kMaxVolumes); ++v)
            fuzz::ReadVolume(user.Get(), nullptr, 0, v, false);
    if (choice & kCheckImage) (void)user->CheckImage(&CheckProgress);
    user->Close();
    return 0;
}
