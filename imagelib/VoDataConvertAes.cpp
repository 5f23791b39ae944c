/*
 * Encrypts and decrypts whole blocks with AES in CBC mode through OpenSSL. SetKey derives the key
 * and vector from the password and prepares one context per direction; Convert and Revert check
 * the lengths and hand over to RunCipher. Each run restarts the chain from the same vector, so
 * blocks do not depend on each other and can be handled in any order. The zero fill that Convert
 * adds is not recorded, so the caller must keep the plain length. Reset has to come between two
 * keys.
 */
#include "imagelib/VoDataConvertAes.h"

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

// Rounds up to a multiple of kStoredUnit and gives one unit for length 0. The sum must not wrap:
// for the largest length that Convert accepts, kMaxInputLength, it comes to exactly 0xFFFFFFFF.
uint32_t StoredLength(uint32_t length) {
    const uint32_t unit = CVoDataConvertAes::kStoredUnit;
    const uint32_t rounded = (length + unit - 1) / unit * unit;
    return std::max(rounded, unit);
}

// SetKey passes 16, 24 or 32, so the default case stands for 32.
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

void CVoDataConvertAes::CipherContextFree::operator()(evp_cipher_ctx_st* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

CVoDataConvertAes::CVoDataConvertAes() = default;

CVoDataConvertAes::~CVoDataConvertAes() { WipeKey(); }

void CVoDataConvertAes::WipeKey() {
    // A plain memset of memory that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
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
        // The key is the password's bytes as they stand, with zeros after them; bytes beyond the
        // size of m_key are ignored. The vector is the start of the key, so decryption can rebuild
        // both from the password alone.
        std::memcpy(m_key, password, std::min<size_t>(byteLength, sizeof(m_key)));
        std::memcpy(m_iv, m_key, sizeof(m_iv));
        // The byte count picks the AES variant: 10 bytes (five UTF-16 units) give a 16-byte key
        // ending in 6 zeros, 18 bytes a 24-byte key ending in 6 zeros, and 26 bytes a 32-byte key.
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
    // A call refused because a key is already set must leave that key working, so only a half-made
    // key is wiped.
    if (Failed(nRet) && !m_keyed) WipeKey();
    return nRet;
}

Result CVoDataConvertAes::RunCipher(evp_cipher_ctx_st* ctx, bool encrypt, const uint8_t* in, uint8_t* out,
                                    uint32_t length) {
    Result nRet = RC_OK;
    do {
        // Key kept, chaining restarted from the fixed vector, no padding of
        // our own: the blocks are already whole.
        const int started = encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, m_iv)
                                    : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, m_iv);
        // With padding on, encryption would write an extra AES block past the end of a buffer that
        // holds exactly length bytes.
        if (started != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
            nRet = VO_CRYPTO_ERR();
            break;
        }
        uint32_t done = 0;
        while (done < length && Succeeded(nRet)) {
            // A full piece is a multiple of the 16-byte AES block, so each update must return as
            // many bytes as it took. A length of 2.5 GiB runs as pieces of 1, 1 and 0.5 GiB.
            const uint32_t piece = std::min(length - done, kCipherPiece);
            int produced = 0;
            const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &produced, in + done, int(piece))
                                   : EVP_DecryptUpdate(ctx, out + done, &produced, in + done, int(piece));
            if (ok != 1 || produced != int(piece)) nRet = VO_CRYPTO_ERR();
            done += piece;
        }
        if (Failed(nRet)) break;
        int tail = 0;
        const int finished = encrypt ? EVP_EncryptFinal_ex(ctx, out + done, &tail)
                                     : EVP_DecryptFinal_ex(ctx, out + done, &tail);
        // With padding off the final call yields no bytes, and it fails if a partial AES block is
        // left over.
        if (finished != 1 || tail != 0) {
            nRet = VO_CRYPTO_ERR();
            break;
        }
    } while (false);
    return nRet;
}

Result CVoDataConvertAes::Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t,
                                  uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!m_keyed) VO_FAIL(nRet, RC_FAILED);
        if (!input || inputLength == 0 || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        if (inputLength > kMaxInputLength) VO_FAIL(nRet, RC_FAILED);

        const uint32_t stored = StoredLength(inputLength);
        uint8_t* block = input;
        // A block that is already whole units is encrypted in the caller's buffer, which then
        // holds the stored form. Any other length is copied to m_work and zero-filled there,
        // because the caller's buffer may have no room for the fill; that input stays unchanged.
        if (stored != inputLength) {
            if (!m_work.Reserve(stored)) VO_FAIL(nRet, RC_NO_MEMORY);
            block = m_work.Data();
            std::memcpy(block, input, inputLength);
            std::memset(block + inputLength, 0, stored - inputLength);
        }
        VO_CHECK(nRet, RunCipher(m_encrypt.get(), true, block, block, stored));
        *output = block;
        *outputLength = stored;
    } while (false);
    return nRet;
}

Result CVoDataConvertAes::Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t,
                                 uint32_t* outputLength) {
    Result nRet = RC_OK;
    do {
        if (!m_keyed) VO_FAIL(nRet, RC_FAILED);
        if (!input || !output || !outputLength) VO_FAIL(nRet, RC_FAILED);
        // Convert produces only whole units, at least one, so any other length cannot be its
        // output and is refused before the input is touched.
        if (inputLength == 0 || inputLength % kStoredUnit != 0) VO_FAIL(nRet, RC_FAILED);
        // Decrypts over the input. The length reported afterwards still includes any zero fill,
        // since the plain length is not used here.
        VO_CHECK(nRet, RunCipher(m_decrypt.get(), false, input, input, inputLength));
        *output = input;
        *outputLength = inputLength;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
