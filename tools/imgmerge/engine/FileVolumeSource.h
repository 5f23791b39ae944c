// A volume read from a file or a block device (CRawVolume): holes of a sparse
// file are found with SEEK_DATA, each worker's lane through a file
// description of its own.
#pragma once

#include "tools/imgmerge/engine/RawVolume.h"
#include "tools/imgmerge/engine/VolumeSource.h"

namespace imgmerge::host {

class CFileVolumeSource final : public IVolumeSource {
public:
    Result Open(const std::string& path) { return m_volume.Open(path); }
    const std::string& Problem() const { return m_volume.Problem(); }
    CRawVolume& Raw() { return m_volume; }

    uint64_t Size() const override { return m_volume.Size(); }
    const std::string& Path() const override { return m_volume.Path(); }
    std::unique_ptr<IVolumeLane> NewLane(uint32_t index) override;
    Result MarkChanged(CChangedBlocks* changed, std::string* problem) override;
    Result CheckSize(std::string* problem) const override { return m_volume.CheckSize(problem); }
    bool Changed() const override { return m_volume.Changed(); }

private:
    CRawVolume m_volume;
};

}  // namespace imgmerge::host
