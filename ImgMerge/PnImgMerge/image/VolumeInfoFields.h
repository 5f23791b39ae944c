// The fields of the 372-byte volume information item (0x400000) by which the
// merge recognises a volume in any version: the dynamic-volume flag, and for
// a basic volume the words at 16 and 288.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/format/LittleEndian.h"

namespace imgmerge::volinfo {

constexpr size_t kDynamicFlagOffset = 326;
constexpr uint8_t kDynamicFlag = 0x04;
constexpr size_t kDiskValueOffset = 16;
constexpr size_t kStartValueOffset = 288;

inline bool IsDynamic(const uint8_t* info) { return (info[kDynamicFlagOffset] & kDynamicFlag) != 0; }
inline uint32_t DiskValue(const uint8_t* info) { return LoadLe32(info + kDiskValueOffset); }
inline uint64_t StartValue(const uint8_t* info) { return LoadLe64(info + kStartValueOffset); }

}  // namespace imgmerge::volinfo
