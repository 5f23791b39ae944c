/*
 * Loads the data entry of a file set's current file and serves volume exts and stream bytes from
 * it. InitChain has to come first, since Init, through Reload and LoadDataEntry, already decodes
 * with the chain. The data entry and the blocks of ReadConverted take the same path: CheckLengths,
 * then Decode. The flag m_initialised gates the public reads, so after a failed Reload or an
 * Uninit they refuse instead of using m_files. Both decoding paths share m_work, so its content
 * lasts for one decode only.
 */
#include "imagelib/volume/VoVolDataUser.h"

#include <algorithm>
#include <cstring>

#include "frame/Trace.h"
#include "imagelib/file/VoImgFileSet.h"
#include "imagelib/format/VoImgFormat.h"

namespace imgmerge {

namespace {

// No compressor packs more than this many plain bytes into one stored byte
// (deflate tops out near 1032:1); a block claiming more is damaged, and its
// plain length must not decide how much memory is taken.
constexpr uint64_t kMaxExpansion = 1100;
// Keeps the smallest blocks from being refused: 10 stored bytes may claim up to 10 * 1100 + 65536
// = 76536 plain bytes.
constexpr uint64_t kExpansionAllowance = 64 * 1024;

}  // namespace

CVoVolDataUser::~CVoVolDataUser() { Uninit(); }

void CVoVolDataUser::CloseBeforeDelete() { Uninit(); }

Result CVoVolDataUser::Uninit() {
    // The volume items point into m_entry, so they go before the buffer does.
    m_volumes.Uninit();
    m_entry.Release();
    m_work.Release();
    m_files = nullptr;
    // Unlike Reload, this drops the chain too, so InitChain has to run again before the next Init.
    m_chain.Uninit();
    m_initialised = false;
    return RC_OK;
}

Result CVoVolDataUser::InitChain(const VoCompression* compression, const char16_t* password, uint32_t passwordBytes) {
    return VO_TRACED(m_chain.Init(CodecDirection::Decode, compression, password, passwordBytes));
}

bool CVoVolDataUser::NeedsScratch(uint32_t plainLength, uint32_t storedLength) const {
    // Without a compressor, 512 stored bytes for 512 plain ones are decoded where they lie, while
    // 528 stored bytes would overrun a 512-byte target and go through the work buffer.
    return storedLength > plainLength || m_chain.HasCompressor();
}

Result CVoVolDataUser::Init(CVoImgFileSet* files) {
    Result nRet = RC_OK;
    do {
        if (m_initialised || !files) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, Reload(files));
    } while (false);
    return nRet;
}

Result CVoVolDataUser::Reload(CVoImgFileSet* files) {
    Result nRet = RC_OK;
    do {
        if (!files) VO_FAIL(nRet, RC_FAILED);
        // Cleared first, so that a failure further down leaves the reads refusing. The old items
        // are dropped next because LoadDataEntry overwrites the buffer they point into.
        m_initialised = false;
        m_volumes.Uninit();
        m_files = files;
        VO_CHECK(nRet, LoadDataEntry());
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) m_volumes.Uninit();
    return nRet;
}

Result CVoVolDataUser::LoadDataEntry() {
    Result nRet = RC_OK;
    do {
        VoDataEntry entry{};
        VO_CHECK(nRet, m_files->GetCurrentItem(kItemDataEntry, &entry, sizeof(entry), nullptr, false));
        // An entry with room for nothing but the header is refused as well.
        if (entry.plainLength <= kBlobHeaderSize) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, CheckLengths(entry.position, entry.plainLength, entry.storedLength));
        // The sums are made in 64 bits, as a length near 0xFFFFFFFF plus the slack of 255 would
        // wrap in 32. CheckLengths has to run before this, or a damaged entry would decide how
        // much is reserved.
        if (!m_entry.Reserve(uint64_t{std::max(entry.plainLength, entry.storedLength)} + kConvertSlack) ||
            !m_work.Reserve(uint64_t{entry.storedLength} + kConvertSlack))
            VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, Decode(entry.position, m_entry.Data(), entry.plainLength, entry.storedLength, m_work.Data()));
        VO_CHECK(nRet, m_volumes.Init(false));
        VoBlobHeader header{};
        VO_CHECK(nRet, CVoItemSet::ParseBlob(m_entry.Data(), entry.plainLength, m_volumes, &header));
        if (header.magic != kMagicDataEntry || header.version != kDataEntryVersion || header.size != entry.plainLength)
            VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

