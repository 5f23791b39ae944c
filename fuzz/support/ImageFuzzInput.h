// The file a fuzz input stands for.  The first byte chooses: bit 0 clear, the
// rest padded with 0xFF to a non-zero multiple of 4096, as writers finish a
// file (so that short inputs reach the tail checks); bit 0 set, the rest as
// it is (sizes of every kind).  Bit 7 set: the file's CRCs (head, data entry,
// tail) are stored anew, so that crafted field values reach the checks behind
// the checksums.  The other bits are left to the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/TailPatch.h"

namespace imgmerge::fuzz {

constexpr size_t kMaxImageInput = 1 << 20;

inline std::vector<uint8_t> ImageFileFromInput(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) == 0) {
        const size_t padded = file.empty() ? 4096 : (file.size() + 4095) / 4096 * 4096;
        file.resize(padded, 0xFF);
    }
    if (data[0] & 0x80) test::RecomputeImageCrcs(file);
    return file;
}

// The input byte that stands for `file` with the given choice bits.
inline std::vector<uint8_t> InputFromImageFile(const std::vector<uint8_t>& file, uint8_t choice) {
    std::vector<uint8_t> input{choice};
    input.insert(input.end(), file.begin(), file.end());
    return input;
}

}  // namespace imgmerge::fuzz
