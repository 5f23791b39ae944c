#include "tools/imgmerge/engine/BackupStages.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/ZeroScan.h"

namespace imgmerge::host {

namespace {

// The volume is read in pieces of at least this much.
constexpr uint32_t kReadBytes = 1u << 20;
constexpr uint32_t kLine = 64;
// The most records of the version compared with that one run of blocks
// outside a tracker's marks spans: the hashes it carries stay bounded.
constexpr uint32_t kKeptRecords = 16384;

}  // namespace

const VoDataIndexRecord* CBackupStages::RecordWalk::From(uint64_t block) {
    while (next < count && records[next].blockNumber < block) ++next;  // records are in block order
    return next < count ? &records[next] : nullptr;
}

Result CBackupStages::Prepare(uint32_t threads, uint32_t slots) {
    Result nRet = RC_OK;
    try {
        m_slots.resize(slots);
        // The extents of a block, widened to units, are at least a unit
        // apart: at most one for every other unit, and the reader never
        // grows the list beyond this.
        const size_t extents = size_t{m_blocksPerSlot} * ((m_plan.blockSize / m_plan.unitSize + 1) / 2);
        for (Slot& s : m_slots) {
            // Not cleared: every byte is written before it is read.
            s.bytes.reset(new uint8_t[size_t{m_blocksPerSlot} * m_stride]);
            s.blocks.resize(m_blocksPerSlot);
            // Room for any block's stored form, made here: a worker that grew
            // it would map memory while the others fault theirs in.
            for (Block& b : s.blocks) b.stored.reserve(StoredBound());
            s.extents.reserve(extents);
        }
        if (m_plan.changed)
            for (Slot& s : m_slots) s.keptHashes.reserve(kKeptRecords);
        m_readerLane = m_plan.source->NewLane(0);
        m_reads.resize(threads);
        for (uint32_t w = 0; w < threads; ++w) {
            m_reads[w].parts.resize(m_blocksPerSlot + 1);
            m_reads[w].lane = m_plan.source->NewLane(w + 1);
        }
        m_previous.resize(size_t{m_header} + m_plan.blockSize);
        for (uint32_t e = 0; e <= threads && Succeeded(nRet); ++e) {
            m_encoders.push_back(std::make_unique<CVoBlockEncoder>());
            nRet = VO_TRACED(m_encoders.back()->Init(m_plan.compressionSetting, m_plan.password, m_plan.passwordBytes));
        }
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CBackupStages::Run(const BackupBlockPlan& plan, uint32_t threads) {
    Result nRet = RC_OK;
    do {
        m_plan = plan;
        const uint32_t units = m_plan.blockSize / m_plan.unitSize;
        m_header = (units + 7) / 8;
        // The units start on a cache line, the bitmap right before them.
        const uint32_t room = (m_header + kLine - 1) / kLine * kLine;
        m_headAt = room - m_header;
        m_stride = room + m_plan.blockSize;
        m_blocks = (m_plan.sizeBytes + m_plan.blockSize - 1) / m_plan.blockSize;
        if (m_plan.referenceTable) {
            m_readerRecords = {m_plan.referenceTable->Records(), m_plan.referenceTable->Count(), 0};
            m_writerRecords = m_readerRecords;
        }
        // Reads of 1 MiB, less only where a small volume would leave workers idle.
        const uint64_t share = m_blocks / (uint64_t{std::max(threads, 1u)} * 2);
        m_blocksPerSlot =
            static_cast<uint32_t>(std::clamp<uint64_t>(share, 1, std::max<uint32_t>(1, kReadBytes / m_plan.blockSize)));
        const uint64_t batches = (m_blocks + m_blocksPerSlot - 1) / m_blocksPerSlot;
        threads = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, batches)));
        // A second slot for every worker: while the writer waits for the disk
        // to take the maker's buffer, the workers go on with the next slots
        // instead of waiting for it.
        const uint32_t slots =
            threads <= 1
                ? 1
                : static_cast<uint32_t>(
                      std::min<uint64_t>(batches, uint64_t{CBlockPipeline::SlotsFor(threads, batches)} + threads));
        VO_CHECK(nRet, Prepare(threads, slots));
        m_stats->blocks = m_blocks;
        VO_CHECK(nRet, CBlockPipeline::Run(*this, threads, slots));
        m_stats->bytesRead += m_bytesRead.load();
        // Every block is read: a volume whose size changed meanwhile was not
        // read as one volume (what it lost read as holes or zeros).
        nRet = m_plan.source->CheckSize(&m_problem);
        if (Failed(nRet)) VO_TRACE_RET(nRet);
    } while (false);
    return nRet;
}

