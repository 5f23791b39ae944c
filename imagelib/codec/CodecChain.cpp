#include "imagelib/codec/CodecChain.h"

#include <algorithm>
#include <cstring>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"

namespace imgmerge {

namespace {

// Room a step may write into: its bound, cut to what a u32 length can say
// (the step refuses what does not fit).
uint32_t RoomFor(const IVoDataConverter& step, uint32_t length) {
    return static_cast<uint32_t>(std::min<uint64_t>(step.StoredBound(length), UINT32_MAX));
}

}  // namespace

bool VoCompression::OfSetting(uint32_t setting, VoCompression* compression) {
    if (setting == 0) return false;  // stored as it is
    compression->setting = setting;
    compression->method = setting == kFastLzSetting ? VO_COMPRESS_FASTLZ
                          : setting == kLz4Setting  ? VO_COMPRESS_LZ4
                                                    : VO_COMPRESS_ZLIB;
    return true;
}

VoCompression VoCompression::FromItem(const uint8_t* item) {
    VoCompression compression;
    compression.method = LoadLe32(item);
    compression.setting = LoadLe32(item + 4);
    return compression;
}

void CCodecChain::Uninit() {
    m_aes.Reset();
    m_zlib.Reset();
    for (IVoDataConverter*& step : m_steps) step = nullptr;
    m_stepCount = 0;
    m_initialised = false;
}

Result CCodecChain::Init(CodecDirection direction, const VoCompression* compression, const char16_t* password,
                         uint32_t passwordBytes) {
    Result nRet = RC_OK;
    const bool already = m_initialised;
    do {
        if (already) VO_FAIL(nRet, RC_FAILED);
        if (password && passwordBytes > 0) VO_CHECK(nRet, AddCipher(password, passwordBytes));
        if (compression) VO_CHECK(nRet, AddCompressor(direction, *compression));
        m_initialised = true;
    } while (false);
    if (Failed(nRet) && !already) Uninit();  // a refused second Init leaves the chain as it was
    return nRet;
}

Result CCodecChain::Append(IVoDataConverter* step) {
    Result nRet = RC_OK;
    do {
        if (!step) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_stepCount >= kMaxSteps) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        m_steps[m_stepCount++] = step;
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CCodecChain::AddStep(IVoDataConverter* step) { return VO_TRACED(Append(step)); }

Result CCodecChain::AddCipher(const char16_t* password, uint32_t passwordBytes) {
    Result nRet = RC_OK;
    bool keyedHere = false;
    do {
        if (m_stepCount >= kMaxSteps) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        VO_CHECK(nRet, m_aes.SetKey(password, passwordBytes, VO_AES_CBC));
        keyedHere = true;
        VO_CHECK(nRet, Append(&m_aes));
    } while (false);
    if (Failed(nRet) && keyedHere) m_aes.Reset();
    return nRet;
}

Result CCodecChain::AddCompressor(CodecDirection direction, const VoCompression& compression) {
    Result nRet = RC_OK;
    do {
        if (m_stepCount >= kMaxSteps) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        IVoDataConverter* compressor = nullptr;
        switch (compression.method) {
        case VO_COMPRESS_ZLIB:
            if (direction == CodecDirection::Decode) {
                VO_CHECK(nRet, m_zlib.PrepareDecompress());
            } else {
                VO_CHECK(nRet, m_zlib.PrepareCompress(ZlibLevelOfSetting(compression.setting)));
            }
            compressor = &m_zlib;
            break;
        case VO_COMPRESS_FASTLZ:
            if (compression.setting != kFastLzSetting) VO_FAIL(nRet, RC_BAD_DATA);
            compressor = &m_fastLz;
            break;
        case VO_COMPRESS_LZ4:
            if (compression.setting != kLz4Setting) VO_FAIL(nRet, RC_BAD_DATA);
            compressor = &m_lz4;
            break;
        default: VO_FAIL(nRet, RC_BAD_DATA);
        }
        if (Failed(nRet)) break;
        VO_CHECK(nRet, Append(compressor));
    } while (false);
    return nRet;
}

bool CCodecChain::HasCompressor() const {
    for (uint32_t i = 0; i < m_stepCount; ++i)
        if (!m_steps[i]->WorksInPlace()) return true;
    return false;
}

Result CCodecChain::Encode(const uint8_t* plain, uint32_t length, bool scratch, const uint8_t** stored,
                           uint32_t* storedLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!plain || length == 0 || !stored || !storedLength) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint8_t* current = plain;
        uint32_t currentLength = length;
        for (uint32_t i = m_stepCount; i-- > 0;) {
            IVoDataConverter& step = *m_steps[i];
            const uint32_t room = RoomFor(step, currentLength);
            // In place where the bytes are ours to change and the room is
            // there; otherwise into the work buffer the bytes are not in.
            const bool inFirst = current == m_first.Data();
            const bool mine =
                inFirst ? m_first.Capacity() >= room : (scratch && current == plain && room == currentLength);
            uint8_t* out = nullptr;
            if (step.WorksInPlace() && mine) {
                out = const_cast<uint8_t*>(current);
            } else {
                CGrowBuffer& into = inFirst ? m_second : m_first;
                if (!into.Reserve(std::max<uint32_t>(room, 1))) VO_FAIL(nRet, RC_NO_MEMORY);
                out = into.Data();
            }
            const uint8_t* next = nullptr;
            uint32_t nextLength = 0;
            VO_CHECK(nRet, step.Convert(current, currentLength, out, room, &next, &nextLength));
            current = next;
            currentLength = nextLength;
        }
        if (Failed(nRet)) break;
        *stored = current;
        *storedLength = currentLength;
    } while (false);
    return nRet;
}

