// The volume the benchmarks write and read: a fixed-seed mix of zero runs,
// text-like runs and random runs, cut into stored blocks as a plain volume
// creator takes them.  Generated once per run, never inside a timed region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imagelib/format/VoVolDataFormat.h"

namespace imgmerge::bench {

class CBenchVolume {
public:
    // Geometry of the one block zone: 64 KiB blocks of 4 KiB units on
    // 512-byte sectors, every unit stored (the header bitmap is all ones).
    static constexpr uint32_t kBlockSize = 64 * 1024;
    static constexpr uint32_t kUnitSize = 4096;
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kHeaderSize = kBlockSize / kUnitSize / 8;

    // `mebibytes` whole MiB of content; the same seed gives the same bytes.
    // Size() is 0 when the memory cannot be had.
    CBenchVolume(uint64_t mebibytes, uint64_t seed);

    // Page-aligned, so that it can be written unbuffered as it is.
    const uint8_t* Data() const { return m_data.get(); }
    uint64_t Size() const { return m_size; }
    uint32_t BlockCount() const { return static_cast<uint32_t>(m_size / kBlockSize); }
    const uint8_t* Block(uint32_t block) const { return m_data.get() + uint64_t{block} * kBlockSize; }
    // CRC-32 of a block's unit data, as the creator wants it from its caller.
    uint32_t BlockCrc(uint32_t block) const { return m_crcs[block]; }
    const uint8_t* Header() const { return m_header; }
    VoBlockZoneInfo ZoneInfo() const;

    // How the content is made up, in bytes.
    uint64_t ZeroBytes() const { return m_zeroBytes; }
    uint64_t TextBytes() const { return m_textBytes; }
    uint64_t RandomBytes() const { return m_randomBytes; }

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    void Generate(uint64_t seed);

    uint64_t m_size = 0;
    std::unique_ptr<uint8_t[], FreeDeleter> m_data;
    std::vector<uint32_t> m_crcs;
    uint8_t m_header[kHeaderSize];
    uint64_t m_zeroBytes = 0;
    uint64_t m_textBytes = 0;
    uint64_t m_randomBytes = 0;
};

}  // namespace imgmerge::bench
