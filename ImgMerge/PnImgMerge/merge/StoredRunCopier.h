// CStoredRunCopier: copies the stored blocks of one zone of the merge view
// into the new image, reading every run of blocks that lie back to back in
// one image file at once.
//
// The merger hands it the blocks in the order it walks them.  A block joins
// the run being gathered when its stored bytes begin where the run's end,
// in the same image file, and the run stays within the run limit; otherwise
// the run is copied first: one read of its bytes, then one append per block,
// so that the new image holds every block exactly as a copy block by block
// would have written it (same order, same cuts between image files).
//
// Invariants:
//  1. Each block is appended (or reported missing) in the order it was
//     added, and the merger hears of each one right after, so that progress
//     and a stop request still come block by block.
//  2. A run never spans two image files and never needs more than the run
//     limit, or one block's limit when a single block is larger.
//  3. A block whose stored size is 0 or over the block limit fails the copy
//     (0x00C, 0x008) once the blocks before it are copied, as a read of that
//     one block would.
//
// Sequence: SetRunLimit (optional) -> Begin (per zone) -> Add ... -> Flush;
// a Begin drops the blocks a failed zone left unflushed.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoVolNorAccessor;
struct IVoVolNorCreator;

class CStoredRunCopier {
public:
    // What a copy of one run reads at most, the size of the new image's write pieces.
    static constexpr uint32_t kDefaultRunLimit = 4u << 20;

    // Told after each block: RC_OK when it was appended, the read's failure
    // (0x970 for a file outside the view) when it could not be read; the
    // answer is the block's result.
    using BlockDoneFn = Result (*)(uintptr_t context, const VoDataIndexRecord& record, Result readResult);

    CStoredRunCopier() = default;
    CStoredRunCopier(const CStoredRunCopier&) = delete;
    CStoredRunCopier& operator=(const CStoredRunCopier&) = delete;

    // The largest read of a run; 0 copies block by block (one read each).
    void SetRunLimit(uint32_t bytes) { m_runLimit = bytes; }

    // Starts a zone: blocks are read from `zone` of the accessor and appended
    // to `target` of the creator; `blockLimit` is the most a stored block may hold.
    Result Begin(CVoVolNorAccessor* accessor, IVoVolNorCreator* creator, uint32_t zone, uint32_t target,
                 uint32_t blockLimit, BlockDoneFn done, uintptr_t context);
    // Adds the next block of the walk; copies the run first when the block cannot join it.
    Result Add(const VoDataIndexRecord& record);
    // Copies the run gathered so far.
    Result Flush();

private:
    bool Joins(const VoDataIndexRecord& record) const;
    Result CopyRun();
    Result AppendRun();
    Result ReportRun(Result readResult);

    uint32_t m_runLimit = kDefaultRunLimit;
    CVoVolNorAccessor* m_accessor = nullptr;
    IVoVolNorCreator* m_creator = nullptr;
    uint32_t m_zone = 0;
    uint32_t m_target = 0;
    uint32_t m_blockLimit = 0;
    BlockDoneFn m_done = nullptr;
    uintptr_t m_context = 0;
    std::vector<VoDataIndexRecord> m_run;  // the blocks gathered, in walk order
    uint64_t m_runBytes = 0;
    std::vector<uint8_t> m_buffer;  // kept from zone to zone
};

}  // namespace imgmerge
