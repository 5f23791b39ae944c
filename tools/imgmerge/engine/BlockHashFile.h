// The block hashes of a set's newest version, kept beside the set in
// DIR/.NAME.hashes so that an incremental proves a block unchanged without
// decoding the earlier version's copy.
//
// For every block a version's volumes hold (in volume, then block order) the
// file keeps the XXH3-128 hash of its plain form (bitmap, then units).  It
// names the version it describes by the set's identifier and the version's
// record; a file that names another version, or whose CRC does not match, is
// not used, and the backup then compares by decoding, as without one.  Only
// this program reads it: the set's other readers never need it, and a lost
// file costs one decoding backup.
//
//   header  "IMGHASH1", u32 volume count, u32 0, set identifier (16 bytes),
//           version record (32 bytes)
//   entries u32 volume, u32 block, 16-byte hash, in ascending order
//   trailer u64 entry count, u32 CRC-32 of the entries, u32 0
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imagelib/format/VoImgFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

struct BlockHash {
    uint8_t bytes[16];
    bool operator==(const BlockHash&) const = default;
};

// The hash of a block's plain form.
BlockHash HashOfBlock(const uint8_t* plain, size_t length);

// What a hash file describes.
struct BlockHashKey {
    uint8_t setId[16];
    VoVersionRecord version;
};

// DIR/.NAME.hashes: the hashes of the newest version, which an incremental builds on.
std::string BlockHashPath(const std::string& folder, const std::string& name);
// DIR/.NAME.full.hashes: those of the last full version, which a differential builds on.
std::string FullBlockHashPath(const std::string& folder, const std::string& name);

// A copy of the hash file `from` under the name `to` (made new, mode 0600, then
// put under its name), so that the hashes of a full outlive the incrementals after it.
bool CopyBlockHashes(const std::string& from, const std::string& to);

// The key in the header of the hash file at `path`, the rest unchecked; false
// when there is no such file (or a link) or its header is not one.
bool ReadBlockHashKey(const std::string& path, BlockHashKey* key);

// A merge renumbers the newest version without changing a byte it restores:
// the hashes stay true, and the file is made to name the version by its new
// record.  True when the file named `from` and now names `to`.
bool RenumberBlockHashes(const std::string& path, const VoVersionRecord& from, const VoVersionRecord& to);

class CBlockHashReader {
public:
    CBlockHashReader() = default;
    ~CBlockHashReader();
    CBlockHashReader(const CBlockHashReader&) = delete;
    CBlockHashReader& operator=(const CBlockHashReader&) = delete;

    // True when the file exists, is whole and describes `key`, whose version
    // holds `maxEntries` blocks (no more entries are believed); a reader that
    // is not usable finds nothing.
    bool Open(const std::string& path, const BlockHashKey& key, uint64_t maxEntries);
    bool Usable() const { return m_file != nullptr; }
    // The hash of a block; asked in ascending (volume, block) order.
    bool Find(uint32_t volume, uint32_t block, BlockHash* hash);
    void Close();

private:
    struct Entry {
        uint32_t volume;
        uint32_t block;
        BlockHash hash;
    };
    bool CheckWhole(uint64_t maxEntries, uint64_t* entries);
    bool Next();

    std::FILE* m_file = nullptr;
    uint64_t m_left = 0;  // entries not read yet
    bool m_have = false;  // m_entry holds the entry read last
    Entry m_entry{};
};

class CBlockHashWriter {
public:
    CBlockHashWriter() = default;
    ~CBlockHashWriter();
    CBlockHashWriter(const CBlockHashWriter&) = delete;
    CBlockHashWriter& operator=(const CBlockHashWriter&) = delete;

    // Starts a new file beside `path` under a temporary name (new, mode 0600).
    bool Create(const std::string& path);
    // Entries in ascending (volume, block) order.
    void Add(uint32_t volume, uint32_t block, const BlockHash& hash);
    // Writes header and trailer, and puts the file under its name.
    bool Commit(const BlockHashKey& key, uint32_t volumes);
    // Removes an unfinished file.
    void Abandon();
    // A write failed: Commit will not put the file under its name.
    bool Broken() const { return m_failed; }

private:
    void Put(const void* bytes, size_t length);
    bool Flush();

    int m_fd = -1;
    bool m_unnamed = false;  // made with O_TMPFILE: no name to remove
    std::string m_path;
    std::string m_temporary;
    std::vector<uint8_t> m_buffer;
    uint32_t m_crc = 0;
    uint64_t m_entries = 0;
    bool m_failed = false;
};

}  // namespace imgmerge::host
