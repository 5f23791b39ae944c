/*
 * Reads one version of an image set at a time and checks its stored data. m_files holds the files
 * and knows which last file is current; m_volData holds the decoding chain and volume data of that
 * file, and the accessors handed out work on it. Open builds m_volData, SelectLastFile reloads it
 * for another version, and Close drops it and clears m_files. CheckImage uses the same accessors
 * to go through volumes, zones and blocks, comparing counts, sizes and CRCs, and then reads the
 * maps of FAT and NTFS volumes.
 */
#include "imagelib/image/VoImgUser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "frame/Trace.h"
#include "imagelib/codec/CodecChain.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/codec/Md5Digest.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imagelib/volume/VoVolDataUser.h"
#include "imagelib/volume/VoVolFatAccessor.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "imagelib/volume/VoVolNtfsAccessor.h"

namespace imgmerge {

namespace {

constexpr uint32_t kPasswordCheckSize = 20;  // u32 encryption type, MD5 digest
// Steps over the encryption type, so that only the digest is compared.
constexpr uint32_t kDigestOffset = 4;
constexpr uint32_t kCompressionSize = 8;  // u32 method, u32 setting
constexpr uint32_t kRecordSize = sizeof(VoVersionRecord);

// The zone list of an accessor (the first call is the size query).
Result GetZones(IVoVolNorAccessor* accessor, std::vector<VoBlockZoneInfo>* zones) {
    Result nRet = RC_OK;
    do {
        uint32_t count = 0;
        // A query without a buffer may return an error and still give the count, so the result
        // matters only when the count is 0. A count of 0 with success is an empty list.
        nRet = accessor->GetBlockZones(nullptr, 0, &count);
        if (count == 0) {
            if (Failed(nRet)) VO_TRACE_RET(nRet);
            zones->clear();
            break;
        }
        try {
            zones->resize(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, accessor->GetBlockZones(zones->data(), count, &count));
    } while (false);
    return nRet;
}

}  // namespace

// After Close the pointer is already null and the second call does nothing; it matters only when
// the object was not open.
CVoImgUser::~CVoImgUser() {
    if (m_open) Close();
    ReleaseVolData();
}

void CVoImgUser::ReleaseVolData() {
    if (!m_volData) return;
    // An accessor still holding the object finds it uninitialised.
    m_volData->Uninit();
    m_volData->Release();
    m_volData = nullptr;
}

Result CVoImgUser::AddImageFile(const char16_t* path) { return VO_TRACED(m_files.AddImageFile(path)); }

// The callback is kept here as well because GetVolAccessor passes it to each accessor it makes. It
// is stored only once m_files has accepted it, so the two cannot differ.
Result CVoImgUser::SetFileCallback(VoImgCallbackFn function, uintptr_t context) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_files.SetFileCallback(function, context));
        m_callback = function;
        m_callbackContext = context;
    } while (false);
    return nRet;
}

// Capacity and count are in records, while the item underneath is measured in bytes.
Result CVoImgUser::GetVersionRecords(void* buffer, uint32_t capacity, uint32_t* count) {
    Result nRet = RC_OK;
    do {
        if (!count) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint64_t bytes = uint64_t{capacity} * kRecordSize;
        // The product is formed in 64 bits; one that does not fit in 32 is passed on as 0, where a
        // plain cast would wrap it to some unrelated smaller size.
        const uint32_t size = bytes > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(bytes);
        uint32_t length = 0;
        // The count is taken from the length whether or not the read succeeded, so a call that
        // only asks for the size gets its answer too. Bytes short of a whole record are not
        // counted.
        nRet = m_files.GetCurrentItem(kItemVersionRecords, buffer, size, &length, false);
        *count = length / kRecordSize;
    } while (false);
    return nRet;
}

// The last argument selects the head items; GetTailItem passes false to read the tail of the same
// file.
Result CVoImgUser::GetItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length) {
    return m_files.GetCurrentItem(identifier, buffer, size, length, true);
}

Result CVoImgUser::GetTailItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length) {
    return m_files.GetCurrentItem(identifier, buffer, size, length, false);
}

