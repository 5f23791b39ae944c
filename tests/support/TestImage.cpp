/*
 * Puts the bytes of small image files together in memory. A TestImage collects head items, data
 * and tail items; AddDataEntry can store a volume blob behind the data and replace the items that
 * describe it, and Build joins and pads the parts. AddDataEntry has to run once the data and
 * firstPosition are final, as the entry's position comes from both. After editing built bytes, a
 * test calls FixBlobCrc or FixTailCrc.
 */
#include "support/TestImage.h"

#include <algorithm>
#include <cstring>

#include "imagelib/format/LittleEndian.h"
#include "imagelib/codec/Md5Digest.h"
#include "imagelib/codec/VoDataConvertAes.h"
#include "imagelib/codec/VoDataConvertFastLz.h"
#include "imagelib/codec/VoDataConvertLZ4.h"
#include "imagelib/codec/VoDataConvertZlib.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/file/VoImgHead.h"
#include "imagelib/file/VoImgTail.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge::test {

namespace {

// Stops at the first refused item and leaves the earlier ones in the set, so the caller has to
// drop the set on false.
bool AddAll(CVoItemSet& set, const std::vector<TestItem>& items) {
    for (const TestItem& item : items) {
        if (Failed(set.Add(item.identifier, item.payload.data(), static_cast<uint32_t>(item.payload.size()))))
            return false;
    }
    return true;
}

// Removes the items of that identifier first, so none is left twice; the new one goes to the end
// of the list, not to the old place.
void SetItem(std::vector<TestItem>& items, uint32_t identifier, std::vector<uint8_t> payload) {
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const TestItem& item) { return item.identifier == identifier; }),
                items.end());
    items.push_back({identifier, std::move(payload)});
}

bool Compress(const std::vector<uint8_t>& plain, const TestConversion& conversion, std::vector<uint8_t>& out) {
    CVoDataConvertZlib zlib;
    CVoDataConvertFastLz fastLz;
    CVoDataConvertLZ4 lz4;
    IVoDataConverter* compressor = nullptr;
    Result r = RC_OK;
    if (conversion.method == 0) {
        // Settings below 8 pass 1, the others 3; r carries a refusal down to the Convert call,
        // which is then skipped.
        r = zlib.PrepareCompress(conversion.setting < 8 ? 1 : 3);
        compressor = &zlib;
    } else if (conversion.method == 1) {
        compressor = &fastLz;
    } else if (conversion.method == 2) {
        compressor = &lz4;
    }
    if (!compressor) {
        out = plain;
        return true;
    }
    const uint32_t size = static_cast<uint32_t>(plain.size());
    // At least one byte, so that data() points at real room even when the bound is 0.
    std::vector<uint8_t> room(std::max<uint64_t>(compressor->StoredBound(size), 1));
    const uint8_t* output = nullptr;
    uint32_t length = 0;
    if (Succeeded(r)) r = compressor->Convert(plain.data(), size, room.data(), uint32_t(room.size()), &output, &length);
    if (Succeeded(r)) out.assign(output, output + length);
    return Succeeded(r);
}

}  // namespace

bool EncodeBlock(const std::vector<uint8_t>& plain, const TestConversion& conversion, std::vector<uint8_t>& stored) {
    if (!Compress(plain, conversion, stored)) return false;
    if (conversion.password.empty()) return true;
    CVoDataConvertAes aes;
    // The key is the password's UTF-16 bytes without a terminator: two characters give 4 bytes.
    const uint32_t keyBytes = static_cast<uint32_t>(conversion.password.size() * sizeof(char16_t));
    if (Failed(aes.SetKey(conversion.password.data(), keyBytes, VO_AES_CBC))) return false;
    std::vector<uint8_t> encrypted(CVoDataConvertAes::Bound(stored.size()));
    const uint8_t* output = nullptr;
    uint32_t length = 0;
    if (Failed(aes.Convert(stored.data(), static_cast<uint32_t>(stored.size()), encrypted.data(),
                           static_cast<uint32_t>(encrypted.size()), &output, &length)))
        return false;
    encrypted.resize(length);
    stored.swap(encrypted);
    return true;
}

