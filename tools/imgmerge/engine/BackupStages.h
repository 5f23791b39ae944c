// CBackupStages: the blocks of one volume through a backup's pipeline.
//
// The reader cuts the volume into slots in stream order, each of up to 1 MiB
// of blocks that hold data: it walks the data extents of a sparse file once,
// from start to end, skips the blocks wholly in a hole that the version
// compared with has no record of (a run of them is one step, whatever its
// length, inside a slot or a slot of its own) and hands each slot's blocks
// over with the extents to read of them, widened to whole units.  The
// workers read those extents, straight into each block's place behind room
// for its bitmap (units in holes are neither read nor scanned, and no worker
// asks the file system where the data lies), so that copying the volume out
// of the page cache takes every core, as the encoding does; they pack each
// block's non-zero units behind its bitmap where it lies, take its CRC and
// hash and encode it (compressor, then encryption) with an encoder of their
// own.  The writer decides, in
// block order, which blocks the version stores and appends their encoded
// bytes.  Only the writer touches the image maker and the version compared
// with, so that what is written is exactly what one thread writes.  Where
// the block hashes of the version compared with are at hand, the reader
// looks each block's up, and a worker that finds the block unchanged does
// not encode it.
//
// Where a change tracker marks the blocks changed since the version compared
// with, the reader hands the workers only those, and the blocks chosen to
// check the tracker by; a run of the other blocks takes one slot, nothing is
// read of it, and the writer carries their hashes over from the version
// compared with (their records stay as the new version inherited them).  A
// checked block that differs from the version compared with stops the
// backup: the tracker missed changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/format/DataIndexTable.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/codec/VoBlockEncoder.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "tools/imgmerge/engine/BlockHashFile.h"
#include "tools/imgmerge/engine/BlockPipeline.h"
#include "tools/imgmerge/engine/ChangedBlocks.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/VolumeSource.h"

namespace imgmerge::host {

// What the stages count of one volume, for the backup's report.
struct BackupVolumeStats {
    uint64_t sizeBytes = 0;
    uint64_t blocks = 0;           // blocks of the volume
    uint64_t storedBlocks = 0;     // blocks written into the new version
    uint64_t storedBytes = 0;      // their plain bytes (bitmap and units)
    uint64_t unchangedBlocks = 0;  // blocks whose inherited record stands
    uint64_t zeroBlocks = 0;       // all-zero blocks left out (or emptied)
    uint64_t decodedBlocks = 0;    // earlier copies decoded to compare (no usable block hash)
    uint64_t bytesRead = 0;        // bytes asked of the volume
    uint64_t markedBlocks = 0;     // blocks a change tracker marks
    uint64_t comparedBlocks = 0;   // blocks read and compared with the version built on
    uint64_t checkedBlocks = 0;    // blocks outside the marks chosen to check the tracker
};

struct BackupBlockPlan {
    IVolumeSource* source = nullptr;
    uint64_t sizeBytes = 0;
    uint32_t blockSize = 0;
    uint32_t unitSize = 0;
    IVoVolNorCreator* creator = nullptr;
    uint32_t zone = 0;
    // The version compared with, or none for a full backup.
    IVoVolNorAccessor* reference = nullptr;
    const CDataIndexTable* referenceTable = nullptr;
    // The block hashes of the version compared with (none, or not usable:
    // blocks are compared by decoding), and the file that takes the new
    // version's; the volume's index in both.
    CBlockHashReader* knownHashes = nullptr;
    CBlockHashWriter* newHashes = nullptr;
    // Where the version compared with has no usable hashes: the file that
    // takes the hashes of its blocks found unchanged (those are the bytes
    // just read), so that the next backup built on it decodes none of them.
    CBlockHashWriter* learnedHashes = nullptr;
    uint32_t volumeIndex = 0;
    // The encoding: the maker's compression setting and the set's password.
    uint32_t compressionSetting = 0;
    const char16_t* password = nullptr;
    uint32_t passwordBytes = 0;
    // The blocks a change tracker marks (none: every block is read), and
    // the blocks outside them read to check it, in ascending order.
    const CChangedBlocks* changed = nullptr;
    const std::vector<uint32_t>* checked = nullptr;
};

class CBackupStages final : public IBlockStages {
public:
    CBackupStages(CProgressLine& progress, uint64_t* doneBytes, BackupVolumeStats* stats)
        : m_progress(progress), m_doneBytes(doneBytes), m_stats(stats) {}

    // Runs the volume's blocks through `threads` workers.
    Result Run(const BackupBlockPlan& plan, uint32_t threads);
    // What went wrong with the volume, when reading it failed.
    const std::string& Problem() const { return m_problem; }
    // Whether a checked block differed from the version compared with, and which.
    bool MissedChange() const { return m_missed; }
    uint64_t MissedBlock() const { return m_missedBlock; }

