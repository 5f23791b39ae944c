#include "tools/imgmerge/engine/RestoreStages.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/ZeroScan.h"

namespace imgmerge::host {

Result CRestoreStages::Run(const RestorePlan& plan, const std::u16string& password, uint32_t threads) {
    Result nRet = RC_OK;
    try {
        do {
            m_plan = plan;
            if (!plan.blocks || plan.blocks->SectorSize() == 0 || kRunBytes % plan.blocks->SectorSize() != 0)
                VO_FAIL(nRet, RC_INVALID_ARG);
            m_sectorSize = plan.blocks->SectorSize();
            m_sectors = plan.blocks->Size() / m_sectorSize;
            // Runs of 2 MiB, shorter only where a small volume would leave
            // workers idle; a multiple of 4 KiB either way, so that a device
            // is written in aligned runs.
            const uint32_t sectorsPer4K = std::max<uint32_t>(1, 4096 / m_sectorSize);
            const uint64_t share = m_sectors / (uint64_t{std::max(threads, 1u)} * 2) / sectorsPer4K * sectorsPer4K;
            m_runSectors = static_cast<uint32_t>(std::clamp<uint64_t>(share, sectorsPer4K, kRunBytes / m_sectorSize));
            const uint64_t runs = (m_sectors + m_runSectors - 1) / m_runSectors;
            threads = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, runs)));
            m_decoders.resize(threads);
            for (std::unique_ptr<CVoBlockDecoder>& decoder : m_decoders)
                VO_CHECK(nRet, plan.blocks->MakeDecoder(password, &decoder));
            if (Failed(nRet)) break;
            const uint32_t slots = CBlockPipeline::SlotsFor(threads, runs);
            m_slots.resize(slots);
            for (Slot& s : m_slots) s.bytes.resize(size_t{m_runSectors} * m_sectorSize);
            VO_CHECK(nRet, CBlockPipeline::Run(*this, threads, slots));
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

// The next run of the volume into the slot.  Where the output leaves holes, a
// stretch of runs that stores nothing goes out as one slot of no pieces, so that
// a sparse volume costs the workers and the writer one hand-off per hole, not
// one per run; the run with data that ends the stretch waits for the next call.
// The stretch is found by asking the index where the next stored block lies,
// so a hole costs one step whatever its length.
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
            if (m_plan.holes) {
                uint64_t hole = 0;
                VO_CHECK(nRet, HoleRuns(kMaxHoleSectors - slot.sectors, &hole));
                slot.sectors += static_cast<uint32_t>(hole);
                m_nextSector += hole;
                if (m_nextSector >= m_sectors) break;
                if (slot.sectors + uint64_t{m_runSectors} > kMaxHoleSectors) break;  // the slot is full
            }
            const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(m_runSectors, m_sectors - m_nextSector));
            m_lookahead.pieces.clear();
            VO_CHECK(nRet, m_plan.blocks->Map(m_nextSector, sectors, &m_lookahead.pieces));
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

// The sectors of the whole runs from the next one on that no stored block
// serves, at most `room` of them (whole runs too): the run that holds the
// next stored sector is left to be mapped.
Result CRestoreStages::HoleRuns(uint64_t room, uint64_t* sectors) {
    Result nRet = RC_OK;
    do {
        *sectors = 0;
        uint64_t next = 0;
        VO_CHECK(nRet, m_plan.blocks->NextStoredSector(m_nextSector, &next));
        const uint64_t end = std::min(next, m_sectors);
        if (end <= m_nextSector) break;
        uint64_t hole = end - m_nextSector;
        if (end < m_sectors) hole -= hole % m_runSectors;
        if (hole > room) hole = room - room % m_runSectors;
        *sectors = hole;
    } while (false);
    return nRet;
}

Result CRestoreStages::Fill(uint32_t index, bool* more) {
    Result nRet = RC_OK;
    do {
        *more = m_nextSector < m_sectors || m_lookahead.sectors != 0;
        if (!*more) break;
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        Slot& slot = m_slots[index];
        VO_CHECK(nRet, MapNextRun(slot));
        VO_CHECK(nRet, m_plan.blocks->ReadStored(slot.pieces, &slot.storedAt, &slot.stored));
    } while (false);
    return nRet;
}

Result CRestoreStages::DecodePiece(Slot& slot, size_t index, CVoBlockDecoder& decoder) {
    Result nRet = RC_OK;
    do {
        const VoSectorPiece& piece = slot.pieces[index];
        uint8_t* out = slot.bytes.data() + (piece.firstSector - slot.firstSector) * m_sectorSize;
        if (!piece.stored) {
            if (!m_plan.holes) std::memset(out, 0, uint64_t{piece.sectorCount} * m_sectorSize);
            break;
        }
        const uint8_t* plain = nullptr;
        VO_CHECK(nRet, m_plan.blocks->Decode(decoder, piece, slot.stored.data() + slot.storedAt[index], &plain));
        // The file's holes stay where no stored unit is; the written parts are noted.
        VO_CHECK(nRet, m_plan.blocks->PlaceUnits(piece, plain, out, !m_plan.holes, [&](uint8_t* at, uint64_t bytes) {
            slot.found += static_cast<uint32_t>(bytes / m_sectorSize);
            const auto offset = static_cast<uint32_t>(at - slot.bytes.data());
            if (!slot.data.empty() && slot.data.back().offset + slot.data.back().length == offset)
                slot.data.back().length += static_cast<uint32_t>(bytes);
            else slot.data.push_back({offset, static_cast<uint32_t>(bytes)});
        }));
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
    const uint64_t base = slot.firstSector * m_sectorSize;
    const uint8_t* data = slot.bytes.data();
    if (!m_plan.holes) {
        const uint32_t bytes = slot.sectors * m_sectorSize;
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
        m_progress.Update((slot.firstSector + slot.sectors) * m_sectorSize);
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
