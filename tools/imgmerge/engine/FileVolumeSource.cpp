#include "tools/imgmerge/engine/FileVolumeSource.h"

#include "frame/Trace.h"

namespace imgmerge::host {

namespace {

class CFileLane final : public IVolumeLane {
public:
    CFileLane(const CRawVolume& volume, bool ownDescription) : m_volume(volume) {
        // lseek on a description the workers share waits for every other
        // thread's: the reader keeps the volume's own, each worker one of its own.
        if (ownDescription) m_volume.OwnDescription(&m_walk);
    }
    void DataExtent(uint64_t offset, uint64_t* from, uint64_t* to) override {
        m_volume.DataExtent(offset, &m_walk, from, to);
    }
    Result ReadInto(uint64_t offset, iovec* parts, int count, std::string* problem) override {
        return VO_TRACED(m_volume.ReadInto(offset, parts, count, problem));
    }

private:
    const CRawVolume& m_volume;
    CRawVolume::ExtentWalk m_walk;
};

}  // namespace

std::unique_ptr<IVolumeLane> CFileVolumeSource::NewLane(uint32_t index) {
    return std::make_unique<CFileLane>(m_volume, index > 0);
}

Result CFileVolumeSource::MarkChanged(CChangedBlocks*, std::string* problem) {
    *problem = "the volume " + m_volume.Path() + " is a file or device, which has no change tracker to ask";
    return VO_ERR(RC_UNSUPPORTED);
}

}  // namespace imgmerge::host
