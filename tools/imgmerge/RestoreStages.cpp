#include "tools/imgmerge/RestoreStages.h"

#include <algorithm>
#include <new>

#include "frame/Trace.h"
#include "tools/imgmerge/InterruptFlag.h"
#include "tools/imgmerge/ZeroScan.h"

namespace imgmerge::host {

Result CRestoreStages::OpenReaders(const std::u16string& password, uint32_t threads) {
    Result nRet = RC_OK;
    do {
        m_accessors.push_back(m_plan.accessor);
        for (uint32_t w = 1; w < threads; ++w) {
            Reader reader;
            reader.view.reset(new (std::nothrow) CImageSetView());
            if (!reader.view) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, reader.view->Open(m_plan.set));
            VO_CHECK(nRet, reader.view->OpenData(password, true, m_plan.version));
            VO_CHECK(nRet, reader.view->ShowVersion(m_plan.version));
            VO_CHECK(nRet, reader.view->VolumeAccessor(m_plan.volume, &reader.accessor));
            m_accessors.push_back(reader.accessor.Get());
            m_readers.push_back(std::move(reader));
        }
    } while (false);
    return nRet;
}

Result CRestoreStages::Run(const RestorePlan& plan, const std::u16string& password, uint32_t threads) {
    Result nRet = RC_OK;
    try {
        do {
            m_plan = plan;
            if (!plan.accessor || plan.sectorSize == 0 || kRunBytes % plan.sectorSize != 0)
                VO_FAIL(nRet, RC_INVALID_ARG);
            m_sectors = plan.size / plan.sectorSize;
            // Runs of 2 MiB, shorter only where a small volume would leave
            // workers idle; a multiple of 4 KiB either way, so that a device
            // is written in aligned runs.
            const uint32_t sectorsPer4K = std::max<uint32_t>(1, 4096 / plan.sectorSize);
            const uint64_t share = m_sectors / (uint64_t{std::max(threads, 1u)} * 2) / sectorsPer4K * sectorsPer4K;
            m_runSectors = static_cast<uint32_t>(std::clamp<uint64_t>(share, sectorsPer4K, kRunBytes / plan.sectorSize));
            // A worker opens a reader of its own: no more of them than there are runs.
            const uint64_t runs = (m_sectors + m_runSectors - 1) / m_runSectors;
            threads = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, runs)));
            VO_CHECK(nRet, OpenReaders(password, threads));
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
    for (const Reader& r : m_readers)
        for (const std::u16string& f : r.view->CrcReports())
            if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    return files;
}

std::vector<uint32_t> CRestoreStages::MissingReports() const {
    std::vector<uint32_t> numbers;
    for (const Reader& r : m_readers)
        numbers.insert(numbers.end(), r.view->MissingReports().begin(), r.view->MissingReports().end());
    return numbers;
}

Result CRestoreStages::Fill(uint32_t index, bool* more) {
    Result nRet = RC_OK;
    do {
        *more = m_nextSector < m_sectors;
        if (!*more) break;
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        Slot& slot = m_slots[index];
        slot.firstSector = m_nextSector;
        slot.sectors = static_cast<uint32_t>(std::min<uint64_t>(m_runSectors, m_sectors - m_nextSector));
        m_nextSector += slot.sectors;
    } while (false);
    return nRet;
}

Result CRestoreStages::Work(uint32_t index, uint32_t worker) {
    Slot& slot = m_slots[index];
    slot.found = 0;
    return VO_TRACED(m_accessors[worker]->ReadSectors(slot.firstSector, slot.bytes.data(), slot.sectors, &slot.found));
}

Result CRestoreStages::WriteRuns(const Slot& slot) {
    Result nRet = RC_OK;
    const uint64_t base = slot.firstSector * m_plan.sectorSize;
    const uint32_t bytes = slot.sectors * m_plan.sectorSize;
    const uint8_t* data = slot.bytes.data();
    if (!m_plan.holes) {
        // A device is written whole, zeros included, in runs aligned to the run size.
        nRet = VO_TRACED(m_write(base, data, bytes));
        if (Succeeded(nRet)) m_written += bytes;
        return nRet;
    }
    if (slot.found == 0) return RC_OK;  // nothing stored here: all of it stays a hole
    // Runs of non-zero pieces are written; zero pieces stay holes.
    for (uint32_t at = 0; at < bytes && Succeeded(nRet);) {
        const uint32_t piece = std::min(kHoleSize, bytes - at);
        if (AllZero(data + at, piece)) {
            at += piece;
            continue;
        }
        uint32_t end = at + piece;
        while (end < bytes && !AllZero(data + end, std::min(kHoleSize, bytes - end)))
            end += std::min(kHoleSize, bytes - end);
        nRet = VO_TRACED(m_write(base + at, data + at, end - at));
        if (Succeeded(nRet)) m_written += end - at;
        at = end;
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
