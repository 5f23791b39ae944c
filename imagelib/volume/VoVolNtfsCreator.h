// CVoVolNtfsCreator: an NTFS volume of a new image.  Block work goes to an
// embedded plain creator (CVoVolFsCreatorT); on top it builds the NTFS record
// map: a bitmap with one bit per record number, followed by one 32-bit value
// per set bit, in record number order.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/volume/VoVolFsCreatorT.h"
#include "imagelib/volume/VoVolNorCreator.h"

namespace imgmerge {

struct IMGMERGE_INTERFACE IVoVolNtfsCreator : IVoVolNorCreator {
    // The 20-byte summary of the record map (first word 4, third word the
    // number of record numbers covered).
    virtual Result SetNtfsInfo(const void* summary) = 0;
    // Marks a record number, in ascending order, with its value.
    virtual Result AddNtfsRecord(uint32_t recordNumber, uint32_t value) = 0;
    // Appends and describes the record map (item 0x400002).
    virtual Result FinishNtfs() = 0;
};

constexpr uint32_t kNtfsSummaryTag = 4;

class CVoVolNtfsCreator : public CVoVolFsCreatorT<IVoVolNtfsCreator, kIidVolNtfsCreator, kVolDataExtVersionNtfs> {
public:
    CVoVolNtfsCreator() = default;

    Result SetNtfsInfo(const void* summary) override;
    Result AddNtfsRecord(uint32_t recordNumber, uint32_t value) override;
    Result FinishNtfs() override;

protected:
    ~CVoVolNtfsCreator() override;

private:
    VoVolMapDescriptor m_descriptor{};
    bool m_infoSet = false;
    std::vector<uint8_t> m_bitmap;
    std::vector<uint32_t> m_values;
    uint32_t m_lastRecord = 0;
    bool m_ntfsFinished = false;
};

}  // namespace imgmerge