// Before Open this only changes the current file, and Open later builds the volume data from it.
// Once open, the volume data are reloaded in place, so m_volData stays the same object for
// accessors that hold it.
Result CVoImgUser::SelectLastFile(uint32_t fileNumber) {
    Result nRet = RC_OK;
    // Both values must be taken before SelectCurrent changes them, as they are the way back if the
    // reload fails.
    const bool hadCurrent = m_files.HasCurrent();
    const uint32_t previous = m_files.CurrentFileNumber();
    do {
        if (hadCurrent && previous == fileNumber) break;  // shown already
        VO_CHECK(nRet, m_files.SelectCurrent(fileNumber));
        if (!m_open) break;
        nRet = m_volData->Reload(&m_files);
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            // Go back to the version shown before, so that the user stays usable.
            if (hadCurrent) {
                // Errors on the way back are only traced: the caller gets the reload error even
                // when the previous version is shown again.
                VO_TRACE_TEMP(m_files.SelectCurrent(previous));
                VO_TRACE_TEMP(m_volData->Reload(&m_files));
            }
        }
    } while (false);
    return nRet;
}

Result CVoImgUser::CheckPassword(const char16_t* password, uint32_t passwordBytes) {
    Result nRet = RC_OK;
    do {
        if (!password || passwordBytes == 0) break;  // no password: nothing to decrypt
        uint8_t check[kPasswordCheckSize] = {};
        uint32_t length = 0;
        if (Failed(m_files.GetCurrentItem(kItemPasswordCheck, check, sizeof(check), &length, true)))
            VO_FAIL(nRet, RC_PASSWORD_MISMATCH);  // a password for a set that has none
        uint8_t digest[kMd5DigestSize] = {};
        VO_CHECK(nRet, ComputeMd5Digest(password, passwordBytes, digest));
        // Compares bytes 4 to 19 of the item. CRYPTO_memcmp takes equally long wherever the first
        // difference lies, unlike memcmp.
        if (CRYPTO_memcmp(digest, check + kDigestOffset, kMd5DigestSize) != 0) VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
    } while (false);
    return nRet;
}

Result CVoImgUser::SetUpChain(const char16_t* password, uint32_t passwordBytes) {
    Result nRet = RC_OK;
    do {
        // Checked before the chain is built, so that a wrong password is reported as such and not
        // as damaged data during decoding.
        VO_CHECK(nRet, CheckPassword(password, passwordBytes));
        uint8_t item[kCompressionSize] = {};
        uint32_t length = 0;
        const bool compressed = Succeeded(m_files.GetCurrentItem(kItemCompression, item, sizeof(item), &length, true));
        // Missing: the data are not compressed; present, but not in a form we can read: refused.
        if (!compressed && length != 0) VO_FAIL(nRet, RC_BAD_DATA);
        // When the item is missing this is built from zero bytes, but then null goes to InitChain
        // and it is not used.
        const VoCompression compression = VoCompression::FromItem(item);
        VO_CHECK(nRet, m_volData->InitChain(compressed ? &compression : nullptr, password, passwordBytes));
    } while (false);
    return nRet;
}

// m_open is set as the last step. A failed attempt drops the volume data but does not clear
// m_files, so the host can try again with another password.
Result CVoImgUser::Open(const char16_t* password, uint32_t passwordBytes) {
    Result nRet = RC_OK;
    do {
        if (m_open) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_files.EnsureCurrent());
        ReleaseVolData();
        m_volData = new (std::nothrow) CVoVolDataUser();
        if (!m_volData) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, SetUpChain(password, passwordBytes));
        VO_CHECK(nRet, m_volData->Init(&m_files));
        m_open = true;
    } while (false);
    // The m_open test matters for a second Open on an open object: it is refused with an error,
    // and must not free the volume data in use.
    if (Failed(nRet) && !m_open) ReleaseVolData();
    return nRet;
}

// Handed-out accessors may outlive this call; ReleaseVolData leaves them an uninitialised object,
// not a dangling one.
Result CVoImgUser::Close() {
    Result nRet = RC_OK;
    do {
        if (!m_open) VO_FAIL(nRet, RC_FAILED);
        ReleaseVolData();
        m_checkBuffer.Release();
        m_files.Clear();
        m_open = false;
    } while (false);
    return nRet;
}

Result CVoImgUser::GetVolumeCount(uint32_t* count) {
    Result nRet = RC_OK;
    do {
        if (!m_open || !count) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_volData->GetVolumeCount(count));
    } while (false);
    return nRet;
}

// The accessor lives for this one call. A plain one is asked for whatever the volume's kind.
Result CVoImgUser::GetVolumeItem(uint32_t volume, uint32_t identifier, void* buffer, uint32_t size, uint32_t* length) {
    Result nRet = RC_OK;
    do {
        if (!m_open) VO_FAIL(nRet, RC_NOT_READY);
        IVoVolNorAccessor* made = nullptr;
        VO_CHECK(nRet, GetVolAccessor(volume, kVolKindNor, &made));
        ComPtr<IVoVolNorAccessor> accessor(made);
        nRet = accessor->GetInfo(identifier, buffer, size, length);  // size queries are answers, not traced
    } while (false);
    return nRet;
}

