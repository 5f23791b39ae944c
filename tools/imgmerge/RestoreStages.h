// CRestoreStages: a restore's sectors through the pipeline.
//
// The volume is cut into runs of sectors in volume order; the workers decode
// runs at once, each through a reader of the set of its own (the image
// user, its files and its decoders belong to one thread), and the writer
// hands the decoded runs, in order, to the job's output: large sequential
// writes, and on a file the zero pieces left as holes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/IVoVolNorAccessor.h"
#include "tools/imgmerge/BlockPipeline.h"
#include "tools/imgmerge/ImageSetView.h"
#include "tools/imgmerge/ProgressLine.h"

namespace imgmerge::host {

struct RestorePlan {
    std::string set;
    uint32_t version = 0;
    uint32_t volume = 0;
    uint64_t size = 0;          // bytes of the volume
    uint32_t sectorSize = 512;
    bool holes = false;         // zero pieces are skipped (a file), not written (a device)
    // The job's own accessor of the volume, for the first worker.
    IVoVolNorAccessor* accessor = nullptr;
};

class CRestoreStages final : public IBlockStages {
public:
    // Writes `length` bytes at `offset` of the output.
    using WriteFn = std::function<Result(uint64_t offset, const uint8_t* data, uint32_t length)>;

    CRestoreStages(CProgressLine& progress, WriteFn write) : m_progress(progress), m_write(std::move(write)) {}

    // Opens a reader for every further worker (with the set's password),
    // then runs the volume through `threads` workers.
    Result Run(const RestorePlan& plan, const std::u16string& password, uint32_t threads);

    uint64_t WrittenBytes() const { return m_written; }
    uint64_t FoundSectors() const { return m_found; }
    // Files the workers' readers found blocks in that do not match their CRC.
    std::vector<std::u16string> CrcReports() const;
    // The numbers of the image files the workers' readers missed.
    std::vector<uint32_t> MissingReports() const;

    Result Fill(uint32_t slot, bool* more) override;
    Result Work(uint32_t slot, uint32_t worker) override;
    Result Drain(uint32_t slot) override;

    // Most bytes decoded per slot; a multiple of every sector size.
    static constexpr uint32_t kRunBytes = 2u << 20;
    // Granularity of the zero test that leaves holes in the output file.
    static constexpr uint32_t kHoleSize = 4096;

private:
    struct Slot {
        uint64_t firstSector = 0;
        uint32_t sectors = 0;
        uint32_t found = 0;
        std::vector<uint8_t> bytes;
    };
    struct Reader {
        std::unique_ptr<CImageSetView> view;
        ComPtr<IVoVolNorAccessor> accessor;
    };

    Result OpenReaders(const std::u16string& password, uint32_t threads);
    Result WriteRuns(const Slot& slot);

    CProgressLine& m_progress;
    WriteFn m_write;
    RestorePlan m_plan;
    uint64_t m_sectors = 0;
    uint32_t m_runSectors = 1;
    uint64_t m_nextSector = 0;
    std::vector<Slot> m_slots;
    std::vector<IVoVolNorAccessor*> m_accessors;  // per worker
    std::vector<Reader> m_readers;                // the further workers'
    uint64_t m_written = 0;
    uint64_t m_found = 0;
};

}  // namespace imgmerge::host
