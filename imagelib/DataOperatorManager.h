// CDataOperatorManager: the chain of data converters of one image.
//
// Built from the image's head items: the password check (item 0x200002) adds
// the AES converter when a password is given, the compression item (0x200001)
// adds the compressor it names.  The password is added first, so the chain is
// [AES, compressor]: decoding runs it in order (decrypt, then decompress),
// encoding in reverse order (compress, then encrypt).
//
// The manager belongs to the reader it serves and keeps no reference to it.
#pragma once

#include <cstdint>

#include "imagelib/IVoDataConverter.h"
#include "imagelib/VoDataConvertAes.h"
#include "imagelib/VoDataConvertFastLz.h"
#include "imagelib/VoDataConvertLZ4.h"
#include "imagelib/VoDataConvertZlib.h"

namespace imgmerge {

class CVoImgReader;

// Compression methods of head item 0x200001 (u32 method, u32 setting).
enum VoCompressionMethod : uint32_t {
    VO_COMPRESS_ZLIB = 0,    // setting: the creator's level; deflate 1 below 8, else 3
    VO_COMPRESS_FASTLZ = 1,  // setting 1
    VO_COMPRESS_LZ4 = 2,     // setting 3
};
constexpr uint32_t kFastLzSetting = 1;
constexpr uint32_t kLz4Setting = 3;

// The deflate level a zlib setting of head item 0x200001 stands for.
constexpr int ZlibLevelOfSetting(uint32_t setting) { return setting < 8 ? 1 : 3; }

// The one of the given converters that decompresses blocks of a compression
// item's method and setting, prepared for it.  0x00C for a method or a
// setting no reader takes.
Result PrepareDecompressor(uint32_t method, uint32_t setting, CVoDataConvertZlib& zlib, CVoDataConvertFastLz& fastLz,
                           CVoDataConvertLZ4& lz4, IVoDataConverter** decompressor);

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
    // output is the input itself or converter memory valid until the next call.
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

    CVoDataConvertAes m_aes;
    CVoDataConvertZlib m_zlib;
    CVoDataConvertFastLz m_fastLz;
    CVoDataConvertLZ4 m_lz4;
    IVoDataConverter* m_chain[kMaxOperators] = {};
    uint32_t m_chainLength = 0;
};

}  // namespace imgmerge
