#include "imagelib/codec/VoDataConvertAes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "frame/Trace.h"

namespace imgmerge {

namespace {

// Longest block the converter takes: its rounded length must fit a u32.
constexpr uint32_t kMaxInputLength = 0xFFFFFFFFu - CVoDataConvertAes::kStoredUnit + 1;
// EVP counts in int: long blocks are fed in pieces (CBC chains across them).
constexpr uint32_t kCipherPiece = 1u << 30;
// The cipher's own block; a stored unit holds two.
constexpr uint32_t kCipherBlock = 16;

const EVP_CIPHER* CbcCipherForKey(uint32_t keyBytes) {
    switch (keyBytes) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    default: return EVP_aes_256_cbc();
    }
}

// The AES routines report their own failures under their module.
inline Result CryptoError(const char* file, const char* func, int line) {
    return TraceIfFailed(file, func, line, MakeResult(line, MODULE_CRYPTO, RC_INVALID_ARG));
}
#define VO_CRYPTO_ERR() CryptoError(VO_HERE)

}  // namespace

void CVoDataConvertAes::CipherContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

uint64_t CVoDataConvertAes::Bound(uint64_t plainLength) {
    const uint64_t rounded = (plainLength + kStoredUnit - 1) / kStoredUnit * kStoredUnit;
    return std::max<uint64_t>(rounded, kStoredUnit);
}

CVoDataConvertAes::CVoDataConvertAes() = default;

CVoDataConvertAes::~CVoDataConvertAes() { WipeKey(); }

void CVoDataConvertAes::WipeKey() {
    OPENSSL_cleanse(m_key, sizeof(m_key));
    OPENSSL_cleanse(m_iv, sizeof(m_iv));
    m_keyBytes = 0;
    m_keyed = false;
}

void CVoDataConvertAes::Reset() {
    WipeKey();
    // The contexts stay allocated for the next key; their schedules go.
    if (m_encrypt) EVP_CIPHER_CTX_reset(m_encrypt.get());
    if (m_decrypt) EVP_CIPHER_CTX_reset(m_decrypt.get());
    m_mode = VO_AES_CBC;
}

Result CVoDataConvertAes::SetKey(const void* password, uint32_t byteLength, uint32_t mode) {
    Result nRet = RC_OK;
    do {
        if (m_keyed || !password || byteLength == 0) VO_FAIL(nRet, RC_FAILED);
        if (mode != VO_AES_CBC) VO_FAIL(nRet, RC_BAD_CONVERTER);

        std::memset(m_key, 0, sizeof(m_key));
        std::memcpy(m_key, password, std::min<size_t>(byteLength, sizeof(m_key)));
        std::memcpy(m_iv, m_key, sizeof(m_iv));
        m_keyBytes = byteLength <= 16 ? 16 : byteLength <= 24 ? 24 : 32;
        const EVP_CIPHER* cipher = CbcCipherForKey(m_keyBytes);

        if (!m_encrypt) m_encrypt.reset(EVP_CIPHER_CTX_new());
        if (!m_decrypt) m_decrypt.reset(EVP_CIPHER_CTX_new());
        if (!m_encrypt || !m_decrypt) VO_FAIL(nRet, RC_NO_MEMORY);
        if (EVP_EncryptInit_ex(m_encrypt.get(), cipher, nullptr, m_key, m_iv) != 1 ||
            EVP_DecryptInit_ex(m_decrypt.get(), cipher, nullptr, m_key, m_iv) != 1) {
            nRet = VO_CRYPTO_ERR();
            break;
        }
        m_mode = mode;
        m_keyed = true;
    } while (false);
    if (Failed(nRet) && !m_keyed) WipeKey();
    return nRet;
}

Result CVoDataConvertAes::BeginCipher(evp_cipher_ctx_st* ctx, bool encrypt) {
    Result nRet = RC_OK;
    // Key kept, chaining restarted from the fixed vector, no padding of our
    // own: the blocks are whole once the zeros are added.
    const int started = encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, m_iv)
                                : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, m_iv);
    if (started != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) nRet = VO_CRYPTO_ERR();
    return nRet;
}

