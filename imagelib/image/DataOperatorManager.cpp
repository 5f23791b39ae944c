/*
 * Sets up one codec chain for an image from its head and runs data blocks through it. Init copies
 * the password and has InitDataOperator build the chain: SetKey checks the password against the
 * head and adds the cipher, then SetDecompress adds the compression step the head names. After
 * that GetConvertData decodes and SetConvertData encodes through the chain alone, without going
 * back to the reader. The direction is chosen at Init, and Reset, shared by Uninit and the
 * destructor, clears the state so that Init can run again.
 */
#include "imagelib/image/DataOperatorManager.h"

#include <openssl/crypto.h>

#include "frame/Trace.h"
#include "imagelib/codec/Md5Digest.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"

namespace imgmerge {

namespace {

constexpr uint32_t kPasswordCheckSize = 20;  // u32 encryption type, MD5 digest
constexpr uint32_t kDigestOffset = 4;
constexpr uint32_t kCompressionSize = 8;  // u32 method, u32 setting
constexpr uint32_t kFromHead = 1;

}  // namespace

CDataOperatorManager::~CDataOperatorManager() { Reset(); }

void CDataOperatorManager::Reset() {
    m_chain.Uninit();
    // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
    // optimised away, leaving the password behind.
    OPENSSL_cleanse(m_password, sizeof(m_password));
    m_passwordUnits = 0;
    m_reader = nullptr;
    m_decode = true;
    m_initialised = false;
}

Result CDataOperatorManager::Init(CVoImgReader* reader, const char16_t* password, bool decode) {
    Result nRet = RC_OK;
    do {
        if (m_initialised) VO_FAIL(nRet, RC_FAILED);
        if (!reader) VO_FAIL(nRet, RC_INVALID_ARG);
        m_reader = reader;
        m_decode = decode;
        m_passwordUnits = 0;
        // Copies up to the terminator or kPasswordUnits, whichever comes first. No terminator is
        // stored, so m_passwordUnits alone tells the length; a null password counts as empty.
        while (password && m_passwordUnits < kPasswordUnits && password[m_passwordUnits] != 0) {
            m_password[m_passwordUnits] = password[m_passwordUnits];
            ++m_passwordUnits;
        }
        VO_CHECK(nRet, InitDataOperator());
        m_initialised = true;
    } while (false);
    // A second Init fails with m_initialised still true and must not tear down the working chain;
    // any other failure drops the half-built state and wipes the password.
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
        // An empty chain first: blocks of an image without password and
        // compression pass through it as they are.
        const CodecDirection direction = m_decode ? CodecDirection::Decode : CodecDirection::Encode;
        if (!m_chain.IsInitialised()) VO_CHECK(nRet, m_chain.Init(direction, nullptr, nullptr, 0));
        // The length is in bytes, terminator excluded: 8 units make 16.
        VO_CHECK(nRet, SetKey(m_password, m_passwordUnits * sizeof(char16_t)));
        VO_CHECK(nRet, SetDecompress());
    } while (false);
    return nRet;
}

Result CDataOperatorManager::SetKey(const char16_t* password, uint32_t byteLength) {
    Result nRet = RC_OK;
    do {
        if (byteLength == 0) break;  // no password: the data are not encrypted
        if (!m_reader) VO_FAIL(nRet, RC_NOT_READY);
        if (!password) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t check[kPasswordCheckSize] = {};
        // A password given for an image without this item fails here, because there is nothing to
        // check it against.
        VO_CHECK(nRet, m_reader->GetItem(kItemPasswordCheck, check, kPasswordCheckSize, nullptr, kFromHead));
        uint8_t digest[kMd5DigestSize] = {};
        VO_CHECK(nRet, ComputeMd5Digest(password, byteLength, digest));
        // Only the 16 digest bytes after the type word are compared. CRYPTO_memcmp takes the same
        // time wherever the first difference lies.
        if (CRYPTO_memcmp(digest, check + kDigestOffset, kMd5DigestSize) != 0) VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
        VO_CHECK(nRet, m_chain.AddCipher(password, byteLength));
    } while (false);
    return nRet;
}

Result CDataOperatorManager::SetDecompress() {
    Result nRet = RC_OK;
    do {
        if (!m_reader) VO_FAIL(nRet, RC_NOT_READY);
        uint8_t item[kCompressionSize] = {};
        // Must start at 0, because after a failed GetItem a zero here is what marks the item as
        // missing.
        uint32_t length = 0;
        if (Failed(m_reader->GetItem(kItemCompression, item, kCompressionSize, &length, kFromHead))) {
            // Missing: the data are stored uncompressed.  Present with another
            // size: a head whose data we cannot know how to read.
            if (length != 0) VO_FAIL(nRet, RC_BAD_DATA);
            break;
        }
        const CodecDirection direction = m_decode ? CodecDirection::Decode : CodecDirection::Encode;
        VO_CHECK(nRet, m_chain.AddCompressor(direction, VoCompression::FromItem(item)));
    } while (false);
    return nRet;
}

Result CDataOperatorManager::AddDataOperator(IVoDataConverter* converter) {
    return VO_TRACED(m_chain.AddStep(converter));
}

Result CDataOperatorManager::GetDataOperatorCount(uint32_t* count) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!count) VO_FAIL(nRet, RC_INVALID_ARG);
        *count = m_chain.StepCount();
    } while (false);
    return nRet;
}

Result CDataOperatorManager::GetDataOperator(uint32_t index, IVoDataConverter** converter) const {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!converter || index >= m_chain.StepCount()) VO_FAIL(nRet, RC_INVALID_ARG);
        *converter = m_chain.Step(index);
    } while (false);
    return nRet;
}

Result CDataOperatorManager::GetConvertData(uint8_t* input, uint32_t length, uint8_t** output, uint32_t plainLength) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!output) VO_FAIL(nRet, RC_INVALID_ARG);
        // The input is the caller's work memory: the cipher decrypts it in place.
        const uint8_t* plain = nullptr;
        // `true` lets the chain overwrite the input. No copy is made here: the caller gets the
        // pointer the chain returned.
        VO_CHECK(nRet, m_chain.Decode(input, length, true, plainLength, &plain));
        *output = const_cast<uint8_t*>(plain);
    } while (false);
    return nRet;
}

// The input may be overwritten: it is the caller's work memory.
Result CDataOperatorManager::SetConvertData(uint8_t* input, uint32_t length, uint8_t** output, uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!output) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint8_t* stored = nullptr;
        // *output is set only after the chain succeeds, so on failure it keeps its old value.
        VO_CHECK(nRet, m_chain.Encode(input, length, true, &stored, outputLength));
        *output = const_cast<uint8_t*>(stored);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
