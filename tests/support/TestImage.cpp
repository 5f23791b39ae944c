#include "support/TestImage.h"

#include <cstring>

#include "imagelib/LittleEndian.h"
#include "imagelib/VoCrc32.h"
#include "imagelib/VoImgHead.h"
#include "imagelib/VoImgTail.h"
#include "imagelib/VoItemSet.h"

namespace imgmerge::test {

namespace {

bool AddAll(CVoItemSet& set, const std::vector<TestItem>& items) {
    for (const TestItem& item : items) {
        if (Failed(set.Add(item.identifier, item.payload.data(), static_cast<uint32_t>(item.payload.size()))))
            return false;
    }
    return true;
}

}  // namespace

std::vector<uint8_t> TestImage::Build(TestImageLayout* layout) const {
    CVoItemSet headSet, tailSet;
    std::vector<uint8_t> headBlob, tailBytes;
    if (Failed(headSet.Init(true)) || !AddAll(headSet, head)) return {};
    if (Failed(CVoImgHead::Build(headSet, headBlob))) return {};
    if (Failed(tailSet.Init(true)) || !AddAll(tailSet, tail)) return {};
    if (addDataZone && !tailSet.Find(kItemDataZone, nullptr, nullptr)) {
        const VoDataZone zone{firstPosition, data.size(), headBlob.size(), fileNumber, versionNumber};
        if (Failed(tailSet.Add(kItemDataZone, &zone, sizeof(zone)))) return {};
    }
    if (Failed(CVoImgTail::Build(tailSet, tailBytes))) return {};

    std::vector<uint8_t> file(headBlob);
    file.insert(file.end(), data.begin(), data.end());
    const uint64_t tailOffset = file.size();
    file.insert(file.end(), tailBytes.begin(), tailBytes.end());
    if (alignment && file.size() % alignment) file.resize(file.size() + alignment - file.size() % alignment, kPaddingByte);
    if (layout) {
        layout->headSize = static_cast<uint32_t>(headBlob.size());
        layout->tailOffset = tailOffset;
        layout->tailSize = static_cast<uint32_t>(tailBytes.size());
        layout->fileSize = file.size();
    }
    return file;
}

void FixBlobCrc(uint8_t* blob, uint32_t size) {
    StoreLe32(blob + kBlobCrcOffset, VoCrc32WithZeroField(blob, size, kBlobCrcOffset));
}

void FixTailCrc(uint8_t* tail, uint32_t size) {
    const uint32_t crcOffset = size - 4;
    StoreLe32(tail + crcOffset, VoCrc32WithZeroField(tail, size, crcOffset));
}

std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

TestImage SmallTestImage(uint32_t dataLength) {
    TestImage image;
    image.head = {{kItemImageSet, Pattern(176, 1)},
                  {kItemCompression, {2, 0, 0, 0, 3, 0, 0, 0}},
                  {kItemVersionIdentity, Pattern(16, 0x40)}};
    image.data = Pattern(dataLength, 0x80);
    image.tail = {{kItemFileLengths, Pattern(8, 0x20)}, {kItemDataEntry, Pattern(16, 0x30)}};
    image.firstPosition = 0x1000;
    image.fileNumber = 3;
    image.versionNumber = 1;
    return image;
}

}  // namespace imgmerge::test
