/*
 * Keeps a list of tagged payloads and converts it to and from one checksummed blob. For writing, a
 * set is initialised, filled through Add and handed to BuildBlob, which sizes the buffer, has
 * Serialize fill in table and payloads, and seals the result with the CRC. For reading, ParseBlob
 * checks the CRC and the bounds, then Load makes entries that point into the blob, so the blob
 * must outlive their use. Both directions rely on m_totalLength being the sum of the entry
 * lengths, so whatever changes the list must update it too.
 */
#include "imagelib/format/VoItemSet.h"

#include <cstring>
#include <limits>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoCrc32.h"

namespace imgmerge {

namespace {

// Offsets of the descriptor fields inside a blob.
constexpr uint32_t kOffMagic = 0, kOffSize = 4, kOffVersion = 8;
// The two offset fields are 8 bytes wide: the table offset fills 24 to 31 and the payload offset
// 36 to 43, which ends the header at 44.
constexpr uint32_t kOffCount = 16, kOffTableLength = 20, kOffTableOffset = 24;
constexpr uint32_t kOffPayloadLength = 32, kOffPayloadOffset = 36;

}  // namespace

Result CVoItemSet::Init(bool ownsPayloads) {
    Result nRet = RC_OK;
    do {
        if (m_initialised) VO_FAIL(nRet, RC_FAILED);
        m_ownsPayloads = ownsPayloads;
        m_totalLength = 0;
        m_items.clear();
        m_initialised = true;
    } while (false);
    return nRet;
}

void CVoItemSet::Uninit() {
    m_items.clear();
    m_totalLength = 0;
    m_ownsPayloads = false;
    m_initialised = false;
}

Result CVoItemSet::Clear() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_FAILED);
        m_items.clear();
        m_totalLength = 0;
    } while (false);
    return nRet;
}

Result CVoItemSet::Add(uint32_t identifier, const void* payload, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !payload || length == 0) VO_FAIL(nRet, RC_FAILED);
        if (Find(identifier, nullptr, nullptr)) VO_FAIL(nRet, RC_FAILED);
        // The blob that carries the set counts its payload bytes in 32 bits.
        if (length > std::numeric_limits<uint32_t>::max() - m_totalLength) VO_FAIL(nRet, RC_FAILED);
        Entry entry{identifier, length, static_cast<const uint8_t*>(payload), nullptr};
        if (m_ownsPayloads) {
            entry.owned.reset(new (std::nothrow) uint8_t[length]);
            if (!entry.owned) VO_FAIL(nRet, RC_NO_MEMORY);
            std::memcpy(entry.owned.get(), payload, length);
            // The bytes sit in their own heap block, so this pointer stays valid when the vector
            // regrows and moves its entries.
            entry.payload = entry.owned.get();
        }
        try {
            m_items.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // Counted only after the item is stored, so a failed Add leaves the total in step with the
        // list.
        m_totalLength += length;
    } while (false);
    return nRet;
}

// Scans from the front and stops at the first match. Null output pointers are allowed, which lets
// Add use it as a plain presence test; the outputs stay untouched when nothing matches.
bool CVoItemSet::Find(uint32_t identifier, uint32_t* length, const uint8_t** payload) const {
    if (m_initialised) {
        for (const Entry& entry : m_items) {
            if (entry.identifier != identifier) continue;
            if (length) *length = entry.length;
            if (payload) *payload = entry.payload;
            return true;
        }
    }
    return false;
}

VoItem CVoItemSet::GetAt(uint32_t index) const {
    if (index >= m_items.size()) return VoItem{0, 0, nullptr};
    const Entry& entry = m_items[index];
    return VoItem{entry.identifier, entry.length, entry.payload};
}

Result CVoItemSet::Serialize(uint8_t* table, uint32_t count, uint8_t* payloads, uint32_t payloadLength) const {
    Result nRet = RC_OK;
    do {
        if (count != Count() || payloadLength != m_totalLength) VO_FAIL(nRet, RC_FAILED);
        if ((count && !table) || (payloadLength && !payloads)) VO_FAIL(nRet, RC_FAILED);
        uint32_t offset = 0;
        for (const Entry& entry : m_items) {
            StoreLe32(table, entry.identifier);
            StoreLe32(table + 4, entry.length);
            table += kItemEntrySize;
            // Payloads are packed without gaps: lengths 3 and 5 go to offsets 0 and 3, 8 bytes in
            // all.
            std::memcpy(payloads + offset, entry.payload, entry.length);
            offset += entry.length;
        }
    } while (false);
    return nRet;
}

