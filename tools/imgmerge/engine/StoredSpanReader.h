// CStoredSpanReader: reads the stored bytes of a set of blocks with as few
// reads as they allow.
//
// The blocks are taken in stream order; blocks that lie close together in one
// image file are read with one positioned read, the gap between them read
// with them, as long as the read is at most twice the bytes of its blocks and
// at most kMaxReadBytes, so that each of a chain's files is read forward in
// large reads.  A read never crosses the end of an image file.
//
// Invariants:
//  1. Every block's bytes are read exactly once, whole, and `at` names where
//     they begin in the buffer; the buffer ends with kConvertSlack spare bytes.
//  2. A record whose lengths cannot belong to its file is refused before
//     anything is read (the image user's length check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {
class CVoVolDataUser;
}

namespace imgmerge::host {

class CStoredSpanReader {
public:
    static constexpr uint32_t kMaxReadGap = 64 * 1024;
    static constexpr uint32_t kMaxReadBytes = 8u << 20;

    // Reads the stored bytes of `records` (in any order) into `buffer`;
    // `(*at)[i]` is where those of records[i] begin.  The first failure ends it.
    Result Read(CVoVolDataUser* user, const std::vector<const VoDataIndexRecord*>& records,
                std::vector<uint8_t>* buffer, std::vector<uint64_t>* at);

private:
    struct Span {
        uint64_t position;
        uint64_t end;
        uint64_t at;      // where it goes in the buffer
        uint64_t wanted;  // bytes of its blocks; the rest are gaps read with them
    };

    std::vector<size_t> m_order;  // the records by position
    std::vector<Span> m_spans;
};

}  // namespace imgmerge::host
