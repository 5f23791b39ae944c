// Image files laid out by hand with the format code (head blob, data area,
// tail, 0xFF padding to 4096), for tests that read images without a writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/format/VoImgFormat.h"

namespace imgmerge::test {

struct TestItem {
    uint32_t identifier;
    std::vector<uint8_t> payload;
};

// Where the regions of a built image lie.
struct TestImageLayout {
    uint32_t headSize = 0;
    uint64_t tailOffset = 0;
    uint32_t tailSize = 0;
    uint64_t fileSize = 0;
};

struct TestImage {
    std::vector<TestItem> head;
    std::vector<uint8_t> data;
    // Tail items; the data zone (item 0x200103) is added after them unless
    // `addDataZone` is cleared or an item of that identifier is given here.
    std::vector<TestItem> tail;
    bool addDataZone = true;
    uint64_t firstPosition = 0;
    uint32_t fileNumber = 0;
    uint32_t versionNumber = 0;
    // Padding to a multiple of this (0: none).
    uint32_t alignment = kImageAlignment;

    // The file's bytes; empty when an item set refused the items.
    std::vector<uint8_t> Build(TestImageLayout* layout = nullptr) const;
};

// How the data entry of a last file is stored.
struct TestConversion {
    int method = -1;          // head item 0x200001: 0 zlib, 1 FastLZ, 2 LZ4; -1 for no compression item
    uint32_t setting = 0;     // its setting (1 for FastLZ, 3 for LZ4)
    std::u16string password;  // empty: not encrypted, no item 0x200002
};

// Makes `image` the last file of its version: the "HMGF" blob of `volumes`
// (identifier = volume index) is stored behind its data as `conversion` says
// (compressed, then encrypted), tail item 0x200101 points at it, and the head
// items 0x200001 and 0x200002 describe the conversion.  The stored block
// appended to the data: returned through `stored`, when given.  False when a
// converter refused.
bool AddDataEntry(TestImage& image, const std::vector<TestItem>& volumes, const TestConversion& conversion,
                  std::vector<uint8_t>* stored = nullptr);
// Encodes a plain block as an image of that conversion stores it.
bool EncodeBlock(const std::vector<uint8_t>& plain, const TestConversion& conversion, std::vector<uint8_t>& stored);

// Recompute the CRC field after a test edited a blob or a tail in place.
void FixBlobCrc(uint8_t* blob, uint32_t size);
void FixTailCrc(uint8_t* tail, uint32_t size);

// A payload of `length` bytes counting up from `seed`.
std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed = 0);

// A small image with a few head and tail items and `dataLength` bytes of data.
TestImage SmallTestImage(uint32_t dataLength = 100);

}  // namespace imgmerge::test
