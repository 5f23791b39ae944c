// The blocks of a volume that a change tracker marks as changed since the
// version a backup builds on, as sorted runs of block numbers; and the
// blocks outside them that the backup reads anyway to catch a tracker that
// missed changes.
//
// Marks may come in any order and overlap.  Memory stays bounded by the
// volume's block count, not by the number of marks: the runs are merged
// whenever they have grown well past what the last merge left.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CChangedBlocks {
public:
    // A walk from the first block to the last; see At.
    struct Walk {
        size_t next = 0;
    };

    // Empties the marks of a volume of `sizeBytes` in blocks of `blockSize`.
    void Reset(uint64_t sizeBytes, uint32_t blockSize);
    // Marks every block that [offset, offset + length) meets; what lies beyond
    // the end of the volume is left out.  RC_NO_MEMORY only.
    Result Mark(uint64_t offset, uint64_t length);
    // Sorts and merges the runs; every mark is in before the first At or Count.
    void Finish();

    uint64_t Blocks() const { return m_blocks; }
    // Blocks marked.
    uint64_t Count() const;
    // Whether `block` is marked, and in *end the first block after it that
    // is not (marked) or is (not marked), or Blocks().  Asked in ascending
    // order with the same walk.
    bool At(uint64_t block, Walk* walk, uint64_t* end) const;

    // Up to `n` distinct blocks outside the marks, in ascending order, chosen
    // at random: first among the blocks the version built on holds
    // (`records`, in block order), whose earlier bytes the backup knows;
    // where those are fewer than `n`, all of them and the rest among the
    // other blocks outside the marks.
    // RC_NO_MEMORY only.
    Result PickUnmarked(uint32_t n, const VoDataIndexRecord* records, uint32_t count, std::mt19937_64& random,
                        std::vector<uint32_t>* picked) const;

private:
    struct Run {
        uint64_t first;
        uint64_t end;  // past the last block
    };
    void Merge();

    uint64_t m_blocks = 0;
    uint32_t m_blockSize = 1;
    std::vector<Run> m_runs;
    size_t m_merged = 0;  // runs the last merge left
};

}  // namespace imgmerge::host
