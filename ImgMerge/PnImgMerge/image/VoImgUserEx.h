// CVoImgUserEx: the image user with the queries the merge code asks of a
// version: its number and files, the file-length table, version and file
// position records, volume items, data indexes, and the plain accessor of a
// volume found by what identifies it.
//
// Every query is a composition of the image user's own operations.  Queries
// with an in/out count take the count in records: a null buffer asks for the
// count, a count below the item's fails with 0x00E after reporting it.
#pragma once

#include <cstdint>

#include "imagelib/image/VoImgUser.h"

namespace imgmerge {

class CVoImgUserEx : public CVoImgUser {
public:
    static constexpr uint32_t kGuidSize = 16;

    CVoImgUserEx() = default;

    // Number of version records - 1; 0x00C without records.
    Result GetVersionNo(uint32_t* version);
    // First and last image file numbers of the version shown.
    Result GetImgFileNo(uint32_t* first, uint32_t* last);
    // The file-length table (tail item 0x200202) as u64 values.
    Result GetFileDataLen(uint64_t* lengths, uint32_t* count);
    // Block zones of a volume (volume item 0x400001 / 64); 0x009 for a volume beyond the list.
    Result GetDataZoneCount(uint32_t volume, uint32_t* count);
    // Volume item 0x400000 into a 372-byte buffer.
    Result GetVoVolumeInfo(uint32_t volume, void* info);
    // Volume item 0x400104 into a 16-byte buffer.
    Result GetDynamicVolumeGuid(uint32_t volume, void* guid);
    // The version records (tail item 0x200100), 32 bytes each.
    Result GetImgCopyInfo(void* records, uint32_t* count);
    // The file position records (tail item 0x600006), 16 bytes each; none is a count of 0.
    Result GetImgNameInfo(void* records, uint32_t* count);
    // The media records (tail item 0x600005), 140 bytes each; none is a count of 0.
    Result GetMediaInfo(void* records, uint32_t* count);
    // One zone's data index, decoded and checked against its record's CRC.
    // *size in bytes; a null buffer asks for the plain size, a smaller size
    // gives 0x00E.  0x009 for a volume or zone beyond the lists, 0x00C for a
    // volume without block zone records.
    Result GetDataIndex(uint32_t volume, uint32_t zone, void* buffer, uint32_t* size);
    // The plain accessor of the first dynamic volume with this identifier and
    // volume information; 0x037 when there is none, 0x00C for a volume item
    // of another size.
    Result GetVolAccessor(const void* dynamicGuid, const void* volumeInfo, IVoVolNorAccessor** accessor);
    // The plain accessor of the first volume that is not dynamic and holds
    // `diskValue` (offset 16) and `startValue` (offset 288) in its volume item.
    Result GetVolAccessor(uint32_t diskValue, uint64_t startValue, const void* volumeInfo,
                          IVoVolNorAccessor** accessor);
    using CVoImgUser::GetVolAccessor;

protected:
    ~CVoImgUserEx() override = default;

private:
    Result CopyTailRecords(uint32_t identifier, uint32_t recordSize, bool optional, void* buffer, uint32_t* count);
    Result CheckVolume(uint32_t volume);
    Result ReadVolumeInfo(uint32_t volume, uint8_t* info);
    template <class Match>
    Result FindVolume(Match match, IVoVolNorAccessor** accessor);
};

}  // namespace imgmerge