// The reader's lane's DataExtent, asked once per extent however many blocks
// and units of it the reader looks at: the answer holds from where it was
// asked up to the extent's end.
void CBackupStages::WalkTo(uint64_t offset, uint64_t* from, uint64_t* to) {
    if (offset < m_walkAt || offset >= m_walkTo) {
        m_readerLane->DataExtent(offset, &m_walkFrom, &m_walkTo);
        m_walkAt = offset;
    }
    *from = m_walkFrom;
    *to = m_walkTo;
}

uint64_t CBackupStages::HoleRun(uint64_t block) {
    const uint64_t at = block * m_plan.blockSize;
    uint64_t from = 0, to = 0;
    WalkTo(at, &from, &to);
    if (from <= at) return 0;
    const uint64_t whole = from >= m_plan.sizeBytes ? m_blocks - block : (from - at) / m_plan.blockSize;
    // A block the version compared with holds became zeros: it is stored anew.
    const VoDataIndexRecord* record = m_readerRecords.From(block);
    return record ? std::min<uint64_t>(whole, record->blockNumber - block) : whole;
}

uint64_t CBackupStages::KeepRun(uint64_t block) {
    if (!m_plan.changed) return 0;
    uint64_t end = 0;
    if (m_plan.changed->At(block, &m_readerMarks, &end)) return 0;
    const std::vector<uint32_t>& checked = *m_plan.checked;
    while (m_nextChecked < checked.size() && checked[m_nextChecked] < block) ++m_nextChecked;
    if (m_nextChecked < checked.size()) end = std::min<uint64_t>(end, checked[m_nextChecked]);
    return end - block;
}

uint64_t CBackupStages::ReadRun(uint64_t block) {
    if (!m_plan.changed) return m_blocks - block;
    uint64_t end = 0;
    // A checked block, which KeepRun found outside the marks, is read alone.
    return m_plan.changed->At(block, &m_readerMarks, &end) ? end - block : 1;
}

void CBackupStages::FillKeepRun(Slot& slot, uint64_t blocks) {
    slot.keepRun = true;
    slot.count = static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
    slot.keptRecords = 0;
    slot.keptHashes.clear();
    const uint64_t end = slot.firstBlock + slot.count;
    for (const VoDataIndexRecord* r = m_readerRecords.From(slot.firstBlock); r && r->blockNumber < end;
         r = m_readerRecords.From(uint64_t{r->blockNumber} + 1)) {
        if (slot.keptRecords == kKeptRecords) {
            slot.count = static_cast<uint32_t>(r->blockNumber - slot.firstBlock);
            break;
        }
        ++slot.keptRecords;
        BlockHash hash{};
        if (m_plan.knownHashes && m_plan.knownHashes->Find(m_plan.volumeIndex, r->blockNumber, &hash))
            slot.keptHashes.emplace_back(r->blockNumber, hash);  // room for kKeptRecords was made
    }
}

Result CBackupStages::Fill(uint32_t index, bool* more) {
    Result nRet = RC_OK;
    do {
        *more = m_nextBlock < m_blocks;
        if (!*more) break;
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        Slot& slot = m_slots[index];
        slot.firstBlock = m_nextBlock;
        slot.keepRun = false;
        slot.listed = 0;
        slot.extents.clear();
        const uint64_t keep = KeepRun(m_nextBlock);
        if (keep != 0) {
            FillKeepRun(slot, keep);
        } else {
            FillReadRun(slot);
        }
        m_nextBlock += slot.count;
    } while (false);
    return nRet;
}