// Runs `length` bytes through the cipher in pieces EVP can count.  EVP
// writes its output in order, holding back a cipher block that a piece ends
// inside until the next piece completes it; *produced counts what it wrote.
Result CVoDataConvertAes::UpdateCipher(evp_cipher_ctx_st* ctx, bool encrypt, const uint8_t* in, uint32_t length,
                                       uint8_t* out, uint32_t* produced) {
    Result nRet = RC_OK;
    uint32_t done = 0;
    while (done < length && Succeeded(nRet)) {
        const uint32_t piece = std::min(length - done, kCipherPiece);
        int wrote = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + *produced, &wrote, in + done, int(piece))
                               : EVP_DecryptUpdate(ctx, out + *produced, &wrote, in + done, int(piece));
        if (ok != 1 || wrote < 0) nRet = VO_CRYPTO_ERR();
        if (Succeeded(nRet)) *produced += uint32_t(wrote);
        done += piece;
    }
    return nRet;
}

Result CVoDataConvertAes::FinishCipher(evp_cipher_ctx_st* ctx, bool encrypt, uint8_t* out) {
    Result nRet = RC_OK;
    int tail = 0;
    const int finished = encrypt ? EVP_EncryptFinal_ex(ctx, out, &tail) : EVP_DecryptFinal_ex(ctx, out, &tail);
    if (finished != 1 || tail != 0) nRet = VO_CRYPTO_ERR();
    return nRet;
}

Result CVoDataConvertAes::Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                  const uint8_t** stored, uint32_t* storedLength) {
    Result nRet = RC_OK;
    do {
        if (!m_keyed) VO_FAIL(nRet, RC_FAILED);
        if (!input || inputLength == 0 || !output || !stored || !storedLength) VO_FAIL(nRet, RC_FAILED);
        if (inputLength > kMaxInputLength) VO_FAIL(nRet, RC_FAILED);
        const auto sealed = static_cast<uint32_t>(Bound(inputLength));
        if (capacity < sealed) VO_FAIL(nRet, RC_FAILED);
        // The plain bytes, then the zeros that fill the last unit: EVP holds
        // a cipher block the plain bytes end inside until the zeros complete it.
        static const uint8_t kZeros[kStoredUnit] = {};
        uint32_t produced = 0;
        VO_CHECK(nRet, BeginCipher(m_encrypt.get(), true));
        VO_CHECK(nRet, UpdateCipher(m_encrypt.get(), true, input, inputLength, output, &produced));
        VO_CHECK(nRet, UpdateCipher(m_encrypt.get(), true, kZeros, sealed - inputLength, output, &produced));
        VO_CHECK(nRet, FinishCipher(m_encrypt.get(), true, output + produced));
        if (produced != sealed) VO_FAIL(nRet, RC_FAILED);
        *stored = output;
        *storedLength = sealed;
    } while (false);
    return nRet;
}

Result CVoDataConvertAes::Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                                 uint32_t plainLength, const uint8_t** plain) {
    Result nRet = RC_OK;
    do {
        if (!m_keyed) VO_FAIL(nRet, RC_FAILED);
        if (!input || !output || !plain) VO_FAIL(nRet, RC_FAILED);
        if (inputLength == 0 || inputLength % kStoredUnit != 0) VO_FAIL(nRet, RC_FAILED);
        if (capacity < plainLength) VO_FAIL(nRet, RC_FAILED);
        // The padding is less than one unit: a block of another length
        // belongs to another plain length.
        if (plainLength > inputLength || inputLength != Bound(plainLength)) VO_FAIL(nRet, RC_BAD_DATA);
        // Only the cipher blocks that hold plain bytes are decrypted; the
        // last one, when the plain bytes end inside it, goes through a
        // block of our own so that nothing lands past the plain length.
        const uint32_t whole = plainLength / kCipherBlock * kCipherBlock;
        uint8_t last[kCipherBlock] = {};
        const uint32_t rest = plainLength - whole;
        uint32_t produced = 0;
        VO_CHECK(nRet, BeginCipher(m_decrypt.get(), false));
        VO_CHECK(nRet, UpdateCipher(m_decrypt.get(), false, input, whole, output, &produced));
        uint32_t lastProduced = 0;
        if (rest)
            VO_CHECK(nRet, UpdateCipher(m_decrypt.get(), false, input + whole, kCipherBlock, last, &lastProduced));
        VO_CHECK(nRet, FinishCipher(m_decrypt.get(), false, last));
        if (produced != whole || lastProduced != (rest ? kCipherBlock : 0)) VO_FAIL(nRet, RC_FAILED);
        std::memcpy(output + whole, last, rest);
        OPENSSL_cleanse(last, sizeof(last));
        *plain = output;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
