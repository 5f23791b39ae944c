// The root interface of the component family, the class factory interface and
// the two functions every component library exports.
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"

#if defined(__GNUC__)
#define IMGMERGE_INTERFACE __attribute__((visibility("default")))
#define IMGMERGE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define IMGMERGE_INTERFACE
#define IMGMERGE_EXPORT extern "C"
#endif

namespace imgmerge {

// Slots 0..3: Release, AddRef, QueryInterface, destructor.  Every interface of
// the family derives from it and adds its operations from slot 4 on.
struct IMGMERGE_INTERFACE IVOCommon {
    virtual uint32_t Release() = 0;
    virtual uint32_t AddRef() = 0;
    virtual Result QueryInterface(uint32_t interfaceId, void** out) = 0;
    virtual ~IVOCommon() = default;
};

// Class factory: slot 4 GetTypeId, slot 5 CreateInstance.
struct IMGMERGE_INTERFACE IVoCreator : IVOCommon {
    virtual uint32_t GetTypeId() = 0;
    virtual IVOCommon* CreateInstance() = 0;
};

// Interface version a caller asks for; higher versions are refused.
constexpr uint32_t kInterfaceVersion = 0x10000;

// Type id of the merger, the one class this library exports.
constexpr uint32_t kTypeIdImgMerger = 0xF3000;

}  // namespace imgmerge

// The exports of a component library.
using VOCreateObjectFn = imgmerge::Result (*)(uint32_t version, uint32_t typeId, imgmerge::IVoCreator** factory);
using VOCanUnloadNowFn = uint32_t (*)();