// Blocks from the reader's next one on, up to a slot's worth that hold data:
// runs of blocks in a hole are stepped over whole, and the slot takes no more
// than the tracker marks as one run (or the checked block alone).
void CBackupStages::FillReadRun(Slot& slot) {
    const uint64_t end = slot.firstBlock + std::min<uint64_t>(ReadRun(slot.firstBlock), UINT32_MAX);
    uint64_t block = slot.firstBlock;
    while (block < end && slot.listed < m_blocksPerSlot) {
        const uint64_t hole = std::min(HoleRun(block), end - block);
        if (hole != 0) {
            block += hole;
            continue;
        }
        ListBlock(slot, block++);
    }
    slot.count = static_cast<uint32_t>(block - slot.firstBlock);
}

// Adds `number` to the slot's blocks, and the data extents that meet it,
// widened to whole units, to the slot's reads: an extent that goes on where
// the one before ends (in this block or at the end of the block before)
// joins it.
void CBackupStages::ListBlock(Slot& slot, uint64_t number) {
    const uint32_t index = slot.listed++;
    Block& block = slot.blocks[index];
    block.number = static_cast<uint32_t>(number);
    block.known = m_plan.knownHashes && m_plan.knownHashes->Find(m_plan.volumeIndex, block.number, &block.knownHash);
    block.checked =
        m_plan.changed && m_nextChecked < m_plan.checked->size() && (*m_plan.checked)[m_nextChecked] == block.number;
    const uint64_t unit = m_plan.unitSize;
    uint64_t at = number * m_plan.blockSize;
    // A short last unit is read whole: what lies beyond the end reads as zeros.
    const uint64_t end = std::min<uint64_t>(at + m_plan.blockSize, (m_plan.sizeBytes + unit - 1) / unit * unit);
    while (at < end) {
        uint64_t from = 0, to = 0;
        WalkTo(at, &from, &to);
        if (from >= end || from >= m_plan.sizeBytes) break;
        from = std::max(at, from / unit * unit);
        to = std::min(end, (to + unit - 1) / unit * unit);
        if (!slot.extents.empty() && slot.extents.back().to == from) {
            slot.extents.back().to = to;
        } else {
            slot.extents.push_back({from, to, index});  // within the room Prepare made
        }
        at = to;
    }
}

// The data extents the reader found in the slot's blocks, in one read each.
Result CBackupStages::ReadSlot(Slot& slot, uint32_t worker) {
    Result nRet = RC_OK;
    for (uint32_t i = 0; i < slot.listed; ++i) std::memset(Head(slot, i), 0, m_header);
    for (size_t e = 0; e < slot.extents.size() && Succeeded(nRet); ++e)
        nRet = VO_TRACED(ReadExtent(slot, worker, slot.extents[e]));
    return nRet;
}

// An extent of the volume into the places of the listed blocks it spans, one
// after another; marks the units read.
Result CBackupStages::ReadExtent(Slot& slot, uint32_t worker, const Extent& extent) {
    const uint64_t from = extent.from, to = extent.to;
    const uint64_t firstBlock = from / m_plan.blockSize;
    iovec* places = m_reads[worker].parts.data();
    int parts = 0;
    for (uint64_t at = from; at < to;) {
        const uint64_t block = at / m_plan.blockSize;
        const uint32_t within = static_cast<uint32_t>(at - block * m_plan.blockSize);
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(to - at, m_plan.blockSize - within));
        uint8_t* head = Head(slot, extent.index + static_cast<uint32_t>(block - firstBlock));
        places[parts++] = {head + m_header + within, length};
        const uint32_t units = (length + m_plan.unitSize - 1) / m_plan.unitSize;
        for (uint32_t u = within / m_plan.unitSize, n = 0; n < units; ++u, ++n)
            head[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
        at += length;
    }
    std::string problem;
    m_bytesRead += std::min(to, m_plan.sizeBytes) - from;
    const Result read = m_reads[worker].lane->ReadInto(from, places, parts, &problem);
    if (Failed(read)) {
        VO_TRACE_RET(read);
        std::lock_guard<std::mutex> guard(m_problemLock);
        if (m_problem.empty()) m_problem = problem;
    }
    return read;
}

