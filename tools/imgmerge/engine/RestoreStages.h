// CRestoreStages: a restore's sectors through the pipeline.
//
// The volume is cut into runs of sectors in volume order.  The reader maps
// each run onto the stored blocks that serve it (through the job's own
// accessor, whose data indexes are the only ones in memory) and reads their
// stored bytes in stream order, neighbours in one read, so that each file of
// the chain is read forward in large reads however the version's blocks are
// spread over the chain.  The workers decode the blocks, each with a decoder
// of its own, check their CRCs and lay their units out in the run; the
// writer hands the decoded runs, in order, to the job's output: large
// sequential writes, and on a file only the stored units, the rest left as
// holes (the zeros of a volume are never filled in, scanned or written).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/codec/VoBlockDecoder.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "tools/imgmerge/engine/BlockPipeline.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/VersionBlocks.h"

namespace imgmerge::host {

struct RestorePlan {
    bool holes = false;  // zero pieces are skipped (a file), not written (a device)
    // The volume of the version the job's view shows, read by the reader alone.
    CVersionBlocks* blocks = nullptr;
};

class CRestoreStages final : public IBlockStages {
public:
    // Writes `length` bytes at `offset` of the output.
    using WriteFn = std::function<Result(uint64_t offset, const uint8_t* data, uint32_t length)>;

    CRestoreStages(CProgressLine& progress, WriteFn write) : m_progress(progress), m_write(std::move(write)) {}

    // Gives every worker a decoder (with the set's password), then runs the
    // volume through `threads` workers.
    Result Run(const RestorePlan& plan, const std::u16string& password, uint32_t threads);

    uint64_t WrittenBytes() const { return m_written; }
    uint64_t FoundSectors() const { return m_found; }

    Result Fill(uint32_t slot, bool* more) override;
    Result Work(uint32_t slot, uint32_t worker) override;
    Result Drain(uint32_t slot) override;

    // Most bytes decoded per slot; a multiple of every sector size.
    static constexpr uint32_t kRunBytes = 2u << 20;
    // Granularity of the zero test that leaves holes in the output file.
    static constexpr uint32_t kHoleSize = 4096;
    // Most sectors one slot of holes spans (it holds no bytes, only a count).
    static constexpr uint32_t kMaxHoleSectors = 1u << 30;

private:
    // Bytes [offset, offset + length) of a slot's run that stored units fill.
    struct Extent {
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    struct Slot {
        uint64_t firstSector = 0;
        uint32_t sectors = 0;
        uint32_t found = 0;
        std::vector<VoSectorPiece> pieces;
        std::vector<uint64_t> storedAt;  // per piece: where its stored bytes lie in `stored`
        std::vector<uint8_t> stored;     // the stored bytes of the run's blocks, as read
        std::vector<uint8_t> bytes;      // the decoded run
        std::vector<Extent> data;        // the parts of `bytes` that stored units fill
    };

    // The reader's run mapped ahead of its turn: the one with data that ended a stretch of holes.
    struct MappedRun {
        uint64_t firstSector = 0;
        uint32_t sectors = 0;  // 0: none waiting
        std::vector<VoSectorPiece> pieces;
    };

    Result MapNextRun(Slot& slot);
    Result HoleRuns(uint64_t room, uint64_t* sectors);
    Result DecodePiece(Slot& slot, size_t piece, CVoBlockDecoder& decoder);
    Result WriteRuns(const Slot& slot);

    CProgressLine& m_progress;
    WriteFn m_write;
    RestorePlan m_plan;
    uint32_t m_sectorSize = 512;
    uint64_t m_sectors = 0;
    uint32_t m_runSectors = 1;
    uint64_t m_nextSector = 0;
    MappedRun m_lookahead;
    std::vector<Slot> m_slots;
    std::vector<std::unique_ptr<CVoBlockDecoder>> m_decoders;  // per worker
    uint64_t m_written = 0;
    uint64_t m_found = 0;
};

}  // namespace imgmerge::host
