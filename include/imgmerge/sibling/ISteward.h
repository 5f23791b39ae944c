// Interface of the image-service component "Steward" (type id 0x3A000).
#pragma once

#include "imgmerge/VoCommon.h"

namespace imgmerge {

constexpr uint32_t kTypeIdSteward = 0x3A000;

// Event function of the image-helper callbacks: (context, event code, event data).
using ImgEventFn = Result (*)(uintptr_t context, uint32_t event, void* data);

constexpr uint32_t kImageRecordSize = 588;  // one image file of a set
constexpr uint32_t kBackupInfoSize = 176;   // head item 0x200000

struct IMGMERGE_INTERFACE ISteward : IVOCommon {
    virtual Result Reserved4() = 0;  // slot 4
    // slot 5: Steward later calls fn(context, event, data) and takes its result.
    virtual Result SetDiskImgCallBack(ImgEventFn fn, uintptr_t context) = 0;
    // slot 6: Steward's own event function and context.
    virtual Result GetImgHelpCallBack(ImgEventFn* fn, uintptr_t* context) = 0;
    // slot 7: prepares for the image about to be written (path: 272 units,
    // backupInfo: 176 bytes).
    virtual Result InitImgHelp(const char16_t* imagePath, const void* backupInfo, uint32_t reserved) = 0;
    virtual Result Reserved8() = 0;
    virtual Result Reserved9() = 0;
    virtual Result Reserved10() = 0;
    virtual Result Reserved11() = 0;
    virtual Result Reserved12() = 0;
    virtual Result Reserved13() = 0;
    virtual Result Reserved14() = 0;
    virtual Result Reserved15() = 0;
    virtual Result Reserved16() = 0;
    virtual Result Reserved17() = 0;
    virtual Result Reserved18() = 0;
    virtual Result Reserved19() = 0;
    virtual Result Reserved20() = 0;
    virtual Result Reserved21() = 0;
    virtual Result Reserved22() = 0;
    virtual Result Reserved23() = 0;
    // slot 24: with records == nullptr sets *count to the number of image files
    // of the set; with an array of *count records fills them.
    virtual Result EnumImages(const char16_t* imageSetName, void* records, uint32_t* count, uint32_t reserved) = 0;
    // slot 25: the path of an image file of the set (bufferUnits UTF-16 units).
    virtual Result GetImagePath(const char16_t* imageSetName, char16_t* buffer, uint32_t bufferUnits,
                                uint32_t reserved) = 0;
};

}  // namespace imgmerge