void CBackupStages::Pack(Slot& slot, uint32_t i) {
    Block& block = slot.blocks[i];
    uint8_t* head = Head(slot, i);
    uint8_t* data = head + m_header;
    const uint32_t units = m_plan.blockSize / m_plan.unitSize;
    uint32_t packed = 0;
    for (uint32_t u = 0; u < units; ++u) {
        const uint8_t bit = static_cast<uint8_t>(1u << (u % 8));
        if (!(head[u / 8] & bit)) continue;  // in a hole: not read
        const uint8_t* unit = data + size_t{u} * m_plan.unitSize;
        if (AllZero(unit, m_plan.unitSize)) {
            head[u / 8] &= static_cast<uint8_t>(~bit);
            continue;
        }
        // Up behind the units kept before it; a unit never overlaps its new place.
        if (packed != u) std::memcpy(data + size_t{packed} * m_plan.unitSize, unit, m_plan.unitSize);
        ++packed;
    }
    block.dataLength = packed * m_plan.unitSize;
    block.hash = HashOfBlock(head, m_header + block.dataLength);
    // A block whose hash shows it unchanged is not stored: no CRC for it.
    block.crcTaken = !(block.known && block.knownHash == block.hash);
    block.crc = block.crcTaken ? VoCrc32(data, block.dataLength) : 0;
}