Result CCodecChain::RunDecode(uint8_t* stored, uint32_t storedLength, bool scratch, uint8_t* out, uint32_t capacity,
                              uint32_t plainLength, const uint8_t** plain) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!stored || storedLength == 0 || !plain) VO_FAIL(nRet, RC_INVALID_ARG);
        // Stored as it is: at least the plain length, perhaps padded.
        if (m_stepCount == 0 && storedLength < plainLength) VO_FAIL(nRet, RC_BAD_DATA);
        uint8_t* current = stored;
        uint32_t currentLength = storedLength;
        bool writable = scratch;
        for (uint32_t i = 0; i < m_stepCount; ++i) {
            IVoDataConverter& step = *m_steps[i];
            const bool last = i + 1 == m_stepCount;
            // Before the last step the block keeps its length (the cipher's
            // padding goes on to the compressor, which knows where it ends).
            const uint32_t target = last ? plainLength : currentLength;
            uint8_t* into = nullptr;
            uint32_t room = target;
            if (last && out) {
                into = out;
                room = capacity;
            } else if (step.WorksInPlace() && writable) {
                into = current;
            } else {
                CGrowBuffer& work = current == m_first.Data() ? m_second : m_first;
                if (!work.Reserve(std::max<uint32_t>(target, 1))) VO_FAIL(nRet, RC_NO_MEMORY);
                into = work.Data();
            }
            const uint8_t* next = nullptr;
            VO_CHECK(nRet, step.Revert(current, currentLength, into, room, target, &next));
            writable = writable || next != stored;
            current = const_cast<uint8_t*>(next);
            currentLength = target;
        }
        if (Failed(nRet)) break;
        *plain = current;
    } while (false);
    return nRet;
}

Result CCodecChain::DecodeInto(uint8_t* stored, uint32_t storedLength, bool scratch, uint8_t* plain, uint32_t capacity,
                               uint32_t plainLength) {
    Result nRet = RC_OK;
    do {
        if (!plain) VO_FAIL(nRet, RC_INVALID_ARG);
        if (capacity < plainLength) VO_FAIL(nRet, RC_FAILED);
        const uint8_t* decoded = nullptr;
        VO_CHECK(nRet, RunDecode(stored, storedLength, scratch, plain, capacity, plainLength, &decoded));
        // A step that found the stored bytes plain left them where they were.
        if (decoded != plain) std::memmove(plain, decoded, plainLength);
    } while (false);
    return nRet;
}

Result CCodecChain::Decode(uint8_t* stored, uint32_t storedLength, bool scratch, uint32_t plainLength,
                           const uint8_t** plain) {
    return VO_TRACED(RunDecode(stored, storedLength, scratch, nullptr, 0, plainLength, plain));
}

}  // namespace imgmerge
