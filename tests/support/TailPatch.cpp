/*
 * Changes items inside an image file without altering its length, and renews the CRCs that cover
 * the changed bytes. Items are found in two layouts: the tail, located backwards from its trailer,
 * and item set blobs, which carry their table behind a 44-byte header. Two tail items together
 * give the file offset of the volume blob, whose items are blobs themselves. RecomputeImageCrcs
 * works on bytes in memory, while the Patch functions read a whole file, let a callback edit one
 * payload and write the file back.
 */
#include "support/TailPatch.h"

#include <zlib.h>

#include <cstring>

#include "support/TempFolder.h"

namespace imgmerge::test {

namespace {

// Fuzz inputs come through here too: every read and write is bounded (0 outside).
uint32_t Le32(const std::string& s, size_t at) {
    // Anything outside the string reads as 0, which callers then meet as a zero count, size or
    // length. Testing at <= size first keeps the subtraction from wrapping, and memcpy allows
    // unaligned offsets.
    uint32_t v = 0;
    if (at <= s.size() && s.size() - at >= 4) std::memcpy(&v, s.data() + at, 4);
    return v;
}

void PutLe32(std::string& s, size_t at, uint32_t v) {
    if (at <= s.size() && s.size() - at >= 4) std::memcpy(s.data() + at, &v, 4);
}

// The end of the tail: just after the last trailer ("IMGF", size, version,
// CRC) whose size fits before it.
bool FindTailEnd(const std::string& file, size_t* end, uint32_t* size) {
    if (file.size() < 16) return false;
    // The scan goes backwards one byte at a time, so the last acceptable trailer wins and bytes
    // after it are tolerated. In a 100-byte file the first position tried is 84, the last that
    // leaves room for 16 bytes.
    for (size_t q = file.size() - 16 + 1; q-- > 0;) {
        if (std::memcmp(file.data() + q, "IMGF", 4) != 0 || q == 0) continue;
        const uint32_t t = Le32(file, q + 4);
        // A tail needs at least 44 bytes, 28 for the descriptor and 16 for the trailer, and can't
        // begin before the file does. A trailer at 484 with size 100 gives a tail from 400 to 500.
        if (Le32(file, q + 8) < 0x00020000u || t < 44 || t > q + 16) continue;
        *end = q + 16;
        *size = t;
        return true;
    }
    return false;
}

uint64_t Le64(const std::string& s, size_t at) {
    uint64_t v = 0;
    if (at <= s.size() && s.size() - at >= 8) std::memcpy(&v, s.data() + at, 8);
    return v;
}

// Where item `identifier`'s payload lies in the tail: offset and length.
bool FindTailItem(const std::string& file, uint32_t identifier, size_t* at, uint32_t* length, size_t* tailStart,
                  size_t* tailEnd) {
    uint32_t size = 0;
    if (!FindTailEnd(file, tailEnd, &size)) return false;
    *tailStart = *tailEnd - size;
    // The descriptor lies directly before the trailer: a tail ending at 500 has it at 456.
    const size_t descriptor = *tailEnd - 16 - 28;
    const uint32_t count = Le32(file, descriptor);
    const uint64_t tableOffset = Le32(file, descriptor + 8);
    // Payloads lie back to back in table order, so an item's place is this start plus the lengths
    // of the items before it. The sums are 64-bit so that large 32-bit fields can't wrap past the
    // checks below.
    uint64_t payload = *tailStart + uint64_t{Le32(file, descriptor + 20)};
    // Each table entry takes 8 bytes, so a larger count can't fit in the tail; this also bounds
    // the loop.
    if (count > size / 8) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = *tailStart + tableOffset + 8 * uint64_t{i};
        if (entry + 8 > *tailEnd) return false;
        const uint32_t id = Le32(file, entry), itemLength = Le32(file, entry + 4);
        if (payload + itemLength > *tailEnd) return false;
        if (id == identifier) {
            *at = static_cast<size_t>(payload);
            *length = itemLength;
            return true;
        }
        payload += itemLength;
    }
    return false;
}

// Item `identifier` of the item set blob at `blob`: payload offset and length.
bool FindBlobItem(const std::string& file, size_t blob, uint32_t identifier, size_t* at, uint32_t* length) {
    const uint64_t size = Le32(file, blob + 4);
    const uint32_t count = Le32(file, blob + 16);
    // The size test has to precede size - 44, which would wrap for a smaller blob. A size of 60
    // leaves room for at most 2 entries.
    if (blob + size > file.size() || size < 44 || count > (size - 44) / 8) return false;
    // Payloads start right after the table: with 2 entries that is blob + 60, and if the first
    // item is 10 bytes long the second starts at blob + 70.
    uint64_t payload = blob + 44 + 8 * uint64_t{count};
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = blob + 44 + 8 * size_t{i};
        const uint32_t itemLength = Le32(file, entry + 4);
        if (payload + itemLength > blob + size) return false;
        if (Le32(file, entry) == identifier) {
            *at = static_cast<size_t>(payload);
            *length = itemLength;
            return true;
        }
        payload += itemLength;
    }
    return false;
}

