// The block hash file beside a set: a crafted file is read as a backup reads
// it, and hashes the input names are written and read back.  Byte 0: bits
// 0-5 the number of blocks the described version holds (63: a million), bit
// 7 the crafted file's trailer gets the right entry count and CRC; the rest
// is the file.  A file with more entries than the version has blocks is
// never used, whatever its CRC; hashes written are read back as written.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/format/VoCrc32.h"
#include "support/TempFolder.h"
#include "support/VolumeReadFuzz.h"
#include "tools/imgmerge/engine/BlockHashFile.h"

using namespace imgmerge;
using namespace imgmerge::host;

namespace {

constexpr size_t kHeaderSize = 8 + 4 + 4 + 16 + sizeof(VoVersionRecord);
constexpr size_t kEntrySize = 4 + 4 + 16;
constexpr size_t kTrailerSize = 16;
constexpr uint32_t kManyBlocks = 1u << 20;

const std::string& WorkFolder() {
    static const test::TempFolder folder;
    return folder.Path();
}

// The trailer a writer would have put behind the entries.
void FixTrailer(std::vector<uint8_t>& file) {
    if (file.size() < kHeaderSize + kTrailerSize) return;
    const uint64_t entries = (file.size() - kHeaderSize - kTrailerSize) / kEntrySize;
    file.resize(kHeaderSize + entries * kEntrySize + kTrailerSize);
    const uint32_t crc = VoCrc32(file.data() + kHeaderSize, entries * kEntrySize);
    std::memcpy(file.data() + file.size() - kTrailerSize, &entries, 8);
    std::memcpy(file.data() + file.size() - 8, &crc, 4);
    std::memset(file.data() + file.size() - 4, 0, 4);
}

void ReadCrafted(const uint8_t* data, size_t size, uint64_t blocks) {
    std::vector<uint8_t> file(data + 1, data + size);
    if (data[0] & 0x80) FixTrailer(file);
    const std::string path = WorkFolder() + "/.crafted.hashes";
    fuzz::Require(fuzz::WriteBytes(path, file), "writing the crafted file");
    BlockHashKey key{};
    if (!ReadBlockHashKey(path, &key)) return;
    CBlockHashReader reader;
    if (!reader.Open(path, key, blocks)) return;
    const uint64_t entries = (file.size() - kHeaderSize - kTrailerSize) / kEntrySize;
    fuzz::Require(entries <= blocks, "a hash file with more entries than its version has blocks was used");
    BlockHash hash{};
    for (uint32_t block = 0; block < std::min<uint64_t>(blocks, 4096); ++block) (void)reader.Find(0, block, &hash);
}

// Hashes of the blocks the input's bytes name, written, then read back.
void RoundTrip(const uint8_t* data, size_t size) {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (size_t i = 1; i + 1 < size && blocks.size() < 256; i += 2) blocks.emplace_back(data[i] & 3, data[i + 1]);
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    const std::string path = WorkFolder() + "/.written.hashes";
    ::unlink(path.c_str());
    BlockHashKey key{};
    key.setId[0] = data[0];
    key.version.lastFileNumber = static_cast<uint32_t>(size);
    CBlockHashWriter writer;
    fuzz::Require(writer.Create(path), "creating a hash file");
    for (const auto& [volume, block] : blocks) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(volume), static_cast<uint8_t>(block)};
        writer.Add(volume, block, HashOfBlock(bytes, sizeof bytes));
    }
    fuzz::Require(writer.Commit(key, 4), "committing a hash file");
    if (!blocks.empty()) {
        CBlockHashReader fewer;
        fuzz::Require(!fewer.Open(path, key, blocks.size() - 1), "a hash file with one entry too many was used");
    }
    CBlockHashReader reader;
    fuzz::Require(reader.Open(path, key, blocks.size()), "a hash file just written cannot be read");
    for (const auto& [volume, block] : blocks) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(volume), static_cast<uint8_t>(block)};
        BlockHash hash{};
        fuzz::Require(reader.Find(volume, block, &hash) && hash == HashOfBlock(bytes, sizeof bytes),
                      "a hash read back differs from the one written");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t choice = data[0] & 0x3F;
    ReadCrafted(data, size, choice == 0x3F ? kManyBlocks : choice);
    RoundTrip(data, size);
    return 0;
}
