// Placeholder: the merger object is being built (replaced wholesale by its owner).
#pragma once

#include "frame/InterfaceImpl.h"
#include "imgmerge/VoImgMerger.h"

namespace imgmerge {

class CVoImgMerger : public CInterfaceImpl<IVoImgMerger> {
public:
    Result Init(const char16_t*, const char16_t*, uint32_t, uint32_t, uint32_t) override { return RC_NOT_READY; }
    Result Uninit() override { return RC_OK; }
    Result SetCallback(HostMessageFn, uintptr_t, uint32_t, const uint32_t*) override { return RC_NOT_READY; }
    Result GetProgressInfo(void*) override { return RC_NOT_READY; }
    Result Stop(uint32_t) override { return RC_NOT_READY; }
    Result Merge() override { return RC_NOT_READY; }
    Result Recovery(const char16_t*) override { return RC_NOT_READY; }
};

}  // namespace imgmerge