void StoreBlobCrc(std::string& file, size_t blob) {
    const uint32_t size = Le32(file, blob + 4);
    // The CRC field ends at byte 16, so a smaller blob has none to store; a blob reaching past the
    // file is left unchanged too.
    if (size < 16 || blob > file.size() || size > file.size() - blob) return;
    // The field lies within the bytes being summed, so it must be zero during the calculation.
    PutLe32(file, blob + 12, 0);
    PutLe32(file, blob + 12,
            static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(file.data() + blob), size)));
}

}  // namespace

void RecomputeImageCrcs(std::vector<uint8_t>& bytes) {
    std::string file(bytes.begin(), bytes.end());
    size_t entryAt = 0, zoneAt = 0, start = 0, end = 0;
    uint32_t entryLength = 0, zoneLength = 0;
    // Each part is renewed only if its layout holds, and a part that doesn't fit is skipped
    // without stopping the later ones.
    if (FindTailItem(file, 0x200101, &entryAt, &entryLength, &start, &end) && entryLength == 16 &&
        FindTailItem(file, 0x200103, &zoneAt, &zoneLength, &start, &end) && zoneLength == 32) {
        const uint64_t position = Le64(file, entryAt), plain = Le32(file, entryAt + 8);
        const uint64_t first = Le64(file, zoneAt), dataOffset = Le64(file, zoneAt + 16);
        // The position is translated into a file offset through the zone: position 1000 in a zone
        // that starts at 800 with its data at 512 gives 712.
        const uint64_t entry = dataOffset + (position - first);
        if (plain == Le32(file, entryAt + 12) && position >= first && entry < file.size() &&
            plain <= file.size() - entry && plain >= 44 && std::memcmp(file.data() + entry, "HMGF", 4) == 0 &&
            Le32(file, static_cast<size_t>(entry) + 4) == plain) {
            const size_t blob = static_cast<size_t>(entry);
            const uint32_t count = Le32(file, blob + 16);
            if (count <= (plain - 44) / 8) {
                size_t payload = blob + 44 + 8 * size_t{count};
                for (uint32_t i = 0; i < count; ++i) {
                    const uint32_t length = Le32(file, blob + 44 + 8 * size_t{i} + 4);
                    if (payload > blob + plain || length > blob + plain - payload) break;
                    // Only an item whose own size field equals its table length is treated as a
                    // nested blob. These come before the enclosing blob because its CRC covers
                    // theirs.
                    if (length >= 44 && Le32(file, payload + 4) == length) StoreBlobCrc(file, payload);
                    payload += length;
                }
            }
            StoreBlobCrc(file, blob);
        }
    }
    // The tail is searched again because the block above may have been skipped; from here
    // entryLength holds the tail's size.
    if (FindTailEnd(file, &end, &entryLength)) {
        start = end - entryLength;
        PutLe32(file, end - 4, 0);
        PutLe32(file, end - 4,
                static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(file.data() + start), entryLength)));
    }
    if (file.size() >= 44 && std::memcmp(file.data(), "IMGF", 4) == 0) {
        const uint32_t size = Le32(file, 4);
        if (size >= 44 && size <= file.size()) StoreBlobCrc(file, 0);
    }
    bytes.assign(file.begin(), file.end());
}

