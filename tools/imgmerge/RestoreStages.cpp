#include "tools/imgmerge/RestoreStages.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/UnitRuns.h"
#include "imagelib/VoCrc32.h"
#include "imagelib/VoImgFormat.h"
#include "imagelib/VoVolDataUser.h"
#include "tools/imgmerge/InterruptFlag.h"
#include "tools/imgmerge/ZeroScan.h"

namespace imgmerge::host {

Result CRestoreStages::MakeDecoders(const std::u16string& password, uint32_t threads) {
    Result nRet = RC_OK;
    for (uint32_t w = 0; w < threads && Succeeded(nRet); ++w) {
        m_decoders.push_back(std::make_unique<CVoBlockDecoder>());
        nRet = VO_TRACED(m_plan.view->InitBlockDecoder(password, m_decoders.back().get()));
    }
    return nRet;
}

Result CRestoreStages::Run(const RestorePlan& plan, const std::u16string& password, uint32_t threads) {
    Result nRet = RC_OK;
    try {
        do {
            m_plan = plan;
            m_accessor = dynamic_cast<CVoVolNorAccessor*>(plan.accessor);
            if (!m_accessor || !plan.view || !plan.view->User() || plan.sectorSize == 0 ||
                kRunBytes % plan.sectorSize != 0)
                VO_FAIL(nRet, RC_INVALID_ARG);
            VO_CHECK(nRet, CImageSetView::VolumeZones(plan.accessor, &m_zones));
            m_sectors = plan.size / plan.sectorSize;
            // Runs of 2 MiB, shorter only where a small volume would leave
            // workers idle; a multiple of 4 KiB either way, so that a device
            // is written in aligned runs.
            const uint32_t sectorsPer4K = std::max<uint32_t>(1, 4096 / plan.sectorSize);
            const uint64_t share = m_sectors / (uint64_t{std::max(threads, 1u)} * 2) / sectorsPer4K * sectorsPer4K;
            m_runSectors = static_cast<uint32_t>(std::clamp<uint64_t>(share, sectorsPer4K, kRunBytes / plan.sectorSize));
            const uint64_t runs = (m_sectors + m_runSectors - 1) / m_runSectors;
            threads = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, runs)));
            VO_CHECK(nRet, MakeDecoders(password, threads));
            const uint32_t slots = CBlockPipeline::SlotsFor(threads, runs);
            m_slots.resize(slots);
            for (Slot& s : m_slots) s.bytes.resize(size_t{m_runSectors} * plan.sectorSize);
            VO_CHECK(nRet, CBlockPipeline::Run(*this, threads, slots));
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

std::vector<std::u16string> CRestoreStages::CrcReports() const {
    std::vector<std::u16string> files;
    std::lock_guard<std::mutex> guard(m_reportLock);
    for (const uint64_t position : m_crcPositions) {
        const ImageSetFile* file = m_plan.view ? m_plan.view->FileAtPosition(position) : nullptr;
        if (file && std::find(files.begin(), files.end(), file->path) == files.end()) files.push_back(file->path);
    }
    return files;
}

void CRestoreStages::NoteCrcMismatch(uint64_t position) {
    std::lock_guard<std::mutex> guard(m_reportLock);
    try {
        m_crcPositions.push_back(position);
    } catch (const std::bad_alloc&) {
        // The report is lost, the restore still fails.
    }
}

Result CRestoreStages::Fill(uint32_t index, bool* more) {
    Result nRet = RC_OK;
    do {
        *more = m_nextSector < m_sectors || m_lookahead.sectors != 0;
        if (!*more) break;
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        Slot& slot = m_slots[index];
        VO_CHECK(nRet, MapNextRun(slot));
        VO_CHECK(nRet, ReadStoredBlocks(slot));
    } while (false);
    return nRet;
}

// The next run of the volume into the slot.  Where the output leaves holes, a
// stretch of runs that stores nothing goes out as one slot of no pieces, so that
// a sparse volume costs the workers and the writer one hand-off per hole, not
// one per run; the run with data that ends the stretch waits for the next call.
Result CRestoreStages::MapNextRun(Slot& slot) {
    Result nRet = RC_OK;
    do {
        if (m_lookahead.sectors != 0) {
            std::swap(slot.pieces, m_lookahead.pieces);
            slot.firstSector = m_lookahead.firstSector;
            slot.sectors = m_lookahead.sectors;
            m_lookahead.sectors = 0;
            break;
        }
        slot.firstSector = m_nextSector;
        slot.sectors = 0;
        slot.pieces.clear();
        while (m_nextSector < m_sectors) {
            const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(m_runSectors, m_sectors - m_nextSector));
            m_lookahead.pieces.clear();
            VO_CHECK(nRet, m_accessor->MapSectors(m_nextSector, sectors, &m_lookahead.pieces));
            const bool stores = std::any_of(m_lookahead.pieces.begin(), m_lookahead.pieces.end(),
                                            [](const VoSectorPiece& piece) { return piece.stored; });
            const bool fits = uint64_t{slot.sectors} + sectors <= kMaxHoleSectors;
            if (slot.sectors == 0 && (stores || !m_plan.holes)) {
                // A run with data, or an output that takes every byte: the slot is this run.
                std::swap(slot.pieces, m_lookahead.pieces);
                slot.sectors = sectors;
                m_nextSector += sectors;
                break;
            }
            if (stores || !fits) {
                // Ends the stretch of holes: handed out by the next call.
                m_lookahead.firstSector = m_nextSector;
                m_lookahead.sectors = sectors;
                m_nextSector += sectors;
                break;
            }
            slot.sectors += sectors;
            m_nextSector += sectors;
            VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        }
    } while (false);
    return nRet;
}