// *accessor is written only on success, and the caller then owns the reference. FAT and NTFS
// accessors are converted through their own interface, which is why CheckFileSystemMaps can cast
// the pointer back to that interface.
Result CVoImgUser::GetVolAccessor(uint32_t volume, uint32_t kind, IVoVolNorAccessor** accessor) {
    Result nRet = RC_OK;
    do {
        if (!m_open || !accessor) VO_FAIL(nRet, RC_FAILED);
        if (kind == kVolKindNor) {
            ComPtr<CVoVolNorAccessor> made(new (std::nothrow) CVoVolNorAccessor());
            if (!made) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, made->Init(volume, m_volData, m_callbackContext, m_callback));
            *accessor = made.Detach();
        } else if (kind == kVolKindFat) {
            ComPtr<CVoVolFatAccessor> made(new (std::nothrow) CVoVolFatAccessor());
            if (!made) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, made->Init(volume, m_volData, m_callbackContext, m_callback));
            *accessor = static_cast<IVoVolFatAccessor*>(made.Detach());
        } else if (kind == kVolKindNtfs) {
            ComPtr<CVoVolNtfsAccessor> made(new (std::nothrow) CVoVolNtfsAccessor());
            if (!made) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, made->Init(volume, m_volData, m_callbackContext, m_callback));
            *accessor = static_cast<IVoVolNtfsAccessor*>(made.Detach());
        } else {
            VO_FAIL(nRet, RC_FAILED);
        }
    } while (false);
    return nRet;
}

// --- CheckImage -------------------------------------------------------------

Result CVoImgUser::CountBlocks(uint32_t volumes, uint64_t* total) {
    Result nRet = RC_OK;
    for (uint32_t v = 0; v < volumes && Succeeded(nRet); ++v) {
        do {
            IVoVolNorAccessor* made = nullptr;
            VO_CHECK(nRet, GetVolAccessor(v, kVolKindNor, &made));
            ComPtr<IVoVolNorAccessor> accessor(made);
            std::vector<VoBlockZoneInfo> zones;
            VO_CHECK(nRet, GetZones(accessor.Get(), &zones));
            for (const VoBlockZoneInfo& zone : zones) *total += zone.blockCount;
        } while (false);
    }
    return nRet;
}

