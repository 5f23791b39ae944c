// CDataOperatorManager: the chain of data converters of one image.
//
// Built from the image's head items: the password check (item 0x200002) adds
// the AES converter when a password is given, the compression item (0x200001)
// adds the compressor it names; both go into the set's codec chain.  The password is added first, so the chain is
// [AES, compressor]: decoding runs it in order (decrypt, then decompress),
// encoding in reverse order (compress, then encrypt).
//
// The manager belongs to the reader it serves and keeps no reference to it.
#pragma once

#include <cstdint>

#include "imagelib/codec/CodecChain.h"
#include "imagelib/codec/IVoDataConverter.h"

namespace imgmerge {

class CVoImgReader;

class CDataOperatorManager {
public:
    static constexpr uint32_t kMaxOperators = 2;
    static constexpr uint32_t kPasswordUnits = 64;

    CDataOperatorManager() = default;
    ~CDataOperatorManager();
    CDataOperatorManager(const CDataOperatorManager&) = delete;
    CDataOperatorManager& operator=(const CDataOperatorManager&) = delete;

    // Builds the chain for `reader`.  password: UTF-16, ends at its terminator
    // or after 64 units; null or empty for none.  decode: true for reading,
    // false for writing.  0x009 for a null reader, 0x001 when already
    // initialised; 0x030 for a wrong password.  On failure nothing is kept.
    Result Init(CVoImgReader* reader, const char16_t* password, bool decode);
    // Clears chain, password and converters.  Always succeeds.
    Result Uninit();

    // SetKey with the stored password, then SetDecompress.
    Result InitDataOperator();
    // A zero length adds nothing.  Otherwise the password's MD5 digest must
    // match head item 0x200002 (else 0x030); the keyed AES converter is added.
    Result SetKey(const char16_t* password, uint32_t byteLength);
    // Adds the compressor that head item 0x200001 names; none when the item
    // is missing.  An item of another size, an unknown method or a setting
    // that does not belong to its method: 0x00C.
    Result SetDecompress();
    // 0x009 for null, 0x017 when the chain is full.
    Result AddDataOperator(IVoDataConverter* converter);

    // 0x005 when not initialised, 0x009 for a null out or an index beyond the chain.
    Result GetDataOperatorCount(uint32_t* count) const;
    Result GetDataOperator(uint32_t index, IVoDataConverter** converter) const;

    // Decodes a stored block: every converter's Revert in chain order.  The
    // output is the input itself (decrypted in place) or chain memory valid
    // until the next call; it holds exactly plainLength plain bytes.
    Result GetConvertData(uint8_t* input, uint32_t length, uint8_t** output, uint32_t plainLength);
    // Encodes a plain block: every converter's Convert in reverse chain order.
    // The input may be overwritten (encryption works in place).
    Result SetConvertData(uint8_t* input, uint32_t length, uint8_t** output, uint32_t* outputLength);

    bool IsInitialised() const { return m_initialised; }

private:
    void Reset();

    bool m_initialised = false;
    CVoImgReader* m_reader = nullptr;
    char16_t m_password[kPasswordUnits] = {};
    uint32_t m_passwordUnits = 0;
    bool m_decode = true;

    CCodecChain m_chain;
};

}  // namespace imgmerge
