// CBackupStages: the blocks of one volume through a backup's pipeline.
//
// The reader reads the volume a slot of blocks at a time (1 MiB or more per
// read) and skips the blocks that lie in holes of a sparse file without
// reading them; the workers pack each block's non-zero units behind its
// bitmap, take its CRC and encode it (compressor, then encryption) with an
// encoder of their own; the writer decides, in block order, which blocks the
// version stores and appends their encoded bytes.  Only the writer touches
// the image maker and the version compared with, so that what is written
// is exactly what one thread writes.  Where the block hashes of the version
// compared with are at hand, the reader looks each block's up, and a worker
// that finds the block unchanged does not encode it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/DataIndexTable.h"
#include "imagelib/IVoVolNorAccessor.h"
#include "imagelib/VoBlockEncoder.h"
#include "imagelib/VoVolNorCreator.h"
#include "tools/imgmerge/BlockHashFile.h"
#include "tools/imgmerge/BlockPipeline.h"
#include "tools/imgmerge/ProgressLine.h"
#include "tools/imgmerge/RawVolume.h"

namespace imgmerge::host {

struct BackupVolumeStats;

struct BackupBlockPlan {
    CRawVolume* source = nullptr;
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
    uint32_t volumeIndex = 0;
    // The encoding: the maker's compression setting and the set's password.
    uint32_t compressionSetting = 0;
    const char16_t* password = nullptr;
    uint32_t passwordBytes = 0;
};

class CBackupStages final : public IBlockStages {
public:
    CBackupStages(CProgressLine& progress, uint64_t* doneBytes, BackupVolumeStats* stats)
        : m_progress(progress), m_doneBytes(doneBytes), m_stats(stats) {}

    // Runs the volume's blocks through `threads` workers.
    Result Run(const BackupBlockPlan& plan, uint32_t threads);
    // What went wrong with the volume, when reading it failed.
    const std::string& Problem() const { return m_problem; }

    Result Fill(uint32_t slot, bool* more) override;
    Result Work(uint32_t slot, uint32_t worker) override;
    Result Drain(uint32_t slot) override;

private:
    struct Block {
        bool hole = false;          // in a hole of the volume: not read, all zeros
        uint32_t dataLength = 0;    // bytes of the non-zero units
        uint32_t crc = 0;
        BlockHash hash{};
        bool known = false;         // the version compared with has a hash of the block
        BlockHash knownHash{};
        bool encoded = false;
        std::vector<uint8_t> stored;
        uint32_t storedLength = 0;
    };
    struct Slot {
        uint64_t firstBlock = 0;
        uint32_t count = 0;
        std::vector<uint8_t> raw;     // the blocks as read, back to back
        std::vector<uint8_t> packed;  // per block: bitmap, then its non-zero units
        std::vector<Block> blocks;
    };

    Result Prepare(uint32_t threads, uint32_t slots);
    uint32_t BlockBytes(uint64_t block) const;
    uint8_t* PackedHead(Slot& slot, uint32_t i) { return slot.packed.data() + size_t{i} * m_packedSize; }
    void Pack(Slot& slot, uint32_t i);
    Result EncodeInto(CVoBlockEncoder& encoder, const uint8_t* plain, Block& block);
    const VoDataIndexRecord* ReferenceRecord(uint64_t block);
    Result Differs(const VoDataIndexRecord& ref, const uint8_t* head, const Block& block, bool* differs);

    CProgressLine& m_progress;
    uint64_t* m_doneBytes;
    BackupVolumeStats* m_stats;
    BackupBlockPlan m_plan;
    uint32_t m_header = 0;         // bitmap bytes of a block
    uint32_t m_packedSize = 0;     // bitmap and units of one block
    uint32_t m_blocksPerSlot = 1;
    uint64_t m_blocks = 0;
    uint64_t m_nextBlock = 0;      // the reader's
    std::vector<Slot> m_slots;
    // One encoder per worker and one for the writer (blocks the workers had
    // no cause to encode: those that became all zeros).
    std::vector<std::unique_ptr<CVoBlockEncoder>> m_encoders;
    // The writer's.
    uint32_t m_refNext = 0;
    std::vector<uint8_t> m_previous;  // a block of the version compared with
    std::string m_problem;
};

}  // namespace imgmerge::host
