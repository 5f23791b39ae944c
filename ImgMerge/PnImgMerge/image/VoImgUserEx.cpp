/*
 * Answers the merge's questions about an image: its versions and files, the tables in its tail,
 * and the zones, indexes and accessors of its volumes. Items of unknown size are read in two
 * steps: a call without a buffer reports the size, its result code being ignored because it fails
 * by design, and a second call fetches the data. CopyTailRecords gives the four tail tables one
 * calling convention, and FindVolume gives both GetVolAccessor overloads one search over the
 * volume information items.
 */
#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"

#include <cstring>
#include <new>
#include <vector>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/image/VolumeInfoFields.h"
#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imagelib/volume/VoVolDataUser.h"

namespace imgmerge {

Result CVoImgUserEx::GetVersionNo(uint32_t* version) {
    Result nRet = RC_OK;
    do {
        if (!version) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t count = 0;
        GetVersionRecords(nullptr, 0, &count);  // the size query: fails by design, reports the count
        // Versions count from 0, so three records mean version 2. Without any record, count - 1
        // would wrap to a huge number.
        if (count == 0) VO_FAIL(nRet, RC_BAD_DATA);
        *version = count - 1;
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetImgFileNo(uint32_t* first, uint32_t* last) {
    Result nRet = RC_OK;
    do {
        if (!first || !last) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t count = 0;
        GetVersionRecords(nullptr, 0, &count);
        if (count == 0) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<VoVersionRecord> records;
        try {
            records.resize(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // count is at least 1 here, so back() is valid; it is the record of the version
        // GetVersionNo reports.
        VO_CHECK(nRet, GetVersionRecords(records.data(), count, &count));
        *first = records.back().firstFileNumber;
        *last = records.back().lastFileNumber;
    } while (false);
    return nRet;
}

// count is in records, not bytes, both ways: the caller's capacity goes in and the number
// available comes out, also when the buffer is too small. With 8-byte records a 24-byte item holds
// 3: a capacity of 2 sets count to 3 and returns RC_BUFFER_TOO_SMALL, and a null buffer just
// reports 3.
Result CVoImgUserEx::CopyTailRecords(uint32_t identifier, uint32_t recordSize, bool optional, void* buffer,
                                     uint32_t* count) {
    Result nRet = RC_OK;
    do {
        if (!count) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t bytes = 0;
        GetTailItem(identifier, nullptr, 0, &bytes);
        // A size of 0 stands for a missing item as well as an empty one. An optional table then
        // reports 0 records and succeeds, with or without a buffer.
        if (bytes == 0) {
            if (!optional) VO_FAIL(nRet, RC_BAD_DATA);
            *count = 0;
            break;
        }
        if (bytes % recordSize != 0) VO_FAIL(nRet, RC_BAD_DATA);
        const uint32_t records = bytes / recordSize;
        if (!buffer) {
            *count = records;
            break;
        }
        if (*count < records) {
            *count = records;
            VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        }
        VO_CHECK(nRet, GetTailItem(identifier, buffer, bytes, nullptr));
        *count = records;
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetFileDataLen(uint64_t* lengths, uint32_t* count) {
    return VO_TRACED(CopyTailRecords(kItemFileLengths, sizeof(uint64_t), false, lengths, count));
}

// What comes back is the version table, so the buffer must be an array of VoVersionRecord. The
// table is required: its absence is an error.
Result CVoImgUserEx::GetImgCopyInfo(void* records, uint32_t* count) {
    return VO_TRACED(CopyTailRecords(kItemVersionRecords, sizeof(VoVersionRecord), false, records, count));
}

Result CVoImgUserEx::GetImgNameInfo(void* records, uint32_t* count) {
    return VO_TRACED(CopyTailRecords(kItemFilePositions, sizeof(VoFilePositionRecord), true, records, count));
}

Result CVoImgUserEx::GetMediaInfo(void* records, uint32_t* count) {
    return VO_TRACED(CopyTailRecords(kItemMediaRecords, sizeof(VoMediaRecord), true, records, count));
}

// Callers run this before size queries whose result they ignore, so that a volume out of range is
// reported as a bad argument and not mistaken for one without zones.
Result CVoImgUserEx::CheckVolume(uint32_t volume) {
    Result nRet = RC_OK;
    do {
        uint32_t volumes = 0;
        VO_CHECK(nRet, GetVolumeCount(&volumes));
        if (volume >= volumes) VO_FAIL(nRet, RC_INVALID_ARG);
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetDataZoneCount(uint32_t volume, uint32_t* count) {
    Result nRet = RC_OK;
    do {
        if (!count) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CheckVolume(volume));
        uint32_t bytes = 0;
        // A volume without this item counts 0 zones and succeeds; GetDataIndex treats the same
        // case as bad data.
        GetVolumeItem(volume, kItemBlockZones, nullptr, 0, &bytes);
        *count = bytes / sizeof(VoBlockZoneRecord);
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetVoVolumeInfo(uint32_t volume, void* info) {
    Result nRet = RC_OK;
    do {
        if (!info) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, GetVolumeItem(volume, kItemVolumeInfo, info, kVolumeInfoSize, nullptr));
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetDynamicVolumeGuid(uint32_t volume, void* guid) {
    Result nRet = RC_OK;
    do {
        if (!guid) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, GetVolumeItem(volume, kItemDynamicVolumeId, guid, kGuidSize, nullptr));
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetDataIndex(uint32_t volume, uint32_t zone, void* buffer, uint32_t* size) {
    Result nRet = RC_OK;
    do {
        if (!size) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CheckVolume(volume));
        uint32_t bytes = 0;
        GetVolumeItem(volume, kItemBlockZones, nullptr, 0, &bytes);
        const uint32_t zones = bytes / sizeof(VoBlockZoneRecord);
        if (zones == 0) VO_FAIL(nRet, RC_BAD_DATA);
        if (zone >= zones) VO_FAIL(nRet, RC_INVALID_ARG);
        std::vector<uint8_t> item;
        try {
            item.resize(bytes);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, GetVolumeItem(volume, kItemBlockZones, item.data(), bytes, nullptr));
        VoBlockZoneRecord record{};
        // The record is copied out because a byte vector promises no alignment for it. The check
        // of zone against zones keeps the copy inside the item.
        std::memcpy(&record, item.data() + uint64_t{zone} * sizeof(record), sizeof(record));
        if (!buffer) {
            *size = record.indexPlainSize;
            break;
        }
        if (*size < record.indexPlainSize) {
            *size = record.indexPlainSize;
            VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        }
        *size = record.indexPlainSize;
        if (record.indexPlainSize == 0) break;  // a zone without stored blocks has no index
        uint32_t got = 0;
        // The checksum below covers the decoded bytes, so buffer and size are already filled in
        // when it fails; callers must go by the result code, not by the contents.
        VO_CHECK(nRet, VolDataUser()->ReadConverted(record.indexPosition, buffer, record.indexPlainSize,
                                                    record.indexStoredSize, &got));
        // The merge rewrites versions from these records: a damaged index must not pass.
        if (VoCrc32(buffer, record.indexPlainSize) != record.indexCrc) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CVoImgUserEx::ReadVolumeInfo(uint32_t volume, uint8_t* info) {
    Result nRet = RC_OK;
    do {
        uint32_t bytes = 0;
        GetVolumeItem(volume, kItemVolumeInfo, nullptr, 0, &bytes);
        // Matching reads its fields from an array of kVolumeInfoSize bytes, so an item of any
        // other size is refused before it is read.
        if (bytes != kVolumeInfoSize) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, GetVolumeItem(volume, kItemVolumeInfo, info, kVolumeInfoSize, nullptr));
    } while (false);
    return nRet;
}

// The plain accessor of the first volume whose information item `match` accepts.
template <class Match>
Result CVoImgUserEx::FindVolume(Match match, IVoVolNorAccessor** accessor) {
    Result nRet = RC_OK;
    do {
        if (!accessor) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t volumes = 0;
        VO_CHECK(nRet, GetVolumeCount(&volumes));
        bool found = false;
        // Stops at the first match, but also at the first volume whose information cannot be read,
        // even if a later one would match. RC_NOT_FOUND means that no volume matched; when the
        // matching volume's accessor fails, that failure's own code is returned.
        for (uint32_t v = 0; v < volumes && Succeeded(nRet) && !found; ++v) {
            uint8_t info[kVolumeInfoSize] = {};
            nRet = VO_TRACED(ReadVolumeInfo(v, info));
            if (Succeeded(nRet) && match(v, info)) {
                found = true;
                nRet = VO_TRACED(GetVolAccessor(v, kVolKindNor, accessor));
            }
        }
        if (Failed(nRet)) break;
        if (!found) VO_FAIL(nRet, RC_NOT_FOUND);
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetVolAccessor(const void* dynamicGuid, const void* volumeInfo, IVoVolNorAccessor** accessor) {
    Result nRet = RC_OK;
    do {
        if (!dynamicGuid || !volumeInfo) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, FindVolume(
                           [&](uint32_t volume, const uint8_t* info) {
                               if (!volinfo::IsDynamic(info)) return false;
                               uint8_t guid[kGuidSize] = {};
                               // An unreadable identifier only rules out this volume and the
                               // search goes on, unlike an unreadable information item, which ends
                               // the search in FindVolume.
                               if (Failed(GetVolumeItem(volume, kItemDynamicVolumeId, guid, kGuidSize, nullptr)))
                                   return false;
                               return std::memcmp(guid, dynamicGuid, kGuidSize) == 0 &&
                                      CMergerPublicFunc::IsSameVolumeInfo(info, volumeInfo);
                           },
                           accessor));
    } while (false);
    return nRet;
}

Result CVoImgUserEx::GetVolAccessor(uint32_t diskValue, uint64_t startValue, const void* volumeInfo,
                                    IVoVolNorAccessor** accessor) {
    Result nRet = RC_OK;
    do {
        if (!volumeInfo) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, FindVolume(
                           [&](uint32_t, const uint8_t* info) {
                               // Disk and start values select among non-dynamic volumes only;
                               // dynamic ones are left to the other overload, which compares their
                               // identifier.
                               return !volinfo::IsDynamic(info) && volinfo::DiskValue(info) == diskValue &&
                                      volinfo::StartValue(info) == startValue &&
                                      CMergerPublicFunc::IsSameVolumeInfo(info, volumeInfo);
                           },
                           accessor));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
