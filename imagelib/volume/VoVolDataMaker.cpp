/*
 * Turns plain blocks into stored bytes in a version's data stream and closes that version with a
 * data entry describing its volumes. Block data goes through Encode, then Append, which hands it
 * to the writer set; bytes already in stored form skip the first step. The calls build on each
 * other: Init, InitChain, AddVolume, the blocks, SetVolExt in index order, then Finish. The entry
 * points that write check m_initialised first, because Append uses the writer pointer unchecked.
 */
#include "imagelib/volume/VoVolDataMaker.h"

#include <cstring>
#include <vector>

#include "frame/Trace.h"
#include "imagelib/file/VoMakerWriterSet.h"

namespace imgmerge {

CVoVolDataMaker::~CVoVolDataMaker() {
    if (m_initialised) VO_TRACE_TEMP(Uninit());
}

void CVoVolDataMaker::CloseBeforeDelete() {
    if (m_initialised) VO_TRACE_TEMP(Uninit());
}

// Succeeds without offering an interface, so a caller has to test the pointer it gets back and not
// the result.
Result CVoVolDataMaker::QueryInterface(uint32_t, void** out) {
    if (!out) return VO_ERR(RC_INVALID_ARG);
    *out = nullptr;
    return RC_OK;
}

Result CVoVolDataMaker::Init(CVoMakerWriterSet* writers) {
    Result nRet = RC_OK;
    do {
        if (m_initialised || !writers) VO_FAIL(nRet, RC_FAILED);
        // The step that can fail comes before any member is changed, so a failed Init leaves the
        // maker uninitialised.
        VO_CHECK(nRet, m_volumes.Init(true));
        m_writers = writers;
        m_volumeCount = 0;
        // Drops a chain built earlier, which is why InitChain has to follow Init and not precede
        // it.
        ClearChain();
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::Uninit() {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    m_volumes.Uninit();
    // The writer set is borrowed: it is forgotten here, not released or deleted, and must outlive
    // the time between Init and Uninit.
    m_writers = nullptr;
    m_volumeCount = 0;
    ClearChain();
    m_initialised = false;
    return RC_OK;
}

Result CVoVolDataMaker::InitChain(const VoCompression* compression, const char16_t* password, uint32_t passwordBytes) {
    return VO_TRACED(m_chain.Init(CodecDirection::Encode, compression, password, passwordBytes));
}

void CVoVolDataMaker::ClearChain() { m_chain.Uninit(); }

Result CVoVolDataMaker::AddVolume(uint32_t* index) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!index) VO_FAIL(nRet, RC_INVALID_ARG);
        *index = m_volumeCount++;
    } while (false);
    return nRet;
}

// *stored is a borrowed pointer that callers append and never free. With overwritable set, the
// contents of the input must not be relied on afterwards.
Result CVoVolDataMaker::Encode(const void* buffer, uint32_t length, bool overwritable, const uint8_t** stored,
                               uint32_t* storedLength) {
    // Bytes the caller still owns are never changed; scratch memory may be
    // encrypted in place.
    return VO_TRACED(m_chain.Encode(static_cast<const uint8_t*>(buffer), length, overwritable, stored, storedLength));
}

Result CVoVolDataMaker::Append(const void* buffer, uint32_t length, bool dataEntry, uint64_t* position) {
    Result nRet = RC_OK;
    do {
        uint32_t written = 0;
        VO_CHECK(nRet, m_writers->WriteData(buffer, length, dataEntry, position, &written));
        // A short write counts as a failure even when the writer reports success, since a recorded
        // length would otherwise cover bytes that are not in the stream.
        if (written != length) VO_FAIL(nRet, RC_WRITE_FAILED);
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::EncodeAndAppend(const void* buffer, uint32_t length, bool overwritable, uint32_t* storedLength,
                                        uint64_t* position) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0 || !storedLength || !position) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint8_t* stored = nullptr;
        uint32_t storedBytes = 0;
        VO_CHECK(nRet, Encode(buffer, length, overwritable, &stored, &storedBytes));
        // *storedLength is set only after the append succeeds, but position goes straight to the
        // writer, so it means nothing to the caller if this call fails.
        VO_CHECK(nRet, Append(stored, storedBytes, false, position));
        *storedLength = storedBytes;
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::ConvertAndAppend(const void* buffer, uint32_t length, uint32_t* storedLength,
                                         uint64_t* position) {
    return VO_TRACED(EncodeAndAppend(buffer, length, false, storedLength, position));
}

Result CVoVolDataMaker::ConvertScratchAndAppend(void* scratch, uint32_t length, uint32_t* storedLength,
                                                uint64_t* position) {
    return VO_TRACED(EncodeAndAppend(scratch, length, true, storedLength, position));
}

// No stored length is returned because it equals length. The bytes bypass this maker's chain, so
// they must already be in the form that a reader of this image will decode.
Result CVoVolDataMaker::AppendStored(const void* buffer, uint32_t length, uint64_t* position) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0 || !position) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, Append(buffer, length, false, position));
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::SetVolExt(uint32_t volume, const void* blob, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!blob || length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        // With volumes 0 and 1 added, only 0 is accepted first, as the count of exts is 0, and
        // then only 1. Setting 0 again fails because the count has moved on, and 2 fails because
        // it is not below the volume count.
        if (volume >= m_volumeCount || volume != m_volumes.Count()) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_volumes.Add(volume, blob, length));
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::Finish() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        std::vector<uint8_t> blob;
        // The blob holds the exts set up to now, so every SetVolExt call has to come before
        // Finish.
        VO_CHECK(nRet, CVoItemSet::BuildBlob(kMagicDataEntry, kDataEntryVersion, m_volumes, blob));
        const uint8_t* stored = nullptr;
        uint32_t storedLength = 0;
        // The blob is ours and needed no more: it may be encrypted in place.
        VO_CHECK(nRet, Encode(blob.data(), static_cast<uint32_t>(blob.size()), true, &stored, &storedLength));
        VoDataEntry entry{};
        uint64_t position = 0;
        // stored may point into blob, which therefore has to stay alive until this append is done.
        // The true flag marks these bytes as the data entry; block data is appended with false.
        VO_CHECK(nRet, Append(stored, storedLength, true, &position));
        entry.position = position;
        entry.plainLength = static_cast<uint32_t>(blob.size());
        entry.storedLength = storedLength;
        // Comes last because the entry needs the stream position and both lengths, which are known
        // only after the blob has been encoded and appended.
        VO_CHECK(nRet, m_writers->FinishVersion(entry));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