// The stored bytes of the run's blocks, read in stream order by the span
// reader: blocks that lie close together in one file are read with one read.
Result CRestoreStages::ReadStoredBlocks(Slot& slot) {
    Result nRet = RC_OK;
    CVoVolDataUser* user = m_plan.view->User()->VolDataUser();
    do {
        if (!user) VO_FAIL(nRet, RC_NOT_READY);
        m_readPieces.clear();
        m_readRecords.clear();
        slot.storedAt.assign(slot.pieces.size(), 0);
        for (size_t i = 0; i < slot.pieces.size(); ++i) {
            if (!slot.pieces[i].stored) continue;
            m_readPieces.push_back(i);
            m_readRecords.push_back(&slot.pieces[i].record);
        }
        if (m_readRecords.empty()) break;
        VO_CHECK(nRet, m_spanReader.Read(user, m_readRecords, &slot.stored, &m_readAt));
        for (size_t k = 0; k < m_readPieces.size(); ++k) slot.storedAt[m_readPieces[k]] = m_readAt[k];
    } while (false);
    return nRet;
}

// The units of `plain` (a decoded block: header, then its present units
// packed) that the piece covers, into the run; the absent ones are zeroed
// unless the output leaves them as holes.
Result CRestoreStages::PlaceUnits(Slot& slot, const VoSectorPiece& piece, const uint8_t* plain) {
    Result nRet = RC_OK;
    do {
        const VoBlockZoneInfo& info = m_zones[piece.zone];
        const uint32_t sectorSize = m_plan.sectorSize;
        const uint32_t header = info.headerSize;
        const uint32_t unitData = piece.record.plainSize - header;
        const uint32_t units = std::min(info.blockSize / info.unitSize, header * 8);
        auto present = [plain, units](uint64_t unit) {
            return unit < units && (plain[unit / 8] & (1u << (unit % 8))) != 0;
        };
        // A header that marks more units than the data holds is damage.
        uint64_t marked = 0;
        for (uint32_t u = 0; u < units; ++u) marked += present(u);
        if (marked * info.unitSize > unitData) VO_FAIL(nRet, RC_BAD_DATA);
        const uint64_t sectorsPerUnit = info.unitSize / sectorSize;
        const uint64_t first = piece.sectorInBlock;
        uint64_t rank = 0;  // present units before the current one
        for (uint64_t u = 0; u < first / sectorsPerUnit; ++u) rank += present(u);
        uint8_t* out = slot.bytes.data() + (piece.firstSector - slot.firstSector) * sectorSize;
        const uint8_t* unitBytes = plain + header;
        ForEachUnitRun(first, first + piece.sectorCount, sectorsPerUnit, present, [&](const UnitRun& run) {
            const uint64_t bytes = run.Sectors() * sectorSize;
            if (run.present) {
                const uint64_t from = rank * info.unitSize + run.SectorInUnit(sectorsPerUnit) * sectorSize;
                std::memcpy(out, unitBytes + from, bytes);
                slot.found += static_cast<uint32_t>(run.Sectors());
                const auto offset = static_cast<uint32_t>(out - slot.bytes.data());
                if (!slot.data.empty() && slot.data.back().offset + slot.data.back().length == offset)
                    slot.data.back().length += static_cast<uint32_t>(bytes);
                else
                    slot.data.push_back({offset, static_cast<uint32_t>(bytes)});
                rank += run.endUnit - run.firstUnit;
            } else if (!m_plan.holes) {
                std::memset(out, 0, bytes);
            }
            out += bytes;
        });
    } while (false);
    return nRet;
}

