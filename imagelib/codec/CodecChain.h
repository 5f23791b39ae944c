// CCodecChain: the data converters of an image set, built once from its
// compression and its password, for writing or for reading.
//
// A set stores every block compressed (at most one compressor, named by head
// item 0x200001), then encrypted (when it has a password, item 0x200002).
// The chain lists its steps in reading order, [cipher, compressor]: decoding
// runs them in that order, encoding in the opposite one, so that writers and
// readers built from the same set agree byte for byte.  The chain owns the
// converters and the work memory between the steps; the converters write
// only into the memory it hands them, within the bounds they state.
//
// One chain serves one thread.
#pragma once

#include <cstdint>

#include "imagelib/codec/GrowBuffer.h"
#include "imagelib/codec/IVoDataConverter.h"
#include "imagelib/codec/VoDataConvertAes.h"
#include "imagelib/codec/VoDataConvertFastLz.h"
#include "imagelib/codec/VoDataConvertLZ4.h"
#include "imagelib/codec/VoDataConvertZlib.h"

namespace imgmerge {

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

// Head item 0x200001 as the chain reads it.
struct VoCompression {
    uint32_t method = VO_COMPRESS_ZLIB;
    uint32_t setting = 0;

    // The compression a creator's setting asks for; false for 0 (stored as it is).
    static bool OfSetting(uint32_t setting, VoCompression* compression);
    // The 8 bytes of the item (two little-endian u32).
    static VoCompression FromItem(const uint8_t* item);
};

enum class CodecDirection { Encode, Decode };

class CCodecChain {
public:
    static constexpr uint32_t kMaxSteps = 2;

    CCodecChain() = default;
    CCodecChain(const CCodecChain&) = delete;
    CCodecChain& operator=(const CCodecChain&) = delete;

    // Builds the chain: the cipher when a password is given (null or 0 bytes:
    // none), then the compressor `compression` names (null: none).  0x00C for
    // a method or a setting no reader takes; 0x001 when built already.  On
    // failure nothing is kept.
    Result Init(CodecDirection direction, const VoCompression* compression, const char16_t* password,
                uint32_t passwordBytes);
    // Forgets the steps; the key is wiped.  The work memory stays for reuse.
    void Uninit();
    bool IsInitialised() const { return m_initialised; }

    // The building steps of Init, for a holder that takes them one by one:
    // the keyed cipher, then the compressor (each refused, 0x017, once the
    // chain is full).  They mark the chain built.
    Result AddCipher(const char16_t* password, uint32_t passwordBytes);
    Result AddCompressor(CodecDirection direction, const VoCompression& compression);
    // Appends a converter of the caller's (0x009 for null, 0x017 when full).
    Result AddStep(IVoDataConverter* step);

    uint32_t StepCount() const { return m_stepCount; }
    // The step at `index` in reading order; null beyond the chain.
    IVoDataConverter* Step(uint32_t index) const { return index < m_stepCount ? m_steps[index] : nullptr; }
    // Whether a step changes the length of a block by more than padding.
    bool HasCompressor() const;

    // Encodes `length` plain bytes (at least 1).  *stored lies in the chain's
    // memory, valid until its next call, or is `plain` itself when no step
    // changed it.  `plain` stays unchanged unless `scratch` says the caller
    // does not need it any more (the cipher then works in place when it can).
    Result Encode(const uint8_t* plain, uint32_t length, bool scratch, const uint8_t** stored, uint32_t* storedLength);
    // Decodes `storedLength` bytes into exactly `plainLength` bytes of
    // `plain` (capacity bytes; 0x001 when smaller).  `stored` is changed only
    // when `scratch` is true.  `plain` may be `stored` only when the chain
    // has no compressor.  A stored block shorter than plainLength, or that
    // decodes to another length, is refused.
    Result DecodeInto(uint8_t* stored, uint32_t storedLength, bool scratch, uint8_t* plain, uint32_t capacity,
                      uint32_t plainLength);
    // The same into the chain's memory: *plain is valid until the chain's
    // next call, or is `stored` itself when the stored bytes are the plain ones.
    Result Decode(uint8_t* stored, uint32_t storedLength, bool scratch, uint32_t plainLength, const uint8_t** plain);

private:
    Result Append(IVoDataConverter* step);
    // Runs the steps from `first` on: the last writes exactly plainLength
    // bytes into `out`, or leaves them where they were (*plain).
    Result RunDecode(uint8_t* stored, uint32_t storedLength, bool scratch, uint8_t* out, uint32_t capacity,
                     uint32_t plainLength, const uint8_t** plain);

    bool m_initialised = false;
    IVoDataConverter* m_steps[kMaxSteps] = {};
    uint32_t m_stepCount = 0;
    CVoDataConvertAes m_aes;
    CVoDataConvertZlib m_zlib;
    CVoDataConvertFastLz m_fastLz;
    CVoDataConvertLZ4 m_lz4;
    // Encoding: the compressed block, then the encrypted one.  Decoding: the
    // decrypted block, then the plain one when the caller has no room.
    CGrowBuffer m_first;
    CGrowBuffer m_second;
};

}  // namespace imgmerge
