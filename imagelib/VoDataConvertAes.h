// CVoDataConvertAes: AES encryption of blocks in CBC mode.
//
// The key comes from the password bytes as held (UTF-16LE, no terminator):
// they are copied into a zero-filled 32-byte buffer, whose first 16 bytes are
// also the initialisation vector.  Up to 16 password bytes give AES-128, 17 to
// 24 AES-192, more AES-256 (only the first 32 bytes count).  Every block is
// chained afresh from that vector.  Stored blocks are a multiple of 32 bytes;
// encryption pads with zeros, decryption keeps the padding, and the next
// converter of the chain must cope with it.
#pragma once

#include <cstdint>
#include <memory>

#include "imagelib/GrowBuffer.h"
#include "imagelib/IVoDataConverter.h"

struct evp_cipher_ctx_st;

namespace imgmerge {

// Cipher modes of the AES routines; the library only ever uses CBC.
enum VoAesMode : uint32_t {
    VO_AES_ECB = 0,
    VO_AES_CBC = 1,
    VO_AES_CFB = 2,
    VO_AES_OFB = 3,
    VO_AES_CTR = 4,
};

class CVoDataConvertAes final : public IVoDataConverter {
public:
    // Stored blocks are whole multiples of this.
    static constexpr uint32_t kStoredUnit = 32;

    CVoDataConvertAes();
    ~CVoDataConvertAes() override;
    CVoDataConvertAes(const CVoDataConvertAes&) = delete;
    CVoDataConvertAes& operator=(const CVoDataConvertAes&) = delete;

    // Keys the converter.  Refused (0x001) when already keyed or for a null
    // or empty password; a mode other than CBC is refused with 0x245.
    Result SetKey(const void* password, uint32_t byteLength, uint32_t mode);
    // Forgets the key (wiped from memory); the converter must be keyed again.
    void Reset();

    bool IsKeyed() const { return m_keyed; }
    // 128, 192 or 256 once keyed, else 0.
    uint32_t KeyBits() const { return m_keyed ? m_keyBytes * 8 : 0; }

    // Encrypts into a block of the input length rounded up to a multiple of
    // 32 (at least 32).  An input that is already a multiple is encrypted in
    // place; otherwise it is copied into the work buffer and zero-padded.
    Result Convert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t sizeHint,
                   uint32_t* outputLength) override;
    // Decrypts in place; the output is the input, padding included.  A length
    // that is not a non-zero multiple of 32 is refused (0x001).
    Result Revert(uint8_t* input, uint32_t inputLength, uint8_t** output, uint32_t plainLength,
                  uint32_t* outputLength) override;

private:
    struct CipherContextFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    using CipherContext = std::unique_ptr<evp_cipher_ctx_st, CipherContextFree>;

    // Runs CBC over `length` bytes (a multiple of 16) from the fixed vector.
    Result RunCipher(evp_cipher_ctx_st* ctx, bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length);
    void WipeKey();

    bool m_keyed = false;
    uint32_t m_mode = VO_AES_CBC;
    uint32_t m_keyBytes = 0;
    uint8_t m_key[32] = {};
    uint8_t m_iv[16] = {};
    // One context per direction, keyed once and re-started for every block.
    CipherContext m_encrypt;
    CipherContext m_decrypt;
    CGrowBuffer m_work;
};

}  // namespace imgmerge