Result CRestoreStages::DecodePiece(Slot& slot, size_t index, CVoBlockDecoder& decoder) {
    Result nRet = RC_OK;
    do {
        const VoSectorPiece& piece = slot.pieces[index];
        const uint32_t sectorSize = m_plan.sectorSize;
        if (!piece.stored) {
            if (!m_plan.holes)
                std::memset(slot.bytes.data() + (piece.firstSector - slot.firstSector) * sectorSize, 0,
                            uint64_t{piece.sectorCount} * sectorSize);
            break;
        }
        const VoDataIndexRecord& record = piece.record;
        const uint32_t header = m_zones[piece.zone].headerSize;
        if (record.plainSize < header) VO_FAIL(nRet, RC_BAD_DATA);
        const uint8_t* plain = nullptr;
        VO_CHECK(nRet, decoder.Decode(slot.stored.data() + slot.storedAt[index], record.storedSize, record.plainSize,
                                      &plain));
        // A block that does not match its CRC is not used.
        if (VoCrc32(plain + header, record.plainSize - header) != record.dataCrc) {
            NoteCrcMismatch(record.position);
            VO_FAIL(nRet, RC_BAD_DATA);
        }
        VO_CHECK(nRet, PlaceUnits(slot, piece, plain));
    } while (false);
    return nRet;
}

Result CRestoreStages::Work(uint32_t index, uint32_t worker) {
    Result nRet = RC_OK;
    Slot& slot = m_slots[index];
    slot.found = 0;
    slot.data.clear();
    for (size_t i = 0; i < slot.pieces.size() && Succeeded(nRet); ++i)
        nRet = VO_TRACED(DecodePiece(slot, i, *m_decoders[worker]));
    return nRet;
}

Result CRestoreStages::WriteRuns(const Slot& slot) {
    Result nRet = RC_OK;
    const uint64_t base = slot.firstSector * m_plan.sectorSize;
    const uint8_t* data = slot.bytes.data();
    if (!m_plan.holes) {
        const uint32_t bytes = slot.sectors * m_plan.sectorSize;
        // A device is written whole, zeros included, in runs aligned to the run size.
        nRet = VO_TRACED(m_write(base, data, bytes));
        if (Succeeded(nRet)) m_written += bytes;
        return nRet;
    }
    // Only what stored units fill is looked at: the rest stays a hole.  Of
    // that, runs of non-zero pieces are written; zero pieces stay holes too.
    for (const Extent& extent : slot.data) {
        const uint32_t last = extent.offset + extent.length;
        for (uint32_t at = extent.offset; at < last && Succeeded(nRet);) {
            const uint32_t piece = std::min(kHoleSize, last - at);
            if (AllZero(data + at, piece)) {
                at += piece;
                continue;
            }
            uint32_t end = at + piece;
            while (end < last && !AllZero(data + end, std::min(kHoleSize, last - end)))
                end += std::min(kHoleSize, last - end);
            nRet = VO_TRACED(m_write(base + at, data + at, end - at));
            if (Succeeded(nRet)) m_written += end - at;
            at = end;
        }
        if (Failed(nRet)) break;
    }
    return nRet;
}

Result CRestoreStages::Drain(uint32_t index) {
    Result nRet = RC_OK;
    do {
        const Slot& slot = m_slots[index];
        m_found += slot.found;
        VO_CHECK(nRet, WriteRuns(slot));
        m_progress.Update((slot.firstSector + slot.sectors) * m_plan.sectorSize);
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
