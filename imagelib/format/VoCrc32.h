// The one CRC-32 of the image format: the standard reflected CRC-32 as zlib's
// crc32 computes it, started from 0 (item sets, tails, data indexes, blocks).
// libdeflate computes the same value with the carry-less multiply of the CPU,
// several times faster than zlib's tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libdeflate.h>

namespace imgmerge {

// Continues `crc` over `length` more bytes; start with 0.
inline uint32_t VoCrc32(const void* data, size_t length, uint32_t crc = 0) {
    return libdeflate_crc32(crc, data, length);
}

// The CRC of a buffer whose 4-byte CRC field at `fieldOffset` counts as zero,
// computed without touching the buffer.
inline uint32_t VoCrc32WithZeroField(const uint8_t* data, size_t length, size_t fieldOffset) {
    static constexpr uint8_t kZero[4] = {};
    uint32_t crc = VoCrc32(data, fieldOffset);
    crc = VoCrc32(kZero, sizeof(kZero), crc);
    return VoCrc32(data + fieldOffset + 4, length - fieldOffset - 4, crc);
}

}  // namespace imgmerge
