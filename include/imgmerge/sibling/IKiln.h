// Interface of the optical-disc component "Kiln" (type id 0x13000).
#pragma once

#include "imgmerge/VoCommon.h"

namespace imgmerge {

constexpr uint32_t kTypeIdKiln = 0x13000;

struct IMGMERGE_INTERFACE IKiln : IVOCommon {
    // slot 4: drive index 0 (A) .. 25 (Z); later files go to that recorder.
    virtual Result SelectRecorder(uint32_t driveIndex) = 0;
    virtual Result Reserved5() = 0;
    virtual Result Reserved6() = 0;
    virtual Result Reserved7() = 0;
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
    // slot 19: path without its drive letter and colon.
    virtual Result OpenDiscFile(const char16_t* path) = 0;
    // slot 20: all bytes are taken, in order.
    virtual Result WriteDiscFile(const void* buffer, uint32_t length) = 0;
    // slot 21: the file on the disc is complete.
    virtual Result CloseDiscFile() = 0;
};

}  // namespace imgmerge
