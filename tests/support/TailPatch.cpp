#include "support/TailPatch.h"

#include <zlib.h>

#include <cstring>

#include "support/TempFolder.h"

namespace imgmerge::test {

namespace {

uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

void PutLe32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// The end of the tail: just after the last trailer ("IMGF", size, version,
// CRC) whose size fits before it.
bool FindTailEnd(const std::string& file, size_t* end, uint32_t* size) {
    for (size_t q = file.size() >= 16 ? file.size() - 16 : 0; q-- > 0;) {
        if (std::memcmp(file.data() + q, "IMGF", 4) != 0 || q == 0) continue;
        const uint32_t t = Le32(file, q + 4);
        if (Le32(file, q + 8) < 0x00020000u || t < 44 || t > q + 16) continue;
        *end = q + 16;
        *size = t;
        return true;
    }
    return false;
}

uint64_t Le64(const std::string& s, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}

// Where item `identifier`'s payload lies in the tail: offset and length.
bool FindTailItem(const std::string& file, uint32_t identifier, size_t* at, uint32_t* length, size_t* tailStart,
                  size_t* tailEnd) {
    uint32_t size = 0;
    if (!FindTailEnd(file, tailEnd, &size)) return false;
    *tailStart = *tailEnd - size;
    const size_t descriptor = *tailEnd - 16 - 28;
    const uint32_t count = Le32(file, descriptor);
    const uint32_t tableOffset = Le32(file, descriptor + 8);
    size_t payload = *tailStart + Le32(file, descriptor + 20);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = *tailStart + tableOffset + 8 * size_t{i};
        const uint32_t id = Le32(file, entry), itemLength = Le32(file, entry + 4);
        if (id == identifier) {
            *at = payload;
            *length = itemLength;
            return payload + itemLength <= file.size();
        }
        payload += itemLength;
    }
    return false;
}

// Item `identifier` of the item set blob at `blob`: payload offset and length.
bool FindBlobItem(const std::string& file, size_t blob, uint32_t identifier, size_t* at, uint32_t* length) {
    const uint32_t count = Le32(file, blob + 16);
    size_t payload = blob + 44 + 8 * size_t{count};
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = blob + 44 + 8 * size_t{i};
        if (Le32(file, entry) == identifier) {
            *at = payload;
            *length = Le32(file, entry + 4);
            return payload + *length <= blob + Le32(file, blob + 4);
        }
        payload += Le32(file, entry + 4);
    }
    return false;
}

void StoreBlobCrc(std::string& file, size_t blob) {
    const uint32_t size = Le32(file, blob + 4);
    PutLe32(file, blob + 12, 0);
    PutLe32(file, blob + 12, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(file.data() + blob), size)));
}

}  // namespace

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
    if (!FindBlobItem(file, entry, volume, &ext, &extLength) || !FindBlobItem(file, ext, identifier, &at, &length))
        return false;
    std::vector<uint8_t> bytes(file.begin() + at, file.begin() + at + length);
    change(bytes);
    if (bytes.size() != length) return false;
    std::memcpy(file.data() + at, bytes.data(), length);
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
