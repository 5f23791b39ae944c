// The MD5 digest (RFC 1321) of a buffer, as image heads store it for the
// password check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

constexpr size_t kMd5DigestSize = 16;

// Digest of `length` bytes into `digest` (16 bytes, standard byte order).
// Null pointers give 0x009, a failure of the digest routine 0x031.
Result ComputeMd5Digest(const void* data, size_t length, uint8_t* digest);

}  // namespace imgmerge
