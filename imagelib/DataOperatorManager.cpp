/*
 * Sets up the converters an image's data blocks pass through and runs blocks along them in either
 * direction. Init stores the reader, the direction and the password, then SetKey and SetDecompress
 * read the head items and append their converters through AddDataOperator. GetConvertData walks
 * the resulting chain forwards and SetConvertData walks it backwards, each step taking the output
 * of the one before. The chain entries that Init adds point at members of the manager itself, so
 * they live exactly as long as it does.
 */
#include "imagelib/DataOperatorManager.h"

#include <openssl/crypto.h>

#include "frame/Trace.h"
#include "imagelib/Md5Digest.h"
#include "imagelib/VoImgFormat.h"
#include "imagelib/VoImgReader.h"

namespace imgmerge {

namespace {

constexpr uint32_t kPasswordCheckSize = 20;  // u32 encryption type, MD5 digest
constexpr uint32_t kDigestOffset = 4;
constexpr uint32_t kCompressionSize = 8;     // u32 method, u32 setting
constexpr uint32_t kFromHead = 1;

// Assembled byte by byte, lowest first, so neither alignment nor the host's byte order matters: 2C
// 01 00 00 gives 300.
uint32_t LoadU32(const uint8_t* at) {
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

}  // namespace

// Wipes the password even when the owner never calls Uninit.
CDataOperatorManager::~CDataOperatorManager() { Reset(); }

void CDataOperatorManager::Reset() {
    m_aes.Reset();
    m_zlib.Reset();
    for (auto& converter : m_chain) converter = nullptr;
    m_chainLength = 0;
    // A plain memset of memory that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(m_password, sizeof(m_password));
    m_passwordUnits = 0;
    m_reader = nullptr;
    m_decode = true;
    m_initialised = false;
}

// FastLZ and LZ4 are taken only with their one setting: method 1 with setting 1 gives fastLz,
// method 1 with setting 3 fails. The zlib setting is not looked at, because inflating does not
// depend on the level used to deflate. On failure *decompressor is not written.
Result PrepareDecompressor(uint32_t method, uint32_t setting, CVoDataConvertZlib& zlib, CVoDataConvertFastLz& fastLz,
                           CVoDataConvertLZ4& lz4, IVoDataConverter** decompressor) {
    Result nRet = RC_OK;
    do {
        if (method == VO_COMPRESS_ZLIB) {
            VO_CHECK(nRet, zlib.PrepareDecompress());
            *decompressor = &zlib;
        } else if (method == VO_COMPRESS_FASTLZ && setting == kFastLzSetting) {
            *decompressor = &fastLz;
        } else if (method == VO_COMPRESS_LZ4 && setting == kLz4Setting) {
            *decompressor = &lz4;
        } else {
            VO_FAIL(nRet, RC_BAD_DATA);
        }
    } while (false);
    return nRet;
}

Result CDataOperatorManager::Init(CVoImgReader* reader, const char16_t* password, bool decode) {
    Result nRet = RC_OK;
    do {
        if (m_initialised) VO_FAIL(nRet, RC_FAILED);
        if (!reader) VO_FAIL(nRet, RC_INVALID_ARG);
        m_reader = reader;
        m_decode = decode;
        m_passwordUnits = 0;
        while (password && m_passwordUnits < kPasswordUnits && password[m_passwordUnits] != 0) {
            m_password[m_passwordUnits] = password[m_passwordUnits];
            ++m_passwordUnits;
        }
        // Reads m_reader, m_decode and the password, so all three have to be stored before it. The
        // flag follows only on success, which keeps a half-built chain from being used.
        VO_CHECK(nRet, InitDataOperator());
        m_initialised = true;
    } while (false);
    // A second Init on a working manager fails too, but must not tear down the chain in use;
    // m_initialised tells that case apart.
    if (Failed(nRet) && !m_initialised) Reset();
    return nRet;
}

Result CDataOperatorManager::Uninit() {
    Reset();
    return RC_OK;
}

Result CDataOperatorManager::InitDataOperator() {
    Result nRet = RC_OK;
    do {
        // The length is in bytes and leaves out the terminator: 8 units give 16 bytes, the full 64
        // give 128.
        VO_CHECK(nRet, SetKey(m_password, m_passwordUnits * sizeof(char16_t)));
        VO_CHECK(nRet, SetDecompress());
    } while (false);
    return nRet;
}

Result CDataOperatorManager::SetKey(const char16_t* password, uint32_t byteLength) {
    Result nRet = RC_OK;
    bool keyedHere = false;
    do {
        if (byteLength == 0) break;  // no password: the data are not encrypted
        if (!m_reader) VO_FAIL(nRet, RC_NOT_READY);
        if (!password) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t check[kPasswordCheckSize] = {};
        VO_CHECK(nRet, m_reader->GetItem(kItemPasswordCheck, check, kPasswordCheckSize, nullptr, kFromHead));
        uint8_t digest[kMd5DigestSize] = {};
        VO_CHECK(nRet, ComputeMd5Digest(password, byteLength, digest));
        // Compared before the AES converter is keyed, so a wrong password leaves it untouched.
        // CRYPTO_memcmp takes the same time wherever the digests differ.
        if (CRYPTO_memcmp(digest, check + kDigestOffset, kMd5DigestSize) != 0)
            VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
        VO_CHECK(nRet, m_aes.SetKey(password, byteLength, VO_AES_CBC));
        keyedHere = true;
        VO_CHECK(nRet, AddDataOperator(&m_aes));
    } while (false);
    // Drops the key only if this call set it, as when the chain turns out to be full. After an
    // earlier failure, a key from a previous call stays with the converter already in the chain.
    if (Failed(nRet) && keyedHere) m_aes.Reset();
    return nRet;
}

Result CDataOperatorManager::SetDecompress() {
    Result nRet = RC_OK;
    do {
        if (!m_reader) VO_FAIL(nRet, RC_NOT_READY);
        uint8_t item[kCompressionSize] = {};
        // Has to start at zero, since a zero length after a failed GetItem is taken as a missing
        // item.
        uint32_t length = 0;
        if (Failed(m_reader->GetItem(kItemCompression, item, kCompressionSize, &length, kFromHead))) {
            // Missing: the data are stored uncompressed.  Present with another
            // size: a head whose data we cannot know how to read.
            if (length != 0) VO_FAIL(nRet, RC_BAD_DATA);
            break;
        }
        // The bytes 02 00 00 00 03 00 00 00 give method 2 and setting 3, which selects LZ4.
        const uint32_t method = LoadU32(item);
        const uint32_t setting = LoadU32(item + 4);
        IVoDataConverter* compressor = nullptr;
        switch (method) {
        case VO_COMPRESS_ZLIB:
            // Only the direction chosen at Init is prepared. The setting matters for compressing
            // alone: 5 becomes deflate level 1, and 8 becomes level 3.
            if (m_decode) {
                VO_CHECK(nRet, m_zlib.PrepareDecompress());
            } else {
                VO_CHECK(nRet, m_zlib.PrepareCompress(ZlibLevelOfSetting(setting)));
            }
            compressor = &m_zlib;
            break;
        case VO_COMPRESS_FASTLZ:
            if (setting != kFastLzSetting) VO_FAIL(nRet, RC_BAD_DATA);
            compressor = &m_fastLz;
            break;
        case VO_COMPRESS_LZ4:
            if (setting != kLz4Setting) VO_FAIL(nRet, RC_BAD_DATA);
            compressor = &m_lz4;
            break;
        default:
            VO_FAIL(nRet, RC_BAD_DATA);
        }
        // Leaving the switch early does not leave the enclosing block, so a failure has to be
        // tested again before anything is added.
        if (Failed(nRet)) break;
        VO_CHECK(nRet, AddDataOperator(compressor));
    } while (false);
    return nRet;
}

Result CDataOperatorManager::AddDataOperator(IVoDataConverter* converter) {
    Result nRet = RC_OK;
    do {
        if (!converter) VO_FAIL(nRet, RC_INVALID_ARG);
        // The two places are enough for AES and one compressor. The chain stores the bare pointer,
        // so the converter must outlive its entry.
        if (m_chainLength >= kMaxOperators) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        m_chain[m_chainLength++] = converter;
    } while (false);
    return nRet;
}

Result CDataOperatorManager::GetDataOperatorCount(uint32_t* count) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!count) VO_FAIL(nRet, RC_INVALID_ARG);
        *count = m_chainLength;
    } while (false);
    return nRet;
}

