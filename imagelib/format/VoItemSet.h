// A set of tagged items (identifier + non-empty payload) in insertion order,
// and its serialized form, the item set blob:
//
//   0  magic            4  blob size        8  format version   12 CRC-32 (field as 0)
//   16 item count n     20 table length 8n  24 table offset u64 (44)
//   32 payload length   36 payload offset u64 (44 + 8n)
//   44 table: n x {u32 identifier, u32 length}, then the payloads packed in table order.
//
// A set either owns its payloads (copies them on Add and frees them) or points
// into a buffer that someone else keeps alive, which is how parsed blobs are held.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

constexpr uint32_t kBlobHeaderSize = 44;  // fixed part of an item set blob
constexpr uint32_t kItemEntrySize = 8;    // one table entry
constexpr uint32_t kBlobCrcOffset = 12;

// The first 16 bytes of a blob.
struct VoBlobHeader {
    uint32_t magic;
    uint32_t size;
    uint32_t version;
    uint32_t crc;
};

struct VoItem {
    uint32_t identifier;
    uint32_t length;
    const uint8_t* payload;
};

class CVoItemSet {
public:
    CVoItemSet() = default;
    ~CVoItemSet() { Uninit(); }
    CVoItemSet(const CVoItemSet&) = delete;
    CVoItemSet& operator=(const CVoItemSet&) = delete;

    // Refused (0x001) when already initialised.
    Result Init(bool ownsPayloads);
    // Forgets all items and returns to the uninitialised state; never fails.
    void Uninit();
    // Forgets all items, freeing owned payloads; 0x001 when not initialised.
    Result Clear();

    // Refused (0x001) when not initialised, for a null payload, a zero length,
    // an identifier already present, or a total length beyond 32 bits.
    Result Add(uint32_t identifier, const void* payload, uint32_t length);
    // The first item with that identifier; false when missing or not initialised.
    bool Find(uint32_t identifier, uint32_t* length, const uint8_t** payload) const;
    // All zero when out of range.
    VoItem GetAt(uint32_t index) const;

    bool IsInitialised() const { return m_initialised; }
    bool OwnsPayloads() const { return m_ownsPayloads; }
    uint32_t Count() const { return static_cast<uint32_t>(m_items.size()); }
    uint32_t TotalLength() const { return m_totalLength; }
    uint32_t TableLength() const { return Count() * kItemEntrySize; }

    // Writes the item table (8 x count bytes) and the packed payloads;
    // 0x001 when count or payload length differ from the set's.
    Result Serialize(uint8_t* table, uint32_t count, uint8_t* payloads, uint32_t payloadLength) const;
    // Adds the items of a table whose payloads lie packed in `payloads`, pointing
    // into that area.  Only for a set that does not own payloads; 0x001 when a
    // payload would end beyond `payloadLength`.  Identifiers are not checked for
    // duplicates: a parsed set keeps what the blob holds, lookups find the first.
    Result Load(const uint8_t* table, uint32_t count, const uint8_t* payloads, uint32_t payloadLength);

    // A new blob of the set's items; refused (0x001) for an empty or
    // uninitialised set, 0x008 when it cannot be allocated.
    static Result BuildBlob(uint32_t magic, uint32_t version, const CVoItemSet& set, std::vector<uint8_t>& blob);
    // Checks a blob (size >= 44, CRC, table and payload bounds) and loads its
    // items into `set`, which must be initialised without owning payloads and
    // then points into `blob`.  `header` (optional) receives the first 16 bytes.
    static Result ParseBlob(const uint8_t* blob, uint32_t size, CVoItemSet& set, VoBlobHeader* header);

private:
    struct Entry {
        uint32_t identifier;
        uint32_t length;
        const uint8_t* payload;
        std::unique_ptr<uint8_t[]> owned;  // set when the set owns the payload
    };

    bool m_initialised = false;
    bool m_ownsPayloads = false;
    uint32_t m_totalLength = 0;
    std::vector<Entry> m_items;
};

}  // namespace imgmerge
