// CVolumeInfoManager: the volume information of every volume of an image,
// by volume index: the 372-byte item 0x400000 followed by the 16-byte
// dynamic volume identifier (zero for a basic volume).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoImgUserEx;

class CVolumeInfoManager {
public:
    static constexpr uint32_t kGuidSize = 16;
    static constexpr uint32_t kRecordSize = kVolumeInfoSize + kGuidSize;  // 388 bytes
    using Record = std::array<uint8_t, kRecordSize>;

    // The records of every volume of an opened image.
    static Result GetImgUserVolumeInfoManager(CVoImgUserEx* user, std::unique_ptr<CVolumeInfoManager>* out);
    // Copies the 388-byte record; 0x009 for a volume it does not hold.
    Result GetVolumeInfo(uint32_t volume, void* record) const;
    uint32_t VolumeCount() const { return static_cast<uint32_t>(m_volumes.size()); }

private:
    Result AddImageVolume(CVoImgUserEx* user, uint32_t volume);

    std::map<uint32_t, Record> m_volumes;
};

}  // namespace imgmerge