    Result Fill(uint32_t slot, bool* more) override;
    Result Work(uint32_t slot, uint32_t worker) override;
    Result Drain(uint32_t slot) override;

private:
    struct Block {
        uint32_t number = 0;      // in the volume
        uint32_t dataLength = 0;  // bytes of the non-zero units
        uint32_t crc = 0;
        bool crcTaken = false;  // not for a block its hash shows unchanged
        BlockHash hash{};
        bool known = false;  // the version compared with has a hash of the block
        BlockHash knownHash{};
        bool encoded = false;
        bool checked = false;  // outside the marks, read to check the tracker
        std::vector<uint8_t> stored;
        uint32_t storedLength = 0;
    };
    // Bytes [from, to) of the volume, whole units, read in one go: they
    // begin in the slot's block `index` and go on through the blocks after it.
    struct Extent {
        uint64_t from = 0;
        uint64_t to = 0;
        uint32_t index = 0;
    };
    struct Slot {
        uint64_t firstBlock = 0;
        uint32_t count = 0;  // blocks the slot spans
        // The blocks of the span to read, pack and store, in order; the
        // others lie wholly in a hole and the version compared with holds
        // none of them: nothing to read, pack or store.
        uint32_t listed = 0;
        std::vector<Extent> extents;
        // Blocks outside a tracker's marks: nothing to read; the hashes of
        // those the version compared with holds, as far as it has them.
        bool keepRun = false;
        uint32_t keptRecords = 0;
        std::vector<std::pair<uint32_t, BlockHash>> keptHashes;
        // Per listed block, m_stride apart: its bitmap, then its units.  The reader
        // sets the bits of the units it read; packing clears those of zero
        // units and moves the others up behind the bitmap.
        std::unique_ptr<uint8_t[]> bytes;
        std::vector<Block> blocks;
    };
    // The records of the version compared with, walked in block order.
    struct RecordWalk {
        const VoDataIndexRecord* records = nullptr;
        uint32_t count = 0;
        uint32_t next = 0;
        // The first record of a block from `block` on, or none.
        const VoDataIndexRecord* From(uint64_t block);
    };

    Result Prepare(uint32_t threads, uint32_t slots);
    // The most bytes a block's stored form takes: the compressor's worst
    // case over the plain bytes, and a cipher block of padding.
    size_t StoredBound() const { return size_t{m_header} + m_plan.blockSize + m_plan.blockSize / 128 + 64; }
    uint8_t* Head(Slot& slot, uint32_t i) { return slot.bytes.get() + size_t{i} * m_stride + m_headAt; }
    void WalkTo(uint64_t offset, uint64_t* from, uint64_t* to);
    uint64_t HoleRun(uint64_t block);
    uint64_t KeepRun(uint64_t block);
    uint64_t ReadRun(uint64_t block);
    void FillKeepRun(Slot& slot, uint64_t blocks);
    void FillReadRun(Slot& slot);
    void ListBlock(Slot& slot, uint64_t block);
    void DrainKeepRun(const Slot& slot);
    Result ReadSlot(Slot& slot, uint32_t worker);
    Result ReadExtent(Slot& slot, uint32_t worker, const Extent& extent);
    void Pack(Slot& slot, uint32_t i);
    Result EncodeInto(CVoBlockEncoder& encoder, const uint8_t* plain, Block& block);
    Result Differs(const VoDataIndexRecord& ref, const uint8_t* head, const Block& block, bool* differs);
    Result DrainListed(Slot& slot);
    void CountRunDone(const Slot& slot);

    CProgressLine& m_progress;
    uint64_t* m_doneBytes;
    BackupVolumeStats* m_stats;
    BackupBlockPlan m_plan;
    uint32_t m_header = 0;  // bitmap bytes of a block
    uint32_t m_headAt = 0;  // where a block's bitmap lies in its place
    uint32_t m_stride = 0;  // bytes of a block's place in a slot
    uint32_t m_blocksPerSlot = 1;
    uint64_t m_blocks = 0;
    uint64_t m_nextBlock = 0;    // the reader's
    RecordWalk m_readerRecords;  // the reader's
    std::unique_ptr<IVolumeLane> m_readerLane;
    // The data extent the reader's lane gave last, asked about `m_walkAt`.
    uint64_t m_walkAt = 0;
    uint64_t m_walkFrom = 0;
    uint64_t m_walkTo = 0;
    CChangedBlocks::Walk m_readerMarks;
    size_t m_nextChecked = 0;
    // Each worker's lane to read the volume through and the places of its reads.
    struct WorkerReads {
        std::unique_ptr<IVolumeLane> lane;
        std::vector<iovec> parts;
    };
    std::vector<WorkerReads> m_reads;
    std::vector<Slot> m_slots;
    // One encoder per worker and one for the writer (blocks the workers had
    // no cause to encode: those that became all zeros).
    std::vector<std::unique_ptr<CVoBlockEncoder>> m_encoders;
    // The writer's.
    RecordWalk m_writerRecords;
    std::vector<uint8_t> m_previous;  // a block of the version compared with
    std::mutex m_problemLock;         // the first worker that fails to read says why
    std::string m_problem;
    std::atomic<uint64_t> m_bytesRead{0};
    bool m_missed = false;
    uint64_t m_missedBlock = 0;
};

}  // namespace imgmerge::host
