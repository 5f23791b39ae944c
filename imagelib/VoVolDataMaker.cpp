/*
 * Turns volume bytes into their stored form and hands them to the writer set as one stream, then
 * closes the version with an encoded table of the volumes. Between Init and Uninit, the converters
 * are added first, then each volume gets an index, its data is appended, and its ext is set. The
 * append paths share the converter chain and the copy buffer, so an encoded result has to be
 * written before the next encode. Finish comes last, because it encodes the collected exts through
 * the same chain.
 */
#include "imagelib/VoVolDataMaker.h"

#include <cstring>
#include <vector>

#include "frame/Trace.h"
#include "imagelib/VoDataConvertAes.h"
#include "imagelib/VoMakerWriterSet.h"

namespace imgmerge {

// Does nothing when CloseBeforeDelete has already run Uninit: the flag is then clear, and a second
// Uninit would return RC_NOT_READY.
CVoVolDataMaker::~CVoVolDataMaker() {
    if (m_initialised) VO_TRACE_TEMP(Uninit());
}

void CVoVolDataMaker::CloseBeforeDelete() {
    if (m_initialised) VO_TRACE_TEMP(Uninit());
}

Result CVoVolDataMaker::QueryInterface(uint32_t, void** out) {
    if (!out) return VO_ERR(RC_INVALID_ARG);
    *out = nullptr;
    // The result is RC_OK although no interface is handed out, so a caller has to test the
    // pointer, not the result.
    return RC_OK;
}

Result CVoVolDataMaker::Init(CVoMakerWriterSet* writers) {
    Result nRet = RC_OK;
    do {
        if (m_initialised || !writers) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_volumes.Init(true));
        m_writers = writers;
        m_volumeCount = 0;
        // Converters added before Init are dropped here, so the chain has to be built afterwards.
        ClearConverters();
        // Set last, so a failed m_volumes.Init leaves the object uninitialised. While the flag is
        // set, m_writers is not null.
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::Uninit() {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    m_volumes.Uninit();
    m_writers = nullptr;
    m_volumeCount = 0;
    ClearConverters();
    m_copy.Release();
    m_initialised = false;
    return RC_OK;
}

Result CVoVolDataMaker::AddConverter(IVoDataConverter* converter) {
    Result nRet = RC_OK;
    do {
        if (!converter) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_chainLength >= kMaxConverters) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        // The chain keeps a bare pointer and takes no reference; the converter has to outlive its
        // use here.
        m_chain[m_chainLength++] = converter;
    } while (false);
    return nRet;
}

void CVoVolDataMaker::ClearConverters() {
    for (IVoDataConverter*& converter : m_chain) converter = nullptr;
    m_chainLength = 0;
}

Result CVoVolDataMaker::AddVolume(uint32_t* index) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!index) VO_FAIL(nRet, RC_INVALID_ARG);
        *index = m_volumeCount++;
    } while (false);
    return nRet;
}

// Feeds each converter the output of the one before. With an empty chain the result is the
// caller's own pointer and length; otherwise it may lie in m_copy or in memory a converter
// returned.
Result CVoVolDataMaker::Encode(const void* buffer, uint32_t length, bool overwritable, const uint8_t** stored,
                               uint32_t* storedLength) {
    Result nRet = RC_OK;
    do {
        const uint8_t* const callers = static_cast<const uint8_t*>(buffer);
        uint8_t* current = const_cast<uint8_t*>(callers);
        uint32_t currentLength = length;
        for (uint32_t i = 0; i < m_chainLength; ++i) {
            // Encryption works in place: bytes the caller still owns go to it
            // as a copy; scratch memory goes as it is.
            if (!overwritable && current == callers && dynamic_cast<CVoDataConvertAes*>(m_chain[i])) {
                if (!m_copy.Reserve(currentLength)) {
                    nRet = VO_ERR(RC_NO_MEMORY);
                    // Leaves only the for loop; the check of nRet after it keeps the outputs
                    // unset.
                    break;
                }
                std::memcpy(m_copy.Data(), current, currentLength);
                current = m_copy.Data();
            }
            uint8_t* next = nullptr;
            uint32_t nextLength = 0;
            nRet = m_chain[i]->Convert(current, currentLength, &next, length, &nextLength);
            if (Failed(nRet)) {
                VO_TRACE_RET(nRet);
                break;
            }
            current = next;
            currentLength = nextLength;
        }
        if (Failed(nRet)) break;
        *stored = current;
        *storedLength = currentLength;
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::Append(const void* buffer, uint32_t length, bool dataEntry, uint64_t* position) {
    Result nRet = RC_OK;
    do {
        uint32_t written = 0;
        VO_CHECK(nRet, m_writers->WriteData(buffer, length, dataEntry, position, &written));
        // A short write counts as a failure even when WriteData succeeded, since the recorded
        // lengths must match the stream.
        if (written != length) VO_FAIL(nRet, RC_WRITE_FAILED);
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::EncodeAndAppend(const void* buffer, uint32_t length, bool overwritable,
                                        uint32_t* storedLength, uint64_t* position) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0 || !storedLength || !position) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint8_t* stored = nullptr;
        uint32_t storedBytes = 0;
        VO_CHECK(nRet, Encode(buffer, length, overwritable, &stored, &storedBytes));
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
        // With three volumes added and one ext set, only index 1 is accepted.
        if (volume >= m_volumeCount || volume != m_volumes.Count()) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_volumes.Add(volume, blob, length));
    } while (false);
    return nRet;
}

Result CVoVolDataMaker::Finish() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        // Has to live until Append returns, as the stored bytes may lie inside it.
        std::vector<uint8_t> blob;
        VO_CHECK(nRet, CVoItemSet::BuildBlob(kMagicDataEntry, kDataEntryVersion, m_volumes, blob));
        const uint8_t* stored = nullptr;
        uint32_t storedLength = 0;
        // The blob is ours and needed no more: it may be encrypted in place.
        VO_CHECK(nRet, Encode(blob.data(), static_cast<uint32_t>(blob.size()), true, &stored, &storedLength));
        VoDataEntry entry{};
        uint64_t position = 0;
        VO_CHECK(nRet, Append(stored, storedLength, true, &position));
        entry.position = position;
        // Still the plain length after encryption in place, which changes the bytes but not the
        // vector's size.
        entry.plainLength = static_cast<uint32_t>(blob.size());
        entry.storedLength = storedLength;
        VO_CHECK(nRet, m_writers->FinishVersion(entry));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
