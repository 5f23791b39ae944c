// CVoDataConvertOperator: hands a block header and its data to the encoding
// chain of an image being made, in one call, and appends the stored form to
// the image's data stream.  The image maker gives one out for kind 16.
#pragma once

#include <cstdint>

#include "frame/InterfaceImpl.h"
#include "imagelib/codec/GrowBuffer.h"
#include "imgmerge/VoCommon.h"

namespace imgmerge {

class CVoVolDataMaker;

struct IMGMERGE_INTERFACE IVoDataConvertOperator : IVOCommon {
    // Slot 4.  Joins header and data (in place when the data follow the header
    // in memory), encodes and appends them: the stored length, the plain
    // length (header + data) and the stream position of the stored bytes.
    virtual Result Convert(const void* header, uint32_t headerLength, const void* data, uint32_t dataLength,
                           uint32_t* storedLength, uint32_t* plainLength, uint64_t* position) = 0;
};

class CVoDataConvertOperator : public CPlainCountImpl<IVoDataConvertOperator> {
public:
    CVoDataConvertOperator() = default;

    // 0x005 when bound already, 0x245 for a null maker.  Takes a reference.
    Result Init(CVoVolDataMaker* maker);
    // 0x005 when not bound.
    Result Uninit();

    // 0x005 when not bound; 0x245 for a missing or zero argument.
    Result Convert(const void* header, uint32_t headerLength, const void* data, uint32_t dataLength,
                   uint32_t* storedLength, uint32_t* plainLength, uint64_t* position) override;

protected:
    ~CVoDataConvertOperator() override;
    void CloseBeforeDelete() override;

private:
    CGrowBuffer m_work;
    CVoVolDataMaker* m_maker = nullptr;
};

}  // namespace imgmerge
