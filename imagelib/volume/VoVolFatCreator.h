// CVoVolFatCreator: a FAT volume of a new image.  Block work goes to an
// embedded plain creator (CVoVolFsCreatorT); on top it builds the FAT table
// maps: per table a set of pairs of 32-bit values, stored as a 65,536-entry
// bucket table (start index per low 16 bits of the first value) followed by
// 6-byte entries (high 16 bits of the first value, second value), sorted
// within each bucket.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "imagelib/volume/VoVolFsCreatorT.h"
#include "imagelib/volume/VoVolNorCreator.h"

namespace imgmerge {

struct IMGMERGE_INTERFACE IVoVolFatCreator : IVoVolNorCreator {
    // A new FAT table map from its 20-byte summary (first word 8).
    virtual Result AddFatTable(const void* summary, uint32_t* tableIndex) = 0;
    virtual Result AddFatEntry(uint32_t table, uint32_t firstValue, uint32_t secondValue) = 0;
    // Builds, appends and describes every table (item 0x400003).
    virtual Result FinishFat() = 0;
};

constexpr uint32_t kFatSummaryTag = 8;
constexpr uint32_t kFatBuckets = 65536;
constexpr uint32_t kFatEntrySize = 6;

class CVoVolFatCreator : public CVoVolFsCreatorT<IVoVolFatCreator, kIidVolFatCreator, kVolDataExtVersionFat> {
public:
    CVoVolFatCreator() = default;

    Result AddFatTable(const void* summary, uint32_t* tableIndex) override;
    Result AddFatEntry(uint32_t table, uint32_t firstValue, uint32_t secondValue) override;
    Result FinishFat() override;

protected:
    ~CVoVolFatCreator() override;

private:
    Result BuildTable(uint32_t index);

    std::vector<VoVolMapDescriptor> m_descriptors;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> m_tables;  // pending pairs per table
    bool m_fatFinished = false;
};

}  // namespace imgmerge
