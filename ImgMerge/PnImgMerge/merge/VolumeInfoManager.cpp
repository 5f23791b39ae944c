/*
 * Loads one fixed-size record per volume of an opened image into a map keyed by volume index, and
 * hands out copies. The static factory asks the image for its volume count, loads each index
 * through AddImageVolume and gives the manager to the caller only when every load succeeded.
 * GetVolumeInfo then answers from the map alone.
 */
#include "ImgMerge/PnImgMerge/merge/VolumeInfoManager.h"

#include <cstring>
#include <exception>
#include <new>

#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "frame/Trace.h"

namespace imgmerge {

Result CVolumeInfoManager::AddImageVolume(CVoImgUserEx* user, uint32_t volume) {
    Result nRet = RC_OK;
    do {
        // The zero fill matters: the identifier part is written only for a dynamic volume.
        Record record{};
        VO_CHECK(nRet, user->GetVoVolumeInfo(volume, record.data()));
        if (DataIndexKey::IsDynamicVolume(record.data()))
            VO_CHECK(nRet, user->GetDynamicVolumeGuid(volume, record.data() + kVolumeInfoSize));
        try {
            m_volumes[volume] = record;
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CVolumeInfoManager::GetImgUserVolumeInfoManager(CVoImgUserEx* user, std::unique_ptr<CVolumeInfoManager>* out) {
    Result nRet = RC_OK;
    do {
        if (!user || !out) VO_FAIL(nRet, RC_INVALID_ARG);
        std::unique_ptr<CVolumeInfoManager> manager(new (std::nothrow) CVolumeInfoManager());
        if (!manager) VO_FAIL(nRet, RC_NO_OBJECT);
        uint32_t volumes = 0;
        VO_CHECK(nRet, user->GetVolumeCount(&volumes));
        for (uint32_t volume = 0; volume < volumes; ++volume) VO_CHECK(nRet, manager->AddImageVolume(user, volume));
        // A failed VO_CHECK leaves only the for loop, so the result is tested again before *out is
        // set; on failure *out keeps its old value.
        if (Failed(nRet)) break;  // the partial manager goes with this scope
        *out = std::move(manager);
    } while (false);
    return nRet;
}

Result CVolumeInfoManager::GetVolumeInfo(uint32_t volume, void* record) const {
    Result nRet = RC_OK;
    do {
        if (!record) VO_FAIL(nRet, RC_INVALID_ARG);
        const auto found = m_volumes.find(volume);
        if (found == m_volumes.end()) VO_FAIL(nRet, RC_INVALID_ARG);
        // No buffer size is passed in, so the caller must provide room for kRecordSize bytes.
        std::memcpy(record, found->second.data(), found->second.size());
    } while (false);
    return nRet;
}

}  // namespace imgmerge
