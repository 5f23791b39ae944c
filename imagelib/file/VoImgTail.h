// The tail of an image file and how it is found behind the padding.
//
// Tail layout (T bytes, ending where the 0xFF padding begins):
//   0        payloads, packed in table order (P bytes)
//   P        item table: n x {u32 identifier, u32 length}
//   P + 8n   descriptor: u32 n, u32 8n, u64 table offset (P), u32 P, u64 payload offset (0)
//   T - 16   trailer: "IMGF", u32 T, u32 format 0x00020000, u32 CRC-32 of all T bytes (field as 0)
// Offsets in the descriptor are relative to the start of the tail.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/file/IVoFile.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

class CVoImgTail {
public:
    static constexpr uint32_t kDescriptorSize = 28;
    static constexpr uint32_t kTrailerSize = 16;
    static constexpr uint32_t kFixedSize = kDescriptorSize + kTrailerSize;  // 44
    // Bytes read from the end of a file to find the trailer.
    static constexpr uint32_t kSmallWindow = 4096;  // files of 4096 bytes
    static constexpr uint32_t kLargeWindow = 4112;  // larger files

    CVoImgTail() = default;
    CVoImgTail(const CVoImgTail&) = delete;
    CVoImgTail& operator=(const CVoImgTail&) = delete;

    // The tail bytes of a tail item set, as the writer appends them after the
    // data area.  Refused (0x001) for an uninitialised set, 0x008 without memory.
    static Result Build(const CVoItemSet& items, std::vector<uint8_t>& tail);

    // Finds the tail of a file of `fileSize` bytes behind its padding, checks
    // it and parses its items; the data zone item must be present.
    // 0x00C: size below 4096 or no tail region; 0x084: size not a multiple of
    // 512; 0x001: damaged trailer, CRC or descriptor.  On failure the object stays empty.
    Result Locate(IVoFile* file, uint64_t fileSize);
    void Reset();

    bool IsLoaded() const { return m_items.IsInitialised(); }
    const CVoItemSet& Items() const { return m_items; }
    CVoItemSet& Items() { return m_items; }
    uint32_t Size() const { return static_cast<uint32_t>(m_buffer.size()); }
    uint64_t Offset() const { return m_offset; }  // file offset of the tail's first byte
    // A copy of item 0x200103 (present once Locate succeeded).
    VoDataZone DataZone() const;

private:
    // Offset in the window just past the trailer, found behind the padding.
    static Result FindTrailerEnd(const uint8_t* window, uint32_t windowSize, uint32_t* trailerEnd);
    Result ReadTail(IVoFile* file, uint64_t tailEnd, uint32_t tailSize);
    Result CheckCrc() const;
    Result LoadItems();

    std::vector<uint8_t> m_buffer;  // the T tail bytes; the items point into it
    uint64_t m_offset = 0;
    CVoItemSet m_items;
};

}  // namespace imgmerge