bool ReadTailItem(const std::string& path, uint32_t identifier, std::vector<uint8_t>* payload) {
    const std::string file = ReadWholeFile(path);
    size_t at = 0, start = 0, end = 0;
    uint32_t length = 0;
    if (!FindTailItem(file, identifier, &at, &length, &start, &end)) return false;
    payload->assign(file.begin() + at, file.begin() + at + length);
    return true;
}

bool PatchVolumeItem(const std::string& path, uint32_t volume, uint32_t identifier,
                     const std::function<void(std::vector<uint8_t>&)>& change) {
    std::string file = ReadWholeFile(path);
    size_t entryAt = 0, zoneAt = 0, start = 0, end = 0;
    uint32_t entryLength = 0, zoneLength = 0;
    if (!FindTailItem(file, 0x200101, &entryAt, &entryLength, &start, &end) || entryLength != 16 ||
        !FindTailItem(file, 0x200103, &zoneAt, &zoneLength, &start, &end) || zoneLength != 32)
        return false;
    const uint64_t position = Le64(file, entryAt), plain = Le32(file, entryAt + 8), stored = Le32(file, entryAt + 12);
    const uint64_t first = Le64(file, zoneAt), dataOffset = Le64(file, zoneAt + 16);
    if (plain != stored || position < first) return false;  // converted: not ours to patch
    const size_t entry = static_cast<size_t>(dataOffset + (position - first));
    if (entry + plain > file.size() || std::memcmp(file.data() + entry, "HMGF", 4) != 0) return false;
    size_t ext = 0, at = 0;
    uint32_t extLength = 0, length = 0;
    // The volume number is the item identifier in the outer blob, and the item found there is a
    // blob in which the wanted identifier is looked up.
    if (!FindBlobItem(file, entry, volume, &ext, &extLength) || !FindBlobItem(file, ext, identifier, &at, &length))
        return false;
    std::vector<uint8_t> bytes(file.begin() + at, file.begin() + at + length);
    change(bytes);
    // A new length would shift the payloads behind it and invalidate the tables, so it is refused
    // before anything is written to disk.
    if (bytes.size() != length) return false;
    std::memcpy(file.data() + at, bytes.data(), length);
    // The inner CRC goes first, since its bytes are part of what the outer one sums.
    StoreBlobCrc(file, ext);
    StoreBlobCrc(file, entry);
    return WriteWholeFile(path, file);
}

bool PatchTailItem(const std::string& path, uint32_t identifier,
                   const std::function<void(std::vector<uint8_t>&)>& change) {
    std::string file = ReadWholeFile(path);
    size_t end = 0;
    uint32_t size = 0;
    if (!FindTailEnd(file, &end, &size)) return false;
    const size_t start = end - size;
    const size_t descriptor = end - 16 - 28;
    const uint32_t count = Le32(file, descriptor);
    const uint32_t tableOffset = Le32(file, descriptor + 8);
    const uint32_t payloadOffset = Le32(file, descriptor + 20);
    size_t payload = start + payloadOffset;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = start + tableOffset + 8 * size_t{i};
        const uint32_t id = Le32(file, entry), length = Le32(file, entry + 4);
        if (id == identifier) {
            std::vector<uint8_t> bytes(file.begin() + payload, file.begin() + payload + length);
            change(bytes);
            if (bytes.size() != length) return false;
            std::memcpy(file.data() + payload, bytes.data(), length);
            // The tail's CRC is its last 4 bytes and is cleared first because the sum runs over
            // the whole tail, including this field.
            PutLe32(file, end - 4, 0);
            PutLe32(file, end - 4,
                    static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(file.data() + start), size)));
            return WriteWholeFile(path, file);
        }
        payload += length;
    }
    return false;
}

}  // namespace imgmerge::test