// Builds and encodes the blob before touching the image, so a refusal up to there leaves it
// unchanged. A second call appends another block and points the entry at that one; the older bytes
// stay in the data.
bool AddDataEntry(TestImage& image, const std::vector<TestItem>& volumes, const TestConversion& conversion,
                  std::vector<uint8_t>* storedOut) {
    CVoItemSet set;
    std::vector<uint8_t> blob, stored;
    if (Failed(set.Init(true))) return false;
    for (const TestItem& volume : volumes)
        if (Failed(set.Add(volume.identifier, volume.payload.data(), static_cast<uint32_t>(volume.payload.size()))))
            return false;
    if (Failed(CVoItemSet::BuildBlob(kMagicDataEntry, kDataEntryVersion, set, blob))) return false;
    if (!EncodeBlock(blob, conversion, stored)) return false;

    // Taken before the insert, while data.size() is still the offset of the new block: 100 bytes
    // of data and a firstPosition of 0x1000 give 0x1064.
    const VoDataEntry entry{image.firstPosition + image.data.size(), static_cast<uint32_t>(blob.size()),
                            static_cast<uint32_t>(stored.size())};
    image.data.insert(image.data.end(), stored.begin(), stored.end());
    const auto* entryBytes = reinterpret_cast<const uint8_t*>(&entry);
    SetItem(image.tail, kItemDataEntry, std::vector<uint8_t>(entryBytes, entryBytes + sizeof(entry)));
    // Old descriptions go first, such as the compression item of SmallTestImage, or a plain block
    // would still be announced as compressed.
    image.head.erase(std::remove_if(image.head.begin(), image.head.end(),
                                    [](const TestItem& item) {
                                        return item.identifier == kItemCompression ||
                                               item.identifier == kItemPasswordCheck;
                                    }),
                     image.head.end());
    if (conversion.method >= 0) {
        std::vector<uint8_t> compression(8);
        StoreLe32(compression.data(), static_cast<uint32_t>(conversion.method));
        StoreLe32(compression.data() + 4, conversion.setting);
        image.head.push_back({kItemCompression, compression});
    }
    if (!conversion.password.empty()) {
        // Four zero bytes, then the 16-byte MD5 of the same UTF-16 bytes that EncodeBlock uses as
        // the AES key.
        std::vector<uint8_t> check(20, 0);
        if (Failed(ComputeMd5Digest(conversion.password.data(), conversion.password.size() * sizeof(char16_t),
                                    check.data() + 4)))
            return false;
        image.head.push_back({kItemPasswordCheck, check});
    }
    if (storedOut) *storedOut = stored;
    return true;
}

// The head is built before the tail because the data zone records the head blob's size. On a
// refusal `layout` is left as it was.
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
    // With an alignment of 4096, 5000 bytes are 904 past a multiple and grow by 3192 to 8192.
    // Testing for 0 first keeps the modulo from dividing by zero.
    if (alignment && file.size() % alignment)
        file.resize(file.size() + alignment - file.size() % alignment, kPaddingByte);
    if (layout) {
        layout->headSize = static_cast<uint32_t>(headBlob.size());
        layout->tailOffset = tailOffset;
        layout->tailSize = static_cast<uint32_t>(tailBytes.size());
        layout->fileSize = file.size();
    }
    return file;
}

// The sum takes the CRC field as zero, so the stale value in it does not matter and a repeated
// call gives the same result.
void FixBlobCrc(uint8_t* blob, uint32_t size) {
    StoreLe32(blob + kBlobCrcOffset, VoCrc32WithZeroField(blob, size, kBlobCrcOffset));
}

// The CRC lies in the last 4 bytes, so `size` must be the tail's length without padding (layout's
// tailSize), and at least 4.
void FixTailCrc(uint8_t* tail, uint32_t size) {
    const uint32_t crcOffset = size - 4;
    StoreLe32(tail + crcOffset, VoCrc32WithZeroField(tail, size, crcOffset));
}

std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    // The cast wraps at 256: from seed 0x80 the byte at index 128 is 0 again.
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

// The data entry here is a mere pattern that points at no stored block until AddDataEntry replaces
// it.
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
