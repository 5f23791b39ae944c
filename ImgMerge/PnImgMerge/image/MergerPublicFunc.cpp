/*
 * Stateless helpers for the merge: they derive folder and temporary names, group image records by
 * version, compute and check MD5 digests, compare volume records, and wrap file and folder calls.
 * The wrappers turn platform errors into traced result codes, reading the last error right after
 * the failed call, before another call can replace it. Existence test and deletion share one
 * notion of which errors mean that a file is gone.
 */
#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"

#include <openssl/evp.h>

#include <cstring>

#include "frame/Trace.h"
#include "imagelib/file/VoFile.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// An unreachable network path counts as gone too, so for it IsFileExist answers false and
// DeleteFileEx succeeds.
bool IsGoneError(uint32_t error) {
    return error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND ||
           error == plat::ERROR_BAD_NETPATH;
}

// The MD5 routine itself.  It checks only its own arguments and reports with
// the codes of the crypto module.
Result Md5Digest(const void* buffer, uint32_t length, uint8_t* digest) {
    if (!buffer || !digest) return TraceIfFailed(VO_HERE, MakeResult(__LINE__, MODULE_CRYPTO, RC_INVALID_ARG));
    unsigned int size = 0;
    // EVP_Digest returns 1 on success. The size must match as well, because callers compare
    // exactly kMd5Size bytes; the digest buffer needs that much room.
    if (EVP_Digest(buffer, length, digest, &size, EVP_md5(), nullptr) != 1 || size != kMd5Size)
        return TraceIfFailed(VO_HERE, MakeResult(__LINE__, MODULE_CRYPTO, RC_NOT_READY));
    return RC_OK;
}

template <class T>
T FieldAt(const uint8_t* item, size_t offset) {
    T value;
    // Copied bytewise because the offset need not be aligned for T, and a pointer cast would break
    // the aliasing rules.
    std::memcpy(&value, item + offset, sizeof value);
    return value;
}

template <class T>
bool SameField(const uint8_t* a, const uint8_t* b, size_t offset) {
    return FieldAt<T>(a, offset) == FieldAt<T>(b, offset);
}

}  // namespace

