// CStoredBlockMemo: the stored blocks a check of several versions reads, each
// once, with what its one decode found.
//
// Built before any block is decoded: every version's index gives its records
// (BlocksOfVersion, then Add), and the memo keeps each distinct stored block once, sorted by
// stream position.  The blocks are then decoded in that order (a stream read
// front to back, at most once each), and the versions' own checks walk their
// indexes against the results: a block checked answers for every version that
// reads it, one that failed fails each of them.  A block no decode reached
// (left to a later staged run) is skipped, never called sound or damaged.
//
// Memory: 40 bytes per distinct stored block of the versions checked (the
// block's name and an atomic result), and 32 bytes per block of a version's
// list while it is merged in; a later version lists only the blocks the memo
// does not know yet, so a chain of incrementals grows the memo (and its
// lists) by its changes.  2 TiB of stored 64 KiB blocks take about
// 1.3 GiB, whatever the number of versions that share them.
//
// Look and Record may be called from several threads once the memo is built;
// BlocksOfVersion and Add from several while it is built (Add one at a time
// behind a lock); Keep from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "imagelib/image/VoBlockCheckMemo.h"
#include "tools/imgmerge/engine/ImageSetView.h"

namespace imgmerge::host {

class CStoredBlockMemo final : public IVoBlockCheckMemo {
public:
    // The stored blocks the version shown in `view` reads that the memo does
    // not hold yet, sorted and distinct.  A volume whose zones cannot be read
    // gives none: its own check reports it.  Safe beside another thread's Add.
    Result BlocksOfVersion(CImageSetView& view, std::vector<VoStoredBlock>* blocks) const;
    // Merges a version's blocks (as BlocksOfVersion gives them) in; `blocks` is emptied.
    Result Add(std::vector<VoStoredBlock>* blocks);
    // Ends the building: results can be kept from now on.
    Result Seal();

    uint64_t Count() const { return m_blocks.size(); }
    const VoStoredBlock& Block(uint64_t index) const { return m_blocks[index]; }
    // The first block at or after `position` (Count() when none).
    uint64_t IndexAtPosition(uint64_t position) const;
    // A decode's result, kept for block `index`.
    void Keep(uint64_t index, Result result);
    bool Decided(uint64_t index) const { return m_results[index].load(std::memory_order_acquire) & kDecided; }
    // Blocks found damaged by a decode.
    uint64_t FailedCount() const;
    // With `decodeUnknown` a block the memo has no result for is decoded by
    // the check that meets it (and kept); without, it is skipped.
    void SetDecodeUnknown(bool decodeUnknown) { m_decodeUnknown = decodeUnknown; }

    Answer Look(const VoStoredBlock& block, Result* result) override;
    void Record(const VoStoredBlock& block, Result result) override;

private:
    static constexpr uint64_t kDecided = uint64_t{1} << 32;
    // The index of `block`, or Count() when the memo does not hold it.
    uint64_t Find(const VoStoredBlock& block) const;

    mutable std::shared_mutex m_growing;                 // Add against BlocksOfVersion
    std::vector<VoStoredBlock> m_blocks;                 // sorted, distinct
    std::unique_ptr<std::atomic<uint64_t>[]> m_results;  // kDecided | result, 0 while unknown
    bool m_decodeUnknown = true;
};

}  // namespace imgmerge::host