Result CDataOperatorManager::GetDataOperator(uint32_t index, IVoDataConverter** converter) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!converter || index >= m_chainLength) VO_FAIL(nRet, RC_INVALID_ARG);
        *converter = m_chain[index];
    } while (false);
    return nRet;
}

Result CDataOperatorManager::GetConvertData(uint8_t* input, uint32_t length, uint8_t** output, uint32_t plainLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!input || length == 0 || !output) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t* current = input;
        uint32_t currentLength = length;
        // With a plainLength of 4096, a first step that yields 1504 bytes passes those 1504 on,
        // and the last step must yield at least 4096. An empty chain skips the loop and returns
        // the input itself.
        for (uint32_t i = 0; i < m_chainLength && Succeeded(nRet); ++i) {
            uint8_t* next = nullptr;
            uint32_t nextLength = 0;
            nRet = VO_TRACED(m_chain[i]->Revert(current, currentLength, &next, plainLength, &nextLength));
            current = next;
            currentLength = nextLength;
        }
        if (Failed(nRet)) break;
        // Callers take plainLength bytes from the output: fewer decoded bytes
        // would hand on whatever the buffer held before.
        if (!current || currentLength < plainLength) VO_FAIL(nRet, RC_BAD_DATA);
        *output = current;
    } while (false);
    return nRet;
}

Result CDataOperatorManager::SetConvertData(uint8_t* input, uint32_t length, uint8_t** output,
                                            uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!input || length == 0 || !output || !outputLength) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t* current = input;
        uint32_t currentLength = length;
        // The test comes before the decrement takes effect, so a chain of 2 runs index 1, then 0,
        // and the unsigned counter is never used after it wraps.
        for (uint32_t i = m_chainLength; i-- > 0 && Succeeded(nRet);) {
            uint8_t* next = nullptr;
            uint32_t nextLength = 0;
            // The fourth argument stays the plain length of the whole block, while currentLength
            // follows what the previous step produced.
            nRet = VO_TRACED(m_chain[i]->Convert(current, currentLength, &next, length, &nextLength));
            current = next;
            currentLength = nextLength;
        }
        if (Failed(nRet)) break;
        *output = current;
        *outputLength = currentLength;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
