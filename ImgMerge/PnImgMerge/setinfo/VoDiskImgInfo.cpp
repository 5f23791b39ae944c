/*
 * Answers questions about an image set from one of its files, in two stages. Open attaches a
 * reader to the file, and from then on the information block can be built from the reader's head
 * and tail items. The version list needs more: SetPassword must succeed first, even with an empty
 * password for a set without one, because it opens the image user that supplies the versions and
 * the volume count. The accepted password is kept for that user until the object is closed.
 * Closing, a failed Open and destruction share one cleanup that returns the object to its unopened
 * state.
 */
#include "ImgMerge/PnImgMerge/setinfo/VoDiskImgInfo.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/codec/Md5Digest.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/image/VoImgUser.h"

namespace imgmerge {

namespace {

constexpr uint32_t kFromHead = 1;
constexpr uint32_t kFromTail = 0;
// 4 + 16 = 20. CheckPassword compares a digest only when the item has exactly this size, so
// reading 16 bytes from offset 4 cannot run past its end.
constexpr uint32_t kPasswordCheckSize = 20;  // u32 encryption type, MD5 digest
constexpr uint32_t kDigestOffset = 4;
// 16 + 160 = 176, the size of the local buffer in GetImgInfo; placed at block offset 100, the part
// ends exactly at the block's 260 bytes.
constexpr uint32_t kBackupInfoPart = 16;  // bytes 16..175 of item 0x200000 go into the block
constexpr uint32_t kBackupInfoPartSize = 160;

}  // namespace

IDiskImgInfo* CreateVoDiskImgInfo() { return new (std::nothrow) CVoDiskImgInfo(); }

CVoDiskImgInfo::~CVoDiskImgInfo() { CloseAll(); }

void CVoDiskImgInfo::CloseBeforeDelete() { CloseAll(); }

// Releases in reverse order of dependence: the image user, then the reader, then the file the
// reader was initialised with. The pointers are nulled, so a repeated call, such as the
// destructor's after CloseBeforeDelete, releases nothing twice, and the object can be opened
// again.
void CVoDiskImgInfo::CloseAll() {
    if (m_user) m_user->Release();
    if (m_reader) m_reader->Release();
    if (m_file) m_file->Release();
    m_user = nullptr;
    m_reader = nullptr;
    m_file = nullptr;
    // The wipe must come before the swap, because freeing memory does not clear it; unlike a plain
    // memset, OPENSSL_cleanse is not optimised away.
    if (!m_password.empty()) OPENSSL_cleanse(m_password.data(), m_password.size());
    std::vector<uint8_t>().swap(m_password);
    m_open = false;
}

Result CVoDiskImgInfo::QueryInterface(uint32_t, void** out) {
    if (!out) return VO_ERR(RC_FAILED);
    return RC_OK;
}

Result CVoDiskImgInfo::Open(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        if (m_open) VO_FAIL(nRet, RC_NOT_READY);
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        m_file = new (std::nothrow) CVoFile();
        m_reader = new (std::nothrow) CVoImgReader();
        if (!m_file || !m_reader) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, m_file->Open(path, VO_OPEN_READ));
        VO_CHECK(nRet, m_reader->Init(m_file));  // another format: 0x001
        m_open = true;
    } while (false);
    // A refused second Open arrives here with m_open still true, so the set already in use is
    // kept; a half-finished first Open is undone.
    if (Failed(nRet) && !m_open) CloseAll();
    return nRet;
}

// An item of the opened file; *present tells whether it is there at all.
Result CVoDiskImgInfo::ReadItem(uint32_t identifier, bool fromHead, std::vector<uint8_t>* bytes, bool* present) {
    Result nRet = RC_OK;
    do {
        uint32_t length = 0;
        // The call without a buffer only asks for the length. Its result is dropped: an absent
        // item leaves the length at 0, which is reported through *present and not as an error.
        m_reader->GetItem(identifier, nullptr, 0, &length, fromHead ? kFromHead : kFromTail);
        *present = length != 0;
        bytes->clear();
        if (!*present) break;
        try {
            // An allocation failure is turned into a result code here, so that no exception leaves
            // through the interface methods.
            bytes->resize(length);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, m_reader->GetItem(identifier, bytes->data(), length, nullptr, fromHead ? kFromHead : kFromTail));
    } while (false);
    return nRet;
}

