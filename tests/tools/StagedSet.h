// A small set made with `imgmerge backup` (a full and incrementals, small
// blocks, several image files), with what its indexes say: which stored
// blocks each version reads, and where a block's stored bytes lie, so that a
// test can plant damage in one block and know which versions read it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace imgmerge::test {

struct StagedBlock {
    uint64_t position = 0;  // in the data stream
    uint32_t block = 0;     // its block number
    uint32_t headerSize = 0;
    std::string file;         // the image file that holds it
    uint64_t fileOffset = 0;  // where its stored bytes begin there
};

class CStagedSet {
public:
    // DIR/sets/disk: a full of a 1 MiB volume at 16 KiB blocks, then
    // `versions` - 1 incrementals.  Fails the test when a backup fails.
    void Make(const std::string& dir, uint32_t versions);
    const std::string& Path() const { return m_set; }

    const std::vector<std::set<uint64_t>>& PositionsByVersion() const { return m_positions; }
    std::set<uint64_t> DistinctPositions() const;
    std::set<uint32_t> VersionsReading(uint64_t position) const;
    // A block of volume 0 zone 0 stored in the files of version `writer`;
    // with `readByAll`, one every version reads.  Empty file when none.
    StagedBlock BlockWrittenBy(uint32_t writer, bool readByAll) const;
    // Flips a byte of the block's unit data (past its bitmap).
    void Plant(const StagedBlock& block) const;

private:
    std::string m_set;
    std::vector<std::set<uint64_t>> m_positions;  // per version
    std::vector<StagedBlock> m_blocks;            // every stored block read, once
    std::vector<uint32_t> m_writers;              // the version whose files hold m_blocks[i]
};

}  // namespace imgmerge::test