Result CBackupStages::EncodeInto(CVoBlockEncoder& encoder, const uint8_t* plain, Block& block) {
    Result nRet = RC_OK;
    do {
        const uint8_t* stored = nullptr;
        uint32_t length = 0;
        VO_CHECK(nRet, encoder.Encode(plain, m_header + block.dataLength, &stored, &length));
        try {
            block.stored.assign(stored, stored + length);  // the encoder's buffer serves its next block
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        block.storedLength = length;
        block.encoded = true;
    } while (false);
    return nRet;
}

Result CBackupStages::Work(uint32_t index, uint32_t worker) {
    Result nRet = RC_OK;
    Slot& slot = m_slots[index];
    const bool read = !slot.keepRun && slot.listed != 0;
    if (read) nRet = VO_TRACED(ReadSlot(slot, worker));
    for (uint32_t i = 0; i < slot.listed && read && Succeeded(nRet); ++i) {
        Block& block = slot.blocks[i];
        block.encoded = false;
        Pack(slot, i);
        // A block with data is encoded unless its hash shows it unchanged:
        // the earlier version's record, which only the writer reads, has the
        // last word, and the writer encodes what it stores after all.
        const bool unchanged = block.known && block.knownHash == block.hash;
        if (block.dataLength != 0 && !unchanged)
            nRet = VO_TRACED(EncodeInto(*m_encoders[worker], Head(slot, i), block));
    }
    return nRet;
}

Result CBackupStages::Differs(const VoDataIndexRecord& ref, const uint8_t* head, const Block& block, bool* differs) {
    *differs = true;
    if (ref.plainSize != m_header + block.dataLength) return RC_OK;
    // Equal only when the bytes are, which the earlier version's hash of the
    // block proves without decoding it; else the same CRC first, then the bytes.
    if (block.known) {
        *differs = !(block.knownHash == block.hash);
        return RC_OK;
    }
    if (ref.dataCrc != block.crc) return RC_OK;
    ++m_stats->decodedBlocks;
    uint32_t gotData = 0, gotHeader = 0;
    const Result read =
        m_plan.reference->ReadBlock(m_plan.zone, ref.blockNumber, m_previous.data() + m_header, m_plan.blockSize,
                                    m_previous.data(), m_header, &gotData, &gotHeader);
    if (Failed(read)) {
        VO_TRACE_RET(read);  // an unreadable block of the earlier version is stored anew
        return RC_OK;
    }
    *differs = gotHeader != m_header || gotData != block.dataLength ||
               std::memcmp(m_previous.data(), head, m_header + block.dataLength) != 0;
    return RC_OK;
}

void CBackupStages::CountRunDone(const Slot& slot) {
    const uint64_t from = slot.firstBlock * m_plan.blockSize;
    *m_doneBytes += std::min<uint64_t>(m_plan.sizeBytes, from + uint64_t{slot.count} * m_plan.blockSize) - from;
    m_progress.Update(*m_doneBytes);
}

void CBackupStages::DrainKeepRun(const Slot& slot) {
    // Ascending, as the hash file takes them: the slots drain in block order.
    if (m_plan.newHashes)
        for (const auto& [block, hash] : slot.keptHashes) m_plan.newHashes->Add(m_plan.volumeIndex, block, hash);
    m_stats->unchangedBlocks += slot.keptRecords;
    m_stats->zeroBlocks += slot.count - slot.keptRecords;
    CountRunDone(slot);
}

Result CBackupStages::Drain(uint32_t index) {
    Result nRet = RC_OK;
    Slot& slot = m_slots[index];
    if (slot.keepRun) {
        DrainKeepRun(slot);
    } else {
        nRet = VO_TRACED(DrainListed(slot));
        // The blocks of the span in a hole: zeros, which no version holds.
        m_stats->zeroBlocks += slot.count - slot.listed;
        if (Succeeded(nRet)) CountRunDone(slot);
    }
    return nRet;
}

Result CBackupStages::DrainListed(Slot& slot) {
    Result nRet = RC_OK;
    for (uint32_t i = 0; i < slot.listed && Succeeded(nRet); ++i) {
        Block& block = slot.blocks[i];
        const uint64_t b = block.number;
        const uint8_t* head = Head(slot, i);
        const VoDataIndexRecord* next = m_writerRecords.From(b);
        const VoDataIndexRecord* ref = next && next->blockNumber == b ? next : nullptr;
        bool store = block.dataLength != 0;
        if (ref) VO_CHECK(nRet, Differs(*ref, head, block, &store));  // a new block, or one that became all zeros
        if (ref || block.checked) ++m_stats->comparedBlocks;
        if (store && block.checked) {
            // The tracker left out a block that changed: what else it missed
            // cannot be told, and the version is not to be made.
            m_missed = true;
            m_missedBlock = b;
            VO_FAIL(nRet, RC_BAD_DATA);
        }
        if (store) {
            if (!block.crcTaken) block.crc = VoCrc32(head + m_header, block.dataLength);
            if (!block.encoded) VO_CHECK(nRet, EncodeInto(*m_encoders.back(), head, block));
            VO_CHECK(nRet, m_plan.creator->WriteStoredBlock(m_plan.zone, static_cast<uint32_t>(b), block.crc,
                                                            block.stored.data(), m_header + block.dataLength,
                                                            block.storedLength));
            ++m_stats->storedBlocks;
            m_stats->storedBytes += m_header + block.dataLength;
        } else if (ref) {
            ++m_stats->unchangedBlocks;
        } else {
            ++m_stats->zeroBlocks;
        }
        // Every block the new version holds, stored or kept, has the bytes just read.
        if (m_plan.newHashes && (store || ref))
            m_plan.newHashes->Add(m_plan.volumeIndex, static_cast<uint32_t>(b), block.hash);
        if (m_plan.learnedHashes && ref && !store)
            m_plan.learnedHashes->Add(m_plan.volumeIndex, static_cast<uint32_t>(b), block.hash);
    }
    return nRet;
}

}  // namespace imgmerge::host
