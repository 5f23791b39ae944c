/*
 * Presents a block header and its data to the volume data maker as one contiguous run of bytes,
 * copying them together only when they are not already adjacent. Init must bind a maker before
 * Convert works, and Uninit drops it and frees the join buffer.
 */
#include "imagelib/volume/VoDataConvertOperator.h"

#include <cstring>

#include "frame/Trace.h"
#include "imagelib/volume/VoVolDataMaker.h"

namespace imgmerge {

CVoDataConvertOperator::~CVoDataConvertOperator() {
    if (m_maker) VO_TRACE_TEMP(Uninit());
}

void CVoDataConvertOperator::CloseBeforeDelete() {
    // Uninit nulls m_maker, so whichever of this and the destructor runs first releases the
    // reference and the other does nothing.
    if (m_maker) VO_TRACE_TEMP(Uninit());
}

Result CVoDataConvertOperator::Init(CVoVolDataMaker* maker) {
    Result nRet = RC_OK;
    do {
        if (m_maker) VO_FAIL(nRet, RC_NOT_READY);
        if (!maker) VO_FAIL(nRet, RC_BAD_CONVERTER);
        maker->AddRef();
        m_maker = maker;
    } while (false);
    return nRet;
}

Result CVoDataConvertOperator::Uninit() {
    if (!m_maker) return VO_ERR(RC_NOT_READY);
    m_maker->Release();
    m_maker = nullptr;
    m_work.Release();
    return RC_OK;
}

Result CVoDataConvertOperator::Convert(const void* header, uint32_t headerLength, const void* data, uint32_t dataLength,
                                       uint32_t* storedLength, uint32_t* plainLength, uint64_t* position) {
    Result nRet = RC_OK;
    do {
        if (!m_maker) VO_FAIL(nRet, RC_NOT_READY);
        if (!header || headerLength == 0 || !data || dataLength == 0 || !storedLength || !plainLength || !position)
            VO_FAIL(nRet, RC_BAD_CONVERTER);
        // Summed in 64 bits so that the limit check works: 0xFFFFFFF0 + 0x20 gives 0x100000010 and
        // is refused, where a 32-bit sum would wrap to 0x10.
        const uint64_t joined = uint64_t{headerLength} + dataLength;
        if (joined > 0xFFFFFFFFull) VO_FAIL(nRet, RC_BAD_CONVERTER);
        const uint8_t* plain = static_cast<const uint8_t*>(header);
        if (plain + headerLength != static_cast<const uint8_t*>(data)) {
            if (!m_work.Reserve(joined)) VO_FAIL(nRet, RC_NO_MEMORY);
            std::memcpy(m_work.Data(), header, headerLength);
            std::memcpy(m_work.Data() + headerLength, data, dataLength);
            plain = m_work.Data();
        }
        // ConvertAndAppend leaves its input unchanged, which matters when plain still points at
        // the caller's own header. *plainLength is set only once this has succeeded.
        VO_CHECK(nRet, m_maker->ConvertAndAppend(plain, static_cast<uint32_t>(joined), storedLength, position));
        *plainLength = static_cast<uint32_t>(joined);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