Result CVoDiskImgInfo::GetImgInfo(void* block) {
    Result nRet = RC_OK;
    do {
        if (!m_open || !block) VO_FAIL(nRet, RC_FAILED);
        VoVersionIdentity identity{};
        uint8_t backupInfo[176] = {};
        VoDataZone zone{};
        // The block cannot be made without these, whatever the reader said.
        if (Failed(m_reader->GetItem(kItemVersionIdentity, &identity, sizeof(identity), nullptr, kFromHead)) ||
            Failed(m_reader->GetItem(kItemImageSet, backupInfo, sizeof(backupInfo), nullptr, kFromHead)) ||
            Failed(m_reader->GetItem(kItemDataZone, &zone, sizeof(zone), nullptr, kFromTail)))
            VO_FAIL(nRet, RC_FAILED);
        uint32_t versionBytes = 0, lengthBytes = 0, checkBytes = 0;
        // For this and the next two items only the stored size matters, so they are queried
        // without a buffer, and a failed query counts as an absent item.
        m_reader->GetItem(kItemVersionRecords, nullptr, 0, &versionBytes, kFromTail);
        const uint32_t versions = versionBytes / sizeof(VoVersionRecord);
        // Without this check versions - 1 below would wrap to 0xFFFFFFFF.
        if (versions == 0) VO_FAIL(nRet, RC_FAILED);
        m_reader->GetItem(kItemFileLengths, nullptr, 0, &lengthBytes, kFromTail);
        m_reader->GetItem(kItemPasswordCheck, nullptr, 0, &checkBytes, kFromHead);
        uint32_t backupFlag = 0;
        const bool flagSet =
            Succeeded(m_reader->GetItem(kItemBackupFlag, &backupFlag, sizeof(backupFlag), nullptr, kFromHead)) &&
            backupFlag != 0;
        uint32_t flags = kImgInfoFlagAlways;
        if (lengthBytes != 0) flags |= kImgInfoFlagFileLengths;
        if (checkBytes != 0) flags |= kImgInfoFlagPassword;
        if (flagSet) flags |= kImgInfoFlagBackup;

        // The block is assembled locally and copied out in one go at the end, so a failed call
        // leaves the caller's block as it was; fields not set here read as zero.
        uint8_t out[imginfo::kSize] = {};
        StoreLe32(out + imginfo::kBlockSize, imginfo::kSize);
        StoreLe32(out + imginfo::kBackupType, identity.backupType);
        StoreLe32(out + imginfo::kLastVersion, versions - 1);
        std::memcpy(out + imginfo::kTime, &identity, sizeof(VersionTime));
        StoreLe32(out + imginfo::kFlags, flags);
        StoreLe32(out + imginfo::kVersionCount, versions);
        // The table holds one 8-byte length per file: 24 bytes mean 3 files.
        StoreLe32(out + imginfo::kFileCount, lengthBytes / sizeof(uint64_t));
        std::memcpy(out + imginfo::kBackupInfo, backupInfo + kBackupInfoPart, kBackupInfoPartSize);
        std::memcpy(block, out, sizeof(out));
    } while (false);
    return nRet;
}

