/*
 * Finds out which versions of a set are whole and returns their sectors. The chain check runs
 * first and fixes the number of entries; then one CVoImgUser, opened on the newest version,
 * selects each version in turn, checks its blocks and reads the sectors. A version that fails a
 * step keeps an empty entry and the loop goes on.
 */
#include "support/RestoredVersions.h"

#include "frame/InterfaceImpl.h"
#include "imagelib/image/VoChainCheck.h"
#include "imagelib/image/VoImgUser.h"

namespace imgmerge::fuzz {

std::vector<RestoredVersion> RestoredVersions(const std::vector<std::u16string>& paths, uint64_t firstSector,
                                              uint64_t sectors) {
    CVoChainCheck check;
    const bool sound = Succeeded(check.Check(paths));
    std::vector<RestoredVersion> images(check.Versions().size());
    // A failed check that lists damages still goes on, because Touches can then rule out versions
    // one by one.
    if (!sound && check.Damages().empty()) return images;
    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (const std::u16string& path : paths) user->AddImageFile(path.c_str());
    if (images.empty() || Failed(user->SelectLastFile(check.Versions().back().lastFileNumber)) ||
        Failed(user->Open(nullptr, 0)))
        return images;
    for (uint32_t v = 0; v < images.size(); ++v) {
        if (check.Touches(v) || Failed(user->SelectLastFile(check.Versions()[v].lastFileNumber)) ||
            Failed(user->CheckImage(nullptr)))
            continue;
        ComPtr<IVoVolNorAccessor> accessor;
        uint32_t volumes = 0, zones = 0, found = 0;
        if (Failed(user->GetVolumeCount(&volumes)) || volumes != 1 ||
            Failed(user->GetVolAccessor(0, kVolKindNor, accessor.Out())))
            continue;
        accessor->GetBlockZones(nullptr, 0, &zones);
        std::vector<uint8_t> bytes(sectors * 512);
        if (Succeeded(accessor->ReadSectors(firstSector, bytes.data(), static_cast<uint32_t>(sectors), &found)))
            images[v] = std::move(bytes);
    }
    user->Close();
    return images;
}

}  // namespace imgmerge::fuzz
