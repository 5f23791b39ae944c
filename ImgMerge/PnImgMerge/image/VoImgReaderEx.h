// The image reader the merge uses: adds data conversion (decryption and
// decompression), stream-position addressing and the version's data entry
// blob, whose items are the volume data exts.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/image/DataOperatorManager.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

class CVoImgReaderEx : public CVoImgReader {
public:
    static constexpr uint32_t kPasswordUnits = 64;
    // Converters may write past the plain length of a block; buffers for
    // converted data keep this much room behind the larger of the two lengths.
    static constexpr uint32_t kConvertSlack = 255;
    // A data entry blob lists the volumes of a version; one larger than this
    // is taken for damage rather than allocated.
    static constexpr uint32_t kMaxDataEntryLength = 256u << 20;

    CVoImgReaderEx() = default;

    // password: UTF-16, ends at its terminator or after 64 units; null for
    // none.  With `useConverters` the chain of the image's converters is set up
    // (a wrong password: 0x030) and the data entry is loaded, which only the
    // last file of a version has.  On failure everything is undone.
    Result InitEx(IVoFile* file, const char16_t* password, bool useConverters);
    // Resets converters and data entry, then uninitialises the reader.
    Result UninitEx();

    // Reads [position, position + length) of the data stream from this file's slice.
    Result ReadDataArea(uint64_t position, void* buffer, uint32_t length, uint32_t* read);
    // Decodes a stored block through the converter chain; the output lies in
    // the input or in converter memory valid until the next conversion.
    Result GetConvertData(uint8_t* input, uint32_t length, uint8_t** output, uint32_t plainLength);
    // Reads `storedLength` bytes at a stream position into `buffer`, decodes
    // them and leaves the `plainLength` plain bytes at the start of `buffer`,
    // which must hold max(plain, stored) + kConvertSlack bytes.
    Result ReadDataAreaConvertData(uint64_t position, uint8_t* buffer, uint32_t plainLength, uint32_t storedLength,
                                   uint32_t* length);

    // Head (head != 0) or tail items; valid until UninitEx.  0x005 when not initialised.
    Result GetDataExt(const CVoItemSet** items, uint32_t head);
    // The data zone descriptor; valid until UninitEx.
    Result GetDataZone(const VoDataZone** zone);
    // The data entry's items: one volume data ext per volume.
    Result GetVolList(const CVoItemSet** items);

protected:
    ~CVoImgReaderEx() override;
    void CloseBeforeDelete() override;

private:
    Result InitDataOperator();
    Result InitDataEntry();
    Result ReadDataEntry();
    void ResetEx();

    char16_t m_password[kPasswordUnits] = {};
    uint8_t m_useConverters = 0;
    CDataOperatorManager m_operators;
    VoDataEntry m_dataEntry{};
    std::vector<uint8_t> m_dataEntryBuffer;  // the decoded "HMGF" blob; m_volumes points into it
    CVoItemSet m_volumes;
};

}  // namespace imgmerge