Result CVoVolDataUser::CheckLengths(uint64_t position, uint32_t plainLength, uint32_t storedLength) const {
    Result nRet = RC_OK;
    do {
        if (plainLength == 0 || storedLength == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, m_files->CheckSpan(position, storedLength));
        // Without a compressor the stored form is the plain one, at most padded.
        const uint64_t limit =
            m_chain.HasCompressor() ? uint64_t{storedLength} * kMaxExpansion + kExpansionAllowance : storedLength;
        // With a compressor, 100 stored bytes allow up to 175536 plain bytes; without one, 4096
        // stored bytes allow at most 4096. The limit is 64-bit, so a large storedLength cannot
        // wrap it to a small value.
        if (plainLength > limit) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

// Stored bytes go straight into `into` when no compressor follows and they
// fit its plain length (they are decrypted in place there), else into
// `scratch`, from which the chain decodes them into `into`.
Result CVoVolDataUser::Decode(uint64_t position, uint8_t* into, uint32_t plainLength, uint32_t storedLength,
                              uint8_t* scratch) {
    Result nRet = RC_OK;
    do {
        uint8_t* stored = NeedsScratch(plainLength, storedLength) ? scratch : into;
        uint32_t read = 0;
        VO_CHECK(nRet, m_files->ReadStored(position, stored, storedLength, &read));
        // A short read fails here, because the chain would otherwise take leftover bytes of the
        // buffer for part of the block.
        if (read != storedLength) VO_FAIL(nRet, RC_READ_FAILED);
        VO_CHECK(nRet, m_chain.DecodeInto(stored, storedLength, true, into, plainLength, plainLength));
    } while (false);
    return nRet;
}

Result CVoVolDataUser::GetVolumeCount(uint32_t* count) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !count) VO_FAIL(nRet, RC_FAILED);
        *count = m_volumes.Count();
    } while (false);
    return nRet;
}

Result CVoVolDataUser::GetVolExt(uint32_t volume, const uint8_t** payload, uint32_t* length) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !payload || !length) VO_FAIL(nRet, RC_FAILED);
        if (!m_volumes.Find(volume, length, payload)) VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

Result CVoVolDataUser::ReadStored(uint64_t position, void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_files->ReadStored(position, buffer, length, read));
    } while (false);
    return nRet;
}

Result CVoVolDataUser::ReadConverted(uint64_t position, void* buffer, uint32_t plainLength, uint32_t storedLength,
                                     uint32_t* length) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || !length) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CheckLengths(position, plainLength, storedLength));
        // Stays null when the bytes can be decoded in the caller's buffer; Decode makes the same
        // NeedsScratch test and then leaves it alone.
        uint8_t* scratch = nullptr;
        if (NeedsScratch(plainLength, storedLength)) {
            if (!m_work.Reserve(uint64_t{storedLength} + kConvertSlack)) VO_FAIL(nRet, RC_NO_MEMORY);
            scratch = m_work.Data();
        }
        VO_CHECK(nRet, Decode(position, static_cast<uint8_t*>(buffer), plainLength, storedLength, scratch));
        *length = plainLength;
    } while (false);
    return nRet;
}

Result CVoVolDataUser::CheckStoredLengths(uint64_t position, uint32_t plainLength, uint32_t storedLength) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, CheckLengths(position, plainLength, storedLength));
    } while (false);
    return nRet;
}

bool CVoVolDataUser::IsStoredSpanInOneFile(uint64_t position, uint64_t length) const {
    // The flag is tested first, as m_files is null before the first load and after Uninit.
    return m_initialised && m_files->IsInOneFile(position, length);
}

Result CVoVolDataUser::FileEnd(uint64_t position, uint64_t* end) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_files->FileEnd(position, end));
    } while (false);
    return nRet;
}

Result CVoVolDataUser::GetFileName(char16_t* buffer, uint32_t* size) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_files->GetLastReadFileName(buffer, size));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
