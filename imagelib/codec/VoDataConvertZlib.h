// CVoDataConvertZlib: deflate and inflate of blocks (zlib stream format).
//
// Blocks are whole buffers, so they go through libdeflate's whole-buffer
// codec, which writes and reads the same zlib stream format (header, deflate
// data, Adler-32) several times faster than a streaming deflate; any zlib
// reader inflates what it writes.  A converter is prepared for one direction,
// compression with a deflate level or decompression, and keeps its
// compressor or decompressor for every block until it is reset.  A block
// that deflate cannot make smaller is stored as it is;
// reading takes a block that does not inflate, and is at least as long as its
// plain form, as such a stored block.
#pragma once

#include <cstdint>

#include "imagelib/codec/IVoDataConverter.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace imgmerge {

class CVoDataConvertZlib final : public IVoDataConverter {
public:
    CVoDataConvertZlib();
    ~CVoDataConvertZlib() override;
    CVoDataConvertZlib(const CVoDataConvertZlib&) = delete;
    CVoDataConvertZlib& operator=(const CVoDataConvertZlib&) = delete;

    // Prepares for compression at deflate level 1..9 (others: 0x245).
    // Refused (0x001) when already prepared: reset before switching.
    Result PrepareCompress(int level);
    // Prepares for decompression; refused (0x001) when already prepared.
    Result PrepareDecompress();
    // Ends the stream; the converter must be prepared again.
    void Reset();

    bool IsPrepared() const { return m_prepared; }
    // The deflate level, 0 when prepared for decompression (or not at all).
    int Level() const { return m_level; }

    // The stored form is never longer than the plain form.
    static uint64_t Bound(uint64_t plainLength) { return plainLength; }

    // Deflates into `output`; *stored is the input itself when the stream
    // would not be smaller.  Only when prepared to compress.
    Result Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                   const uint8_t** stored, uint32_t* storedLength) override;
    // Inflates into exactly plainLength bytes (a stream of another length:
    // 0x00C when shorter).  A block that does not inflate is taken as stored
    // when it is at least plainLength long (*plain is then the input), else
    // it fails (0x001).  Only when prepared to decompress.
    Result Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity, uint32_t plainLength,
                  const uint8_t** plain) override;
    uint64_t StoredBound(uint32_t plainLength) const override { return Bound(plainLength); }

private:
    bool m_prepared = false;
    int m_level = 0;
    libdeflate_compressor* m_compressor = nullptr;
    libdeflate_decompressor* m_decompressor = nullptr;
};

}  // namespace imgmerge
