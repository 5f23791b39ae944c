/*
 * Brings an image file up in stages and decodes blocks from its data stream. InitEx initialises
 * the base reader, then the converters, then the data entry, which is read with the help of both.
 * ReadDataArea turns stream positions into offsets within this file's slice, and
 * ReadDataAreaConvertData adds the decoding; the data entry is loaded by that same path. The
 * parsed volume items point into the decoded buffer, so ResetEx releases the two together.
 */
#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"

namespace imgmerge {

CVoImgReaderEx::~CVoImgReaderEx() { ResetEx(); }

void CVoImgReaderEx::CloseBeforeDelete() {
    ResetEx();
    if (IsInitialised()) VO_TRACE_TEMP(Uninit());
}

Result CVoImgReaderEx::InitEx(IVoFile* file, const char16_t* password, bool useConverters) {
    Result nRet = RC_OK;
    bool started = false;
    do {
        if (IsInitialised()) VO_FAIL(nRet, RC_FAILED);
        // From here on a failure undoes what was set up. An object already in use is refused
        // before the flag is set, so that its working state is left alone.
        started = true;
        // No terminator is copied: a shorter password ends at the zeros already in m_password, and
        // one of 64 units fills the array without any.
        for (uint32_t i = 0; password && i < kPasswordUnits && password[i] != 0; ++i) m_password[i] = password[i];
        m_useConverters = useConverters ? 1 : 0;
        VO_CHECK(nRet, Init(file));
        VO_CHECK(nRet, InitDataOperator());
        VO_CHECK(nRet, InitDataEntry());
    } while (false);
    if (Failed(nRet) && started) {
        ResetEx();
        if (IsInitialised()) VO_TRACE_TEMP(Uninit());
    }
    return nRet;
}

Result CVoImgReaderEx::UninitEx() {
    ResetEx();
    return VO_TRACED(Uninit());
}

void CVoImgReaderEx::ResetEx() {
    m_operators.Uninit();
    // The item set points into the buffer, so it is let go before the buffer's memory is.
    m_volumes.Uninit();
    m_dataEntryBuffer.clear();
    m_dataEntryBuffer.shrink_to_fit();
    m_dataEntry = VoDataEntry{};
    // InitEx relies on these zeros to end the next password.
    std::fill(std::begin(m_password), std::end(m_password), u'\0');
    m_useConverters = 0;
}

Result CVoImgReaderEx::InitDataOperator() {
    Result nRet = RC_OK;
    do {
        if (!m_useConverters) break;
        VO_CHECK(nRet, m_operators.Init(this, m_password, true));
    } while (false);
    return nRet;
}

Result CVoImgReaderEx::InitDataEntry() {
    Result nRet = RC_OK;
    do {
        if (!m_useConverters) break;
        uint32_t length = 0;
        VO_CHECK(nRet, GetItem(kItemDataEntry, &m_dataEntry, sizeof(m_dataEntry), &length, 0));
        if (length != sizeof(m_dataEntry)) VO_FAIL(nRet, RC_BAD_DATA);
        // The stored blob lies in this file's slice of the stream, in bytes the file really
        // holds; check that before sizing a buffer for it.
        const VoDataZone& zone = DataZone();
        const uint64_t stored = m_dataEntry.storedLength;
        // Distances are subtracted, not added up, so that a damaged position or length cannot wrap
        // round. In a slice that starts at 1000 and is 500 long, an entry at 1400 has 100 bytes
        // left, so a stored length of 200 is refused.
        if (m_dataEntry.position < zone.firstPosition || m_dataEntry.position - zone.firstPosition > zone.dataLength ||
            stored > zone.dataLength - (m_dataEntry.position - zone.firstPosition))
            VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_dataEntry.position - zone.firstPosition + stored > DataBytesPresent()) VO_FAIL(nRet, RC_INVALID_ARG);
        // The stored length is bounded by the file by now, but the plain length is only a claim
        // made by the item and needs a limit of its own.
        if (m_dataEntry.plainLength > kMaxDataEntryLength) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, ReadDataEntry());
        VO_CHECK(nRet, m_volumes.Init(false));
        VO_CHECK(nRet, CVoItemSet::ParseBlob(m_dataEntryBuffer.data(), m_dataEntry.plainLength, m_volumes, nullptr));
    } while (false);
    return nRet;
}

// Loads and decodes the stored data entry; it must be an "HMGF" blob of the one version in use.
Result CVoImgReaderEx::ReadDataEntry() {
    Result nRet = RC_OK;
    do {
        // Reading and decoding share this buffer, so it must hold the larger form plus the slack:
        // 1000 plain and 400 stored bytes need 1255.
        const size_t size = size_t{std::max(m_dataEntry.plainLength, m_dataEntry.storedLength)} + kConvertSlack;
        try {
            m_dataEntryBuffer.assign(size, 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t length = 0;
        VO_CHECK(nRet, ReadDataAreaConvertData(m_dataEntry.position, m_dataEntryBuffer.data(), m_dataEntry.plainLength,
                                               m_dataEntry.storedLength, &length));
        const uint8_t* blob = m_dataEntryBuffer.data();
        if (length < kBlobHeaderSize) VO_FAIL(nRet, RC_BAD_DATA);
        if (LoadLe32(blob) != kMagicDataEntry || LoadLe32(blob + 8) != kDataEntryVersion) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CVoImgReaderEx::ReadDataArea(uint64_t position, void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        // A position before this file's slice is as much outside it as one beyond.
        if (position < DataZone().firstPosition) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, ReadData(position - DataZone().firstPosition, buffer, length, read));
    } while (false);
    return nRet;
}

Result CVoImgReaderEx::GetConvertData(uint8_t* input, uint32_t length, uint8_t** output, uint32_t plainLength) {
    return VO_TRACED(m_operators.GetConvertData(input, length, output, plainLength));
}

Result CVoImgReaderEx::ReadDataAreaConvertData(uint64_t position, uint8_t* buffer, uint32_t plainLength,
                                               uint32_t storedLength, uint32_t* length) {
    Result nRet = RC_OK;
    do {
        if (!buffer || !length) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t read = 0;
        VO_CHECK(nRet, ReadDataArea(position, buffer, storedLength, &read));
        if (read != storedLength) VO_FAIL(nRet, RC_BAD_DATA);
        uint8_t* plain = nullptr;
        VO_CHECK(nRet, GetConvertData(buffer, storedLength, &plain, plainLength));
        // The decoded block may lie inside the input, so source and target can overlap; memmove
        // allows that where memcpy does not.
        if (plain != buffer) std::memmove(buffer, plain, plainLength);
        *length = plainLength;
    } while (false);
    return nRet;
}

Result CVoImgReaderEx::GetDataExt(const CVoItemSet** items, uint32_t head) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        if (!items) VO_FAIL(nRet, RC_INVALID_ARG);
        *items = head ? &HeadItems() : &TailItems();
    } while (false);
    return nRet;
}

Result CVoImgReaderEx::GetDataZone(const VoDataZone** zone) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        if (!zone) VO_FAIL(nRet, RC_INVALID_ARG);
        *zone = &DataZone();
    } while (false);
    return nRet;
}

// The set is filled only when InitEx ran with useConverters; otherwise the call still succeeds and
// hands out a set that nothing was parsed into.
Result CVoImgReaderEx::GetVolList(const CVoItemSet** items) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        if (!items) VO_FAIL(nRet, RC_INVALID_ARG);
        *items = &m_volumes;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
