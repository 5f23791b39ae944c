// Small stateless helpers shared by the merge units: path and file-name rules
// of image files, existence, deletion and attributes of files, backup kinds
// and groups of image records, volume information comparison, MD5 digests.
#pragma once

#include <cstdint>
#include <vector>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"
#include "platform/Platform.h"

namespace imgmerge {

constexpr uint32_t kMd5Size = 16;
// kVolumeInfoSize (372, volume information item 0x400000) comes with the volume data layout.

class CMergerPublicFunc {
public:
    CMergerPublicFunc() = delete;

    // The folder part of `path` (the last '\' or '/' and what follows dropped;
    // a separator in the first position does not count).  0x00E when the
    // folder does not fit `outUnits` with its terminator.
    static Result GetImgSavePath(char16_t* out, uint32_t outUnits, const char16_t* path);
    // Sum of the first `count` data lengths: where file number `count` begins.
    static Result GetFileDataSize(const std::vector<uint64_t>& lengths, uint32_t count, uint64_t* out);
    // Cuts the records into runs of consecutive records of one version.
    static Result GroupImgByVersion(ImgGroupList* out, const ImgRecordList& records);
    static Result FreeImgGroups(ImgGroupList* groups);
    // Kind of the group's last record: 0 full, 1 incremental, 2 differential.
    static Result GetBackupType(const ImgRecordList& records, uint32_t* out);
    // The temporary name: the four-character extension replaced by ".T".
    static Result GetImgRenamedFileName(const char16_t* path, char16_t* out, uint32_t outUnits);
    static Result GetImgRenamedFileName(const ImageRecord* record, char16_t* out, uint32_t outUnits);
    // Whether a file matches `path` (a name or a pattern); a missing file or
    // folder is a plain false.
    static Result IsFileExist(const char16_t* path, bool* exists);
    static Result GetMd5Key(const void* buffer, uint32_t length, uint8_t* digest);
    // 0 when the buffer's digest equals `expected`, else 0x00C.
    static Result CheckMd5Key(const void* buffer, uint32_t length, const uint8_t* expected);
    // Equality of the fields of two volume information items that identify a volume.
    static bool IsSameVolumeInfo(const void* a, const void* b);
    // Deletes a file, clearing its read-only attribute if that is what stops it;
    // a file that is already gone is success.  `sync`: whether the folder is
    // synced at once or left to plat::SyncDeferredFolders.
    static Result DeleteFileEx(const char16_t* path, plat::FolderSync sync = plat::FolderSync::Now);
    static Result ChangeFileAttributes(const char16_t* path, uint32_t set, uint32_t clear);
    // Makes a folder's entries durable; a failure has the code of a failed flush.
    static Result SyncFolder(const char16_t* folder);
    // Makes durable what deferred creations, moves and deletions left in their
    // folders (plat::SyncDeferredFolders); a failure has the code of a failed flush.
    static Result SyncDeferredFolders();
};

}  // namespace imgmerge
