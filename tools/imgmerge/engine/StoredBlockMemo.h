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
// Memory: 20 bytes per distinct stored block of the versions checked.  What
// many blocks share is held once: the high half of the stream position (the
// same for every block of 4 GiB of stream) once per segment, the header,
// unit and plain sizes (a handful of values per zone) once as a shape.  An
// entry is the low half of its position, its stored length, CRC and shape
// number (16 bytes); its result is 4 more.  A version's list, while it is
// merged in, takes 16 bytes per block; a later version lists only the blocks
// the memo does not know yet, so a chain of incrementals grows the memo (and
// its lists) by its changes.  2 Mi stored blocks take 40 MiB, whatever the
// number of versions that share them.
//
// Look and Record may be called from several threads once the memo is built;
// BlocksOfVersion and Add from several while it is built (Add one at a time
// behind a lock); Keep from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "imagelib/image/VoBlockCheckMemo.h"
#include "tools/imgmerge/engine/ImageSetView.h"

namespace imgmerge::host {

class CStoredBlockMemo final : public IVoBlockCheckMemo {
public:
    // A stored block as the memo holds it, within the segment of its
    // position's high half; the shape number stands for the header, unit and
    // plain sizes.  Ordered by position first.
    struct Entry {
        uint32_t positionLow = 0;
        uint32_t storedSize = 0;
        uint32_t dataCrc = 0;
        uint32_t shape = 0;

        auto operator<=>(const Entry&) const = default;
    };
    using Segment = std::vector<Entry>;
    using List = std::map<uint32_t, Segment>;  // segments by the high half of the stream position

    // The stored blocks the version shown in `view` reads that the memo does
    // not hold yet, sorted and distinct.  A volume whose zones cannot be read
    // gives none: its own check reports it.  Safe beside another thread's Add.
    Result BlocksOfVersion(CImageSetView& view, List* blocks);
    // Merges a version's blocks (as BlocksOfVersion gives them) in; `blocks` is emptied.
    Result Add(List* blocks);
    // The same for blocks named in full, in any order.
    Result Add(std::vector<VoStoredBlock>* blocks);
    // Ends the building: results can be kept from now on.
    Result Seal();

    uint64_t Count() const { return m_count; }
    // Once sealed: block `index` in stream order, and the first block at or
    // after `position` (Count() when none).
    VoStoredBlock Block(uint64_t index) const;
    uint64_t IndexAtPosition(uint64_t position) const;
    // A decode's result, kept for block `index`.
    void Keep(uint64_t index, Result result);
    bool Decided(uint64_t index) const { return m_results[index].load(std::memory_order_acquire) != kUnknown; }
    // Blocks found damaged by a decode.
    uint64_t FailedCount() const;
    // With `decodeUnknown` a block the memo has no result for is decoded by
    // the check that meets it (and kept); without, it is skipped.
    void SetDecodeUnknown(bool decodeUnknown) { m_decodeUnknown = decodeUnknown; }

    Answer Look(const VoStoredBlock& block, Result* result) override;
    void Record(const VoStoredBlock& block, Result result) override;

private:
    // No result carries the code 0xFFF: the value stands for "not decoded yet".
    static constexpr Result kUnknown = ~Result{0};
    using Shape = std::tuple<uint32_t, uint32_t, uint32_t>;  // header size, unit size, plain size
    // Where a segment starts in the memo's order (once sealed).
    struct Span {
        uint32_t high = 0;
        uint64_t first = 0;
        const Segment* entries = nullptr;
    };

    // The shape number of `block`, numbered anew when the memo has none
    // (only while it is built).  False when it has none and may not number one.
    bool ShapeOf(const VoStoredBlock& block, bool numberNew, uint32_t* shape);
    bool EntryOf(const VoStoredBlock& block, bool numberNew, Entry* entry);
    // Whether the memo holds `entry` in segment `high` (while it is built).
    bool Holds(uint32_t high, const Entry& entry) const;
    // The index of `block` once sealed, or Count() when the memo does not hold it.
    uint64_t Find(const VoStoredBlock& block);
    // The first span whose high half is not below `high`.
    std::vector<Span>::const_iterator SpanAtOrAfter(uint32_t high) const;

    mutable std::shared_mutex m_growing;  // Add against BlocksOfVersion
    List m_segments;                      // each sorted, distinct
    uint64_t m_count = 0;
    std::vector<Span> m_spans;
    std::mutex m_shaping;  // numbering shapes while versions are listed
    std::map<Shape, uint32_t> m_shapeNumbers;
    std::deque<Shape> m_shapes;                        // by number
    std::unique_ptr<std::atomic<Result>[]> m_results;  // kUnknown until decoded
    bool m_decodeUnknown = true;
};

}  // namespace imgmerge::host