Result CVoItemSet::Load(const uint8_t* table, uint32_t count, const uint8_t* payloads, uint32_t payloadLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || m_ownsPayloads) VO_FAIL(nRet, RC_FAILED);
        if (count && (!table || !payloads)) VO_FAIL(nRet, RC_FAILED);
        // Check every entry before adding any, so that a refused table leaves the set as it was.
        uint64_t end = 0;
        // Summed in 64 bits, so that even 2^32 - 1 lengths of 32 bits each cannot wrap round and
        // slip past the two limits below.
        for (uint32_t i = 0; i < count; ++i) end += LoadLe32(table + size_t{i} * kItemEntrySize + 4);
        // A smaller sum passes: lengths 3 and 5 with a payload area of 10 leave the last 2 bytes
        // unused.
        if (end > payloadLength) VO_FAIL(nRet, RC_FAILED);
        if (end > std::numeric_limits<uint32_t>::max() - m_totalLength) VO_FAIL(nRet, RC_FAILED);
        try {
            // Reserving first means push_back below needs no new memory, so the loop cannot stop
            // halfway with part of the table added.
            m_items.reserve(m_items.size() + count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        } catch (const std::length_error&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t offset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* entry = table + size_t{i} * kItemEntrySize;
            const uint32_t length = LoadLe32(entry + 4);
            m_items.push_back(Entry{LoadLe32(entry), length, payloads + offset, nullptr});
            offset += length;
        }
        m_totalLength += offset;
    } while (false);
    return nRet;
}

Result CVoItemSet::BuildBlob(uint32_t magic, uint32_t version, const CVoItemSet& set, std::vector<uint8_t>& blob) {
    Result nRet = RC_OK;
    do {
        if (!set.IsInitialised() || set.Count() == 0) VO_FAIL(nRet, RC_FAILED);
        const uint64_t tableLength = uint64_t{set.Count()} * kItemEntrySize;
        // Two items of 3 and 5 bytes give 44 + 16 + 8 = 68, with the payloads starting at 60.
        const uint64_t size = kBlobHeaderSize + tableLength + set.TotalLength();
        if (size > std::numeric_limits<uint32_t>::max()) VO_FAIL(nRet, RC_FAILED);
        try {
            blob.assign(size, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint8_t* p = blob.data();
        const uint32_t count = set.Count();
        const uint32_t payloadOffset = kBlobHeaderSize + static_cast<uint32_t>(tableLength);
        StoreLe32(p + kOffCount, count);
        StoreLe32(p + kOffTableLength, static_cast<uint32_t>(tableLength));
        StoreLe64(p + kOffTableOffset, kBlobHeaderSize);
        StoreLe32(p + kOffPayloadLength, set.TotalLength());
        StoreLe64(p + kOffPayloadOffset, payloadOffset);
        VO_CHECK(nRet, set.Serialize(p + kBlobHeaderSize, count, p + payloadOffset, set.TotalLength()));
        StoreLe32(p + kOffMagic, magic);
        StoreLe32(p + kOffSize, static_cast<uint32_t>(size));
        StoreLe32(p + kOffVersion, version);
        // Must come last, since the CRC covers all the other bytes, header fields included.
        StoreLe32(p + kBlobCrcOffset, VoCrc32(p, blob.size()));  // the field is still 0 here
    } while (false);
    // A failure also empties whatever the caller's vector held before the call.
    if (Failed(nRet)) blob.clear();
    return nRet;
}

Result CVoItemSet::ParseBlob(const uint8_t* blob, uint32_t size, CVoItemSet& set, VoBlobHeader* header) {
    Result nRet = RC_OK;
    do {
        if (!blob || size < kBlobHeaderSize) VO_FAIL(nRet, RC_FAILED);
        if (!set.IsInitialised() || set.OwnsPayloads()) VO_FAIL(nRet, RC_FAILED);
        const uint32_t storedCrc = LoadLe32(blob + kBlobCrcOffset);
        // Done before any count is read. The CRC runs over all `size` bytes, so the caller must
        // pass exactly the length the blob was built with.
        if (VoCrc32WithZeroField(blob, size, kBlobCrcOffset) != storedCrc) VO_FAIL(nRet, RC_FAILED);
        const uint32_t count = LoadLe32(blob + kOffCount);
        const uint32_t tableLength = LoadLe32(blob + kOffTableLength);
        const uint32_t payloadLength = LoadLe32(blob + kOffPayloadLength);
        // The offset fields are not used: the table follows the header, the payloads the table.
        if (uint64_t{count} * kItemEntrySize != tableLength) VO_FAIL(nRet, RC_FAILED);
        if (uint64_t{kBlobHeaderSize} + tableLength + payloadLength > size) VO_FAIL(nRet, RC_FAILED);
        const uint8_t* table = blob + kBlobHeaderSize;
        VO_CHECK(nRet, set.Load(table, count, table + tableLength, payloadLength));
        // Filled only once the items are loaded; magic and version are handed out as read, for the
        // caller to judge.
        if (header) {
            header->magic = LoadLe32(blob + kOffMagic);
            header->size = LoadLe32(blob + kOffSize);
            header->version = LoadLe32(blob + kOffVersion);
            header->crc = storedCrc;
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