// Cuts the path at its last separator and drops that separator: D:\set\a.img gives D:\set here. A
// path with no separator after its first character is copied whole.
Result CMergerPublicFunc::GetImgSavePath(char16_t* out, uint32_t outUnits, const char16_t* path) {
    Result nRet = RC_OK;
    do {
        if (!path || !out || outUnits == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        size_t folderLength = plat::U16Length(path);
        // The test runs before the decrement, so i goes from length - 1 down to 1 and an empty
        // path never enters the loop.
        for (size_t i = folderLength; i-- > 1;) {
            if (IsSeparator(path[i])) {
                folderLength = i;
                break;
            }
        }
        // Equality fails too, since the terminator needs a unit: a folder of 10 units needs
        // outUnits of at least 11.
        if (folderLength >= outUnits) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        std::memmove(out, path, folderLength * sizeof(char16_t));
        out[folderLength] = u'\0';
    } while (false);
    return nRet;
}

// Adds up the first count lengths only: count 2 of {10, 20, 30} gives 30. A count of zero is
// refused, not answered with 0, and a failure leaves the output unwritten.
Result CMergerPublicFunc::GetFileDataSize(const std::vector<uint64_t>& lengths, uint32_t count, uint64_t* out) {
    Result nRet = RC_OK;
    do {
        if (!out || count == 0 || count > lengths.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) sum += lengths[i];
        *out = sum;
    } while (false);
    return nRet;
}

// Only neighbours are compared, so versions 1, 1, 2, 1 give three groups. One group per version
// needs a list in which equal versions stand together. The groups hold the same record pointers as
// the input.
Result CMergerPublicFunc::GroupImgByVersion(ImgGroupList* out, const ImgRecordList& records) {
    Result nRet = RC_OK;
    do {
        if (!out) VO_FAIL(nRet, RC_INVALID_ARG);
        out->clear();
        ImgRecordList group;
        for (ImageRecord* record : records) {
            if (!record) VO_FAIL(nRet, RC_INVALID_ARG);
            if (!group.empty() && group.back()->version != record->version) {
                out->push_back(std::move(group));
                // A moved-from list has no guaranteed content, so it is emptied before the next
                // group starts.
                group.clear();
            }
            group.push_back(record);
        }
        // VO_FAIL in the loop leaves only the for, so the failure is caught here before an
        // unfinished group is added. Groups completed before the null record stay in the output.
        if (Failed(nRet)) break;
        if (!group.empty()) out->push_back(std::move(group));
    } while (false);
    return nRet;
}

// Empties the lists without deleting the records they point to; null is accepted.
Result CMergerPublicFunc::FreeImgGroups(ImgGroupList* groups) {
    if (groups) groups->clear();
    return RC_OK;
}

// The last record decides for the whole list. With both flags set the answer is incremental, with
// neither it is full.
Result CMergerPublicFunc::GetBackupType(const ImgRecordList& records, uint32_t* out) {
    Result nRet = RC_OK;
    do {
        if (!out || records.empty() || !records.back()) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint32_t flags = records.back()->backupFlags;
        if (flags & kBackupFlagIncremental) *out = BACKUP_INCREMENTAL;  // takes precedence
        else if (flags & kBackupFlagDifferential) *out = BACKUP_DIFFERENTIAL;
        else *out = BACKUP_FULL;
    } while (false);
    return nRet;
}

// Replaces a dot and three characters with ".T": "a.img" has length 5 and stem 1, and becomes
// "a.T". The result is two units shorter than the path, so a buffer that holds the path is enough,
// and memmove lets it be the same buffer.
Result CMergerPublicFunc::GetImgRenamedFileName(const char16_t* path, char16_t* out, uint32_t outUnits) {
    Result nRet = RC_OK;
    do {
        if (!path || !out) VO_FAIL(nRet, RC_INVALID_ARG);
        const size_t length = plat::U16Length(path);
        if (length >= outUnits) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        // Only the dot is checked, not the three characters after it.
        if (length <= 4 || path[length - 4] != u'.') VO_FAIL(nRet, RC_BAD_DATA);
        const size_t stem = length - 4;
        std::memmove(out, path, stem * sizeof(char16_t));
        out[stem] = u'.';
        out[stem + 1] = u'T';
        out[stem + 2] = u'\0';
    } while (false);
    return nRet;
}

Result CMergerPublicFunc::GetImgRenamedFileName(const ImageRecord* record, char16_t* out, uint32_t outUnits) {
    Result nRet = RC_OK;
    do {
        if (!record || !out) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, GetImgRenamedFileName(record->path, out, outUnits));
    } while (false);
    return nRet;
}

Result CMergerPublicFunc::IsFileExist(const char16_t* path, bool* exists) {
    Result nRet = RC_OK;
    do {
        if (!path || !exists) VO_FAIL(nRet, RC_INVALID_ARG);
        if (plat::FindFirstFile(path)) {
            *exists = true;
            break;
        }
        const uint32_t error = plat::GetLastError();
        if (IsGoneError(error)) {
            *exists = false;
            break;
        }
        // Any other error leaves *exists unwritten, so a caller must check the result before
        // reading it.
        nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
        VO_TRACE_FILE(path, error, nRet);
    } while (false);
    return nRet;
}

Result CMergerPublicFunc::GetMd5Key(const void* buffer, uint32_t length, uint8_t* digest) {
    Result nRet = RC_OK;
    do {
        // The crypto module's code is replaced by one of this module; the original was traced in
        // Md5Digest.
        if (Failed(Md5Digest(buffer, length, digest))) VO_FAIL(nRet, RC_DIGEST_FAILED);
    } while (false);
    return nRet;
}

