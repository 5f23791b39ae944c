// CVoDataConvertAes: AES encryption of blocks in CBC mode.
//
// The key comes from the password bytes as held (UTF-16LE, no terminator):
// they are copied into a zero-filled 32-byte buffer, whose first 16 bytes are
// also the initialisation vector.  Up to 16 password bytes give AES-128, 17 to
// 24 AES-192, more AES-256 (only the first 32 bytes count).  Every block is
// chained afresh from that vector.  Stored blocks are a multiple of 32 bytes;
// encryption pads with zeros.  Decryption gives the plain length asked for:
// a chain whose next step is a compressor asks for the whole stored length,
// padding included, and the compressor copes with the padding.
#pragma once

#include <cstdint>
#include <memory>

#include "imagelib/codec/IVoDataConverter.h"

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

    // The stored length of `plainLength` bytes: rounded up to a multiple of
    // 32, at least 32.
    static uint64_t Bound(uint64_t plainLength);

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

    // Encrypts into Bound(input length) bytes of `output`, the zeros of the
    // padding included.  `output` may be `input` when it has that room.
    Result Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                   const uint8_t** stored, uint32_t* storedLength) override;
    // Decrypts the first plainLength bytes into `output` (may be `input`).  A
    // length that is not a non-zero multiple of 32 is refused (0x001), one
    // that is not Bound(plainLength) too (0x00C).
    Result Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity, uint32_t plainLength,
                  const uint8_t** plain) override;
    uint64_t StoredBound(uint32_t plainLength) const override { return Bound(plainLength); }
    bool WorksInPlace() const override { return true; }

private:
    struct CipherContextFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    using CipherContext = std::unique_ptr<evp_cipher_ctx_st, CipherContextFree>;

    // CBC from the fixed vector: begin, feed, finish.
    Result BeginCipher(evp_cipher_ctx_st* ctx, bool encrypt);
    Result UpdateCipher(evp_cipher_ctx_st* ctx, bool encrypt, const uint8_t* in, uint32_t length, uint8_t* out,
                        uint32_t* produced);
    Result FinishCipher(evp_cipher_ctx_st* ctx, bool encrypt, uint8_t* out);
    void WipeKey();

    bool m_keyed = false;
    uint32_t m_mode = VO_AES_CBC;
    uint32_t m_keyBytes = 0;
    uint8_t m_key[32] = {};
    uint8_t m_iv[16] = {};
    // One context per direction, keyed once and re-started for every block.
    CipherContext m_encrypt;
    CipherContext m_decrypt;
};

}  // namespace imgmerge
