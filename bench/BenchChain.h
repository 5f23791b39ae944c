// A backup chain of the benchmark volume for the merge benchmarks: version 0
// is the whole volume (a full backup), every later version an incremental on
// the one before that rewrites a share of the blocks, in runs of neighbouring
// blocks as a changed file system writes them.  Files are FOLDER/NAME_n.kzi,
// one file per version, and the set is named NAME.  With a spread of N the
// volume's block b is stored as block b * N of a zone N times the volume's
// size: a sparse volume that stores the same bytes.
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

class CBenchChain {
public:
    // Compression setting of every version: LZ4, as a backup product keeps a volume.
    static constexpr uint32_t kCompression = 3;

    CBenchChain(std::string folder, std::string name, uint32_t spread = 1);

    // Version 0: every block of the volume.
    Result AddFull(const CBenchVolume& volume);
    // The next version: `permille` of the blocks, in runs of up to 16, chosen
    // from `seed`; each gets bytes of its own (another block's, with the
    // version's mark in its first bytes).
    Result AddIncremental(const CBenchVolume& volume, uint32_t permille, uint64_t seed);
    // Takes over the first `versions` of a chain whose files were copied to this one's folder.
    void AdoptCopy(uint32_t versions);

    uint32_t VersionCount() const { return static_cast<uint32_t>(m_files.size()); }
    const std::string& FileOf(uint32_t version) const { return m_files.at(version); }
    const std::vector<std::string>& Files() const { return m_files; }
    // The file of `version` as named in `folder` (a copy of the set).
    std::string FileIn(const std::string& folder, uint32_t version) const;

private:
    static Result HostCallback(uintptr_t context, uint32_t kind, void* data);
    Result AddVersion(const CBenchVolume& volume, const std::vector<uint32_t>& blocks, uint64_t mark);

    std::string m_folder;
    std::string m_name;
    uint32_t m_spread;
    std::vector<std::string> m_files;  // by version (= file number)
    std::string m_pending;             // the file the maker asked for
};

}  // namespace imgmerge::bench