// Decodes a block into a header and the unit data behind it; each set bit in the header stands for
// one stored unit. With a 2-byte header FF 01, 9 bits are set, so with units of 4096 bytes the
// data must be 36864 bytes and plainSize 36866.
Result CVoImgUser::CheckStoredBlock(const VoStoredBlock& block) {
    Result nRet = RC_OK;
    do {
        if (!m_open) VO_FAIL(nRet, RC_NOT_READY);
        // Guards the arithmetic below: a plain size under the header size would wrap the
        // subtraction, and a unit size of 0 would divide by zero.
        if (block.plainSize < block.headerSize || block.unitSize == 0) VO_FAIL(nRet, RC_BAD_DATA);
        const uint32_t length = block.plainSize - block.headerSize;
        // ReadConverted gets a single buffer, so it must hold the larger of the stored and plain
        // forms plus slack. The sum is made in 64 bits so that huge sizes from a damaged record
        // cannot wrap.
        if (!m_checkBuffer.Reserve(uint64_t{std::max(block.plainSize, block.storedSize)} +
                                   CVoVolDataUser::kConvertSlack))
            VO_FAIL(nRet, RC_NO_MEMORY);
        // Counted before the read, so blocks that fail to decode are included.
        ++m_decoded;
        uint8_t* header = m_checkBuffer.Data();
        const uint8_t* data = header + block.headerSize;
        uint32_t got = 0;
        VO_CHECK(nRet, m_volData->ReadConverted(block.position, header, block.plainSize, block.storedSize, &got));
        if (got != block.plainSize) VO_FAIL(nRet, RC_BAD_DATA);
        uint64_t units = 0;
        for (uint32_t i = 0; i < block.headerSize; ++i) units += static_cast<uint32_t>(std::popcount(header[i]));
        // The division is exact for blocks that come through CheckBlock, which has already refused
        // lengths that are not whole units.
        if (units != length / block.unitSize) VO_FAIL(nRet, RC_BAD_DATA);
        // The CRC covers the unit data only; the header is checked by its bit count above.
        if (VoCrc32(data, length) != block.dataCrc) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

// Tests the index record against its zone first, so that bad sizes are refused before anything is
// decoded. The decoding itself is left to CheckStoredBlock, unless the memo makes it unnecessary.
Result CVoImgUser::CheckBlock(CVoVolNorAccessor* accessor, uint32_t zone, uint32_t block, const VoBlockZoneInfo& info) {
    Result nRet = RC_OK;
    do {
        // A block beyond the zone's highest is damage of the index.
        if (block > info.highestBlock) VO_FAIL(nRet, RC_BAD_DATA);
        VoDataIndexRecord record{};
        VO_CHECK(nRet, accessor->GetBlockRecord(zone, block, &record));
        // Must come before the subtraction, which would otherwise wrap to a very large length.
        if (record.plainSize < info.headerSize) VO_FAIL(nRet, RC_BAD_DATA);
        // Unit data never exceed a block; a record that says otherwise is damage.
        const uint32_t length = record.plainSize - info.headerSize;
        // With 4096-byte units and a 2-byte header, a plain size of 36866 leaves 36864, which is 9
        // units; 40000 leaves 39998 and is refused.
        if (length % info.unitSize != 0 || length > info.blockSize) VO_FAIL(nRet, RC_BAD_DATA);
        // The record's bytes must lie in this version's files, whoever decodes them.
        VO_CHECK(nRet, m_volData->CheckStoredLengths(record.position, record.plainSize, record.storedSize));
        const VoStoredBlock stored{record.position, record.storedSize, record.plainSize,
                                   record.dataCrc,  info.headerSize,   info.unitSize};
        if (!m_memo) {
            nRet = VO_TRACED(CheckStoredBlock(stored));
            break;
        }
        Result known = RC_OK;
        // A known result is returned as if the block had been decoded now, failure included. A
        // skipped block leaves nRet at RC_OK but is counted apart, so the host can tell it from a
        // checked one. A decoded block is recorded whether it passed or failed.
        switch (m_memo->Look(stored, &known)) {
        case IVoBlockCheckMemo::Answer::Known:
            nRet = known;  // traced where it was found
            break;
        case IVoBlockCheckMemo::Answer::Skip: ++m_checkSkipped; break;
        case IVoBlockCheckMemo::Answer::Decode:
            nRet = VO_TRACED(CheckStoredBlock(stored));
            m_memo->Record(stored, nRet);
            break;
        }
    } while (false);
    return nRet;
}

// Walks a zone in block order for as many blocks as its info counts; the walk
// must end exactly there.
Result CVoImgUser::CheckZoneBlocks(CVoVolNorAccessor* accessor, uint32_t zone, const VoBlockZoneInfo& info) {
    Result nRet = RC_OK;
    do {
        uint32_t block = 0;
        // The zone must count at least one block, because an empty index is taken as damage here.
        nRet = accessor->GetFirstBlock(zone, kWalkByBlock, &block);
        if (ResultCode(nRet) == RC_NOT_FOUND) VO_FAIL(nRet, RC_BAD_DATA);  // counted blocks, empty index
        VO_CHECK(nRet, nRet);
        for (uint32_t i = 0; i < info.blockCount && Succeeded(nRet); ++i) {
            if (i > 0) {
                uint32_t next = 0;
                nRet = accessor->GetNextBlock(zone, block, &next);
                if (ResultCode(nRet) == RC_NOT_FOUND) {
                    nRet = VO_ERR(RC_BAD_DATA);  // fewer blocks than counted
                    break;
                }
                if (Failed(nRet)) {
                    VO_TRACE_RET(nRet);
                    break;
                }
                // An index that keeps returning the same block would otherwise satisfy the count
                // with one block checked over and over.
                if (next == block) {
                    nRet = VO_ERR(RC_DUPLICATE);
                    break;
                }
                block = next;
            }
            nRet = VO_TRACED(CheckBlock(accessor, zone, block, info));
            if (Failed(nRet)) break;
            // Includes skipped blocks, so that progress can still reach the total.
            ++m_checkDone;
            // A failing code from the callback stops the check and becomes its result, which lets
            // the host cancel.
            if (m_progress) {
                nRet = m_progress(m_checkDone, m_checkTotal);
                if (Failed(nRet)) VO_TRACE_RET(nRet);
            }
        }
        if (Failed(nRet)) break;
        // One step past the last counted block. Here not found is the expected answer and is
        // turned into RC_OK; finding another block means the count is wrong.
        uint32_t beyond = 0;
        nRet = accessor->GetNextBlock(zone, block, &beyond);
        if (ResultCode(nRet) == RC_NOT_FOUND) {
            nRet = RC_OK;
            break;
        }
        VO_CHECK(nRet, nRet);
        VO_FAIL(nRet, RC_BAD_DATA);  // more blocks than counted
    } while (false);
    return nRet;
}

Result CVoImgUser::CheckVolumeBlocks(uint32_t volume) {
    Result nRet = RC_OK;
    do {
        IVoVolNorAccessor* made = nullptr;
        VO_CHECK(nRet, GetVolAccessor(volume, kVolKindNor, &made));
        ComPtr<IVoVolNorAccessor> accessor(made);
        auto* plain = static_cast<CVoVolNorAccessor*>(accessor.Get());  // made as one just above
        std::vector<VoBlockZoneInfo> zones;
        VO_CHECK(nRet, GetZones(accessor.Get(), &zones));
        for (uint32_t z = 0; z < zones.size() && Succeeded(nRet); ++z) {
            // An empty zone has no first block, which CheckZoneBlocks would report as damage.
            if (zones[z].blockCount == 0) continue;
            nRet = VO_TRACED(CheckZoneBlocks(plain, z, zones[z]));
        }
    } while (false);
    return nRet;
}

// FAT and NTFS volumes also carry maps of their own: reading them checks
// their sizes and CRCs.
Result CVoImgUser::CheckFileSystemMaps(uint32_t volume) {
    // The version field of the volume's ext decides which maps are read; a volume with any other
    // version passes without further tests.
    Result nRet = RC_OK;
    do {
        const uint8_t* ext = nullptr;
        uint32_t length = 0;
        VO_CHECK(nRet, m_volData->GetVolExt(volume, &ext, &length));
        // The version takes up bytes 8 to 11, so a shorter ext cannot be read.
        if (length < 12) VO_FAIL(nRet, RC_BAD_DATA);
        const uint32_t version = LoadLe32(ext + 8);
        if (version == kVolDataExtVersionFat) {
            IVoVolNorAccessor* made = nullptr;
            VO_CHECK(nRet, GetVolAccessor(volume, kVolKindFat, &made));
            ComPtr<IVoVolNorAccessor> accessor(made);
            auto* fat = static_cast<IVoVolFatAccessor*>(accessor.Get());
            uint32_t tables = 0;
            // Another size query whose error counts only when no tables are reported. A FAT volume
            // without tables is damage even if the query succeeds.
            nRet = fat->GetFatTables(nullptr, 0, &tables);
            if (tables == 0) {
                VO_CHECK(nRet, nRet);
                VO_FAIL(nRet, RC_BAD_DATA);
            }
            nRet = RC_OK;
            for (uint32_t t = 0; t < tables && Succeeded(nRet); ++t) {
                uint32_t found = 0;
                // The entry found is not used; the lookup is made so that table t gets read.
                nRet = VO_TRACED(fat->FindFatEntry(t, 0, 0, &found));
            }
        } else if (version == kVolDataExtVersionNtfs) {
            IVoVolNorAccessor* made = nullptr;
            VO_CHECK(nRet, GetVolAccessor(volume, kVolKindNtfs, &made));
            ComPtr<IVoVolNorAccessor> accessor(made);
            auto* ntfs = static_cast<IVoVolNtfsAccessor*>(accessor.Get());
            uint32_t value = 0, found = 0;
            // As with the FAT tables, only the result of the lookup matters, not the values.
            VO_CHECK(nRet, ntfs->FindNtfsRecord(0, &value, &found));
        }
    } while (false);
    return nRet;
}

// Counts the blocks, then checks them volume by volume, then reads the file system maps. The first
// failure ends the check, so the maps are read only when all volumes passed.
Result CVoImgUser::CheckImage(VoCheckProgressFn progress) {
    Result nRet = RC_OK;
    // Tells the running check from a refused nested call, which must not clear m_checking and
    // m_progress while the outer check still needs them.
    bool started = false;
    do {
        // The progress callback may call back in; one check at a time.
        if (!m_open || m_checking) VO_FAIL(nRet, RC_FAILED);
        m_checking = started = true;
        m_progress = progress;
        m_checkDone = 0;
        m_checkTotal = 0;
        m_checkSkipped = 0;
        uint32_t volumes = 0;
        VO_CHECK(nRet, m_volData->GetVolumeCount(&volumes));
        VO_CHECK(nRet, CountBlocks(volumes, &m_checkTotal));
        for (uint32_t v = 0; v < volumes && Succeeded(nRet); ++v) nRet = VO_TRACED(CheckVolumeBlocks(v));
        for (uint32_t v = 0; v < volumes && Succeeded(nRet); ++v) nRet = VO_TRACED(CheckFileSystemMaps(v));
    } while (false);
    if (started) {
        m_checking = false;
        m_progress = nullptr;
    }
    return nRet;
}

}  // namespace imgmerge
