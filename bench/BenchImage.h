// One image of the benchmark volume: made through the image maker and a plain
// volume creator, and read back through the image user and its plain volume
// accessor, either by sectors or block by block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchVolume.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {
class CVoImgMaker;
}  // namespace imgmerge

namespace imgmerge::bench {

// How an image stores its blocks.
struct ImageMethod {
    const char* name;  // "none", "zlib", "fastlz", "lz4", with "-aes" for a password (AES-CBC)
    uint32_t setting;  // compression setting of CreateImage
    bool password;
};

// The methods measured, in the order they run.
const std::vector<ImageMethod>& ImageMethods();

class CBenchImage {
public:
    // Sectors asked for per ReadSectors call: 4 MiB, the plain read's piece.
    static constexpr uint32_t kSectorsPerRead = (4u << 20) / CBenchVolume::kSectorSize;

    // Files go to FOLDER/STEM_N.kzi.
    CBenchImage(std::string folder, std::string stem);

    // Writes the volume as version 0 of a new set; Files() names what was made.
    Result Make(const CBenchVolume& volume, const ImageMethod& method);
    const std::vector<std::string>& Files() const { return m_files; }
    const ImageMethod* Method() const { return m_made ? &m_method : nullptr; }
    void Remove();

    // Reads the whole volume back with ReadSectors, 4 MiB a call.  With
    // `verify` every sector is compared with the volume.  Fails (0x00C) when
    // a sector is missing or differs.
    Result ReadBySectors(const CBenchVolume& volume, bool verify);
    // Walks the zone in block order with GetFirstBlock / ReadBlock /
    // GetNextBlock; with `verify` every block is compared with the volume.
    Result ReadByBlocks(const CBenchVolume& volume, bool verify);

private:
    static Result HostCallback(uintptr_t context, uint32_t kind, void* data);
    Result WriteVolume(CVoImgMaker* maker, const CBenchVolume& volume);

    std::string m_folder;
    std::string m_stem;
    std::vector<std::string> m_files;
    ImageMethod m_method{};
    bool m_made = false;
};

}  // namespace imgmerge::bench