// Compares the MD5 digest of the given bytes with the stored one and keeps the password only on a
// match. For a set without a password an empty one succeeds and stores nothing.
Result CVoDiskImgInfo::CheckPassword(const char16_t* password, uint32_t length) {
    Result nRet = RC_OK;
    do {
        std::vector<uint8_t> check;
        bool present = false;
        VO_CHECK(nRet, ReadItem(kItemPasswordCheck, true, &check, &present));
        if (!present || check.size() != kPasswordCheckSize) {
            if (length != 0) VO_FAIL(nRet, RC_PASSWORD_MISMATCH);  // a password for an open set
            break;
        }
        if (!password || length == 0) VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
        uint8_t digest[kMd5DigestSize] = {};
        VO_CHECK(nRet, ComputeMd5Digest(password, length, digest));
        // CRYPTO_memcmp takes the same time wherever the digests differ, so timing does not show
        // how much of a guess matched.
        if (CRYPTO_memcmp(digest, check.data() + kDigestOffset, kMd5DigestSize) != 0)
            VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
        try {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(password);
            // length counts bytes, not characters, so the UTF-16 text is copied as raw bytes: a
            // password of 5 units has length 10.
            m_password.assign(bytes, bytes + length);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

// The image user over the opened file: the versions and volumes come from it.
Result CVoDiskImgInfo::OpenImageUser() {
    Result nRet = RC_OK;
    do {
        char16_t path[kPathUnits] = {};
        uint32_t size = sizeof(path);
        VO_CHECK(nRet, m_file->GetFileName(path, &size));
        if (size > sizeof(path)) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        // A repeated SetPassword replaces the earlier image user, whose reference has to be given
        // up first.
        if (m_user) m_user->Release();
        m_user = new (std::nothrow) CVoImgUser();
        if (!m_user) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, m_user->AddImageFile(path));
        const char16_t* password = m_password.empty() ? nullptr : reinterpret_cast<const char16_t*>(m_password.data());
        VO_CHECK(nRet, m_user->Open(password, static_cast<uint32_t>(m_password.size())));
    } while (false);
    // A user that failed to open must not remain, because GetVersionList takes a non-null m_user
    // as the sign that the set is open.
    if (Failed(nRet) && m_user) {
        m_user->Release();
        m_user = nullptr;
    }
    return nRet;
}

Result CVoDiskImgInfo::SetPassword(const char16_t* password, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (!m_open) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, CheckPassword(password, length));
        uint32_t lengthBytes = 0;
        m_reader->GetItem(kItemFileLengths, nullptr, 0, &lengthBytes, kFromTail);
        // This still counts as success, but no image user is made here, so GetVersionList fails
        // unless an earlier call left one.
        if (lengthBytes == 0) break;  // no file-length table: nothing to open the set with
        VO_CHECK(nRet, OpenImageUser());
    } while (false);
    return nRet;
}

Result CVoDiskImgInfo::GetVersionList(void* records, uint32_t capacity) {
    Result nRet = RC_OK;
    do {
        if (!m_open || !records) VO_FAIL(nRet, RC_FAILED);
        uint32_t volumes = 0;
        // Volumes are counted once for the set, and the same number goes into each record below.
        if (!m_user || Failed(m_user->GetVolumeCount(&volumes))) VO_FAIL(nRet, RC_FAILED);
        uint32_t count = 0;
        m_user->GetVersionRecords(nullptr, 0, &count);  // the size query reports the count
        // The caller is not told how many records were written, so a capacity that is too small is
        // refused outright instead of giving a partial list.
        if (count == 0 || count > capacity) VO_FAIL(nRet, RC_FAILED);
        std::vector<VoVersionRecord> stored;
        try {
            stored.resize(count);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, m_user->GetVersionRecords(stored.data(), count, &count));
        auto* out = static_cast<VersionRecord*>(records);
        for (uint32_t i = 0; i < count && Succeeded(nRet); ++i) {
            const VoVersionRecord& from = stored[i];
            // A reversed range would make the unsigned file count below wrap. Records before the
            // bad one are already written, so the buffer counts only on success.
            if (from.lastFileNumber < from.firstFileNumber) {
                nRet = VO_ERR(RC_BAD_DATA);
                break;
            }
            VersionRecord record{};
            record.version = i;
            record.firstFile = from.firstFileNumber;
            // Both file numbers are inclusive: files 2 to 4 give 4 - 2 + 1 = 3.
            record.fileCount = from.lastFileNumber - from.firstFileNumber + 1;
            record.backupFlags = from.identity.backupType;
            record.volumeCount = static_cast<uint16_t>(volumes);
            std::memcpy(&record.time, &from.identity, sizeof(record.time));
            std::memcpy(&out[i], &record, sizeof(record));
        }
    } while (false);
    return nRet;
}

Result CVoDiskImgInfo::Close() {
    CloseAll();
    return RC_OK;
}

// Slots no part of the merge calls.
Result CVoDiskImgInfo::Reserved7() { return VO_ERR(RC_UNSUPPORTED); }
Result CVoDiskImgInfo::Reserved8() { return VO_ERR(RC_UNSUPPORTED); }
Result CVoDiskImgInfo::Reserved9() { return VO_ERR(RC_UNSUPPORTED); }
Result CVoDiskImgInfo::Reserved10() { return VO_ERR(RC_UNSUPPORTED); }
Result CVoDiskImgInfo::Reserved11() { return VO_ERR(RC_UNSUPPORTED); }
Result CVoDiskImgInfo::Reserved12() { return VO_ERR(RC_UNSUPPORTED); }
Result CVoDiskImgInfo::Reserved15() { return VO_ERR(RC_UNSUPPORTED); }
Result CVoDiskImgInfo::Reserved16() { return VO_ERR(RC_UNSUPPORTED); }

}  // namespace imgmerge