Result CMergerPublicFunc::CheckMd5Key(const void* buffer, uint32_t length, const uint8_t* expected) {
    Result nRet = RC_OK;
    do {
        if (!expected) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t key[kMd5Size];
        VO_CHECK(nRet, GetMd5Key(buffer, length, key));
        // A mismatch gives RC_BAD_DATA, which a caller can tell from RC_DIGEST_FAILED, where no
        // digest could be made.
        if (std::memcmp(key, expected, kMd5Size) != 0) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

// Only the listed fields count; other differences are ignored, and at offset 326 just bit 0x20
// matters, so 0x0021 and 0x0120 match there. Both records must be readable for 364 bytes, as the
// last field takes four bytes from offset 360. Two null pointers do not count as the same volume.
bool CMergerPublicFunc::IsSameVolumeInfo(const void* first, const void* second) {
    if (!first || !second) return false;
    const auto* a = static_cast<const uint8_t*>(first);
    const auto* b = static_cast<const uint8_t*>(second);
    // In the order that finds a different volume soonest.
    return SameField<uint64_t>(a, b, 312) && SameField<uint8_t>(a, b, 320) && SameField<uint8_t>(a, b, 323) &&
           SameField<uint64_t>(a, b, 296) && SameField<uint32_t>(a, b, 356) && SameField<uint32_t>(a, b, 328) &&
           SameField<uint32_t>(a, b, 360) && SameField<uint16_t>(a, b, 340) && SameField<uint16_t>(a, b, 342) &&
           SameField<uint32_t>(a, b, 336) && SameField<uint16_t>(a, b, 334) && SameField<uint16_t>(a, b, 10) &&
           (FieldAt<uint16_t>(a, 326) & 0x20) == (FieldAt<uint16_t>(b, 326) & 0x20);
}

Result CMergerPublicFunc::DeleteFileEx(const char16_t* path, plat::FolderSync sync) {
    Result nRet = RC_OK;
    do {
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        if (plat::DeleteFile(path, sync)) break;
        uint32_t error = plat::GetLastError();
        if (IsGoneError(error)) {
            VO_TRACE_FILE(path, error, RC_OK);  // already gone: noted, not a failure
            break;
        }
        // New attributes can only help against denied access, so other errors end the attempt
        // here.
        if (error != plat::ERROR_ACCESS_DENIED) {
            nRet = VO_MAKE(RC_DELETE_FAILED);
            VO_TRACE_FILE(path, error, nRet);
            break;
        }
        // A read-only file: make it normal and try once more.
        if (!plat::SetFileAttributes(path, plat::FILE_ATTRIBUTE_NORMAL)) {
            nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
            VO_TRACE_FILE(path, plat::GetLastError(), nRet);
            break;
        }
        // This second try is the last, and any error now counts as a failure. The file then keeps
        // the normal attributes it was given.
        if (!plat::DeleteFile(path, sync)) {
            nRet = VO_MAKE(RC_DELETE_FAILED);
            VO_TRACE_FILE(path, plat::GetLastError(), nRet);
        }
    } while (false);
    return nRet;
}

Result CMergerPublicFunc::ChangeFileAttributes(const char16_t* path, uint32_t set, uint32_t clear) {
    Result nRet = RC_OK;
    do {
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint32_t current = plat::GetFileAttributes(path);
        if (current == plat::INVALID_FILE_ATTRIBUTES) {
            nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
            VO_TRACE_FILE(path, plat::GetLastError(), nRet);
            break;
        }
        // Clear wins over set where both name a bit. Current 0x21 with set 0x80 and clear 0x01
        // gives 0xA0.
        if (!plat::SetFileAttributes(path, (current | set) & ~clear)) {
            nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
            VO_TRACE_FILE(path, plat::GetLastError(), nRet);
        }
    } while (false);
    return nRet;
}

Result CMergerPublicFunc::SyncFolder(const char16_t* folder) {
    Result nRet = RC_OK;
    do {
        if (!folder) VO_FAIL(nRet, RC_INVALID_ARG);
        if (plat::SyncFolder(folder)) break;
        const uint32_t error = plat::GetLastError();
        // FlushErrorCode picks the result from the platform error, so the caller's code depends on
        // why the sync failed.
        nRet = VO_MAKE(FlushErrorCode(error));
        VO_TRACE_FILE(folder, error, nRet);
    } while (false);
    return nRet;
}

Result CMergerPublicFunc::SyncDeferredFolders() {
    Result nRet = RC_OK;
    do {
        if (plat::SyncDeferredFolders()) break;
        const uint32_t error = plat::GetLastError();
        nRet = VO_MAKE(FlushErrorCode(error));
        // The call takes no path, so the trace carries a fixed label where a folder name would
        // stand.
        VO_TRACE_FILE(u"(deferred folders)", error, nRet);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
