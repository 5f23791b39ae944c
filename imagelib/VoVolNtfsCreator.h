// CVoVolNtfsCreator: an NTFS volume of a new image.  Block work goes to an
// embedded plain creator; on top it builds the NTFS record map: a bitmap with
// one bit per record number, followed by one 32-bit value per set bit, in
// record number order.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/VoVolNorCreator.h"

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

class CVoVolNtfsCreator : public CInterfaceImpl<IVoVolNtfsCreator> {
public:
    CVoVolNtfsCreator() = default;

    // Answers 9 and 11 with the object itself; others: code 1.
    Result QueryInterface(uint32_t interfaceId, void** out) override;
    Result Init(uint32_t volume, CVoVolDataMaker* maker);

    Result SetInfo(uint32_t identifier, const void* buffer, uint32_t size, uint32_t* written) override;
    Result AddBlockZone(const VoBlockZoneInfo* info, uint32_t* zoneIndex) override;
    Result WriteBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* data, uint32_t dataLength,
                      const void* header, uint32_t headerLength) override;
    Result WriteStoredBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* stored,
                            uint32_t plainSize, uint32_t storedSize) override;
    // The plain creator's Finish with the NTFS volume's version word.
    Result Finish() override;
    Result InheritBlockZones(IVoVolNorAccessor* source) override;

    Result SetNtfsInfo(const void* summary) override;
    Result AddNtfsRecord(uint32_t recordNumber, uint32_t value) override;
    Result FinishNtfs() override;

protected:
    ~CVoVolNtfsCreator() override;

private:
    ComPtr<CVoVolNorCreator> m_nor;
    VoVolMapDescriptor m_descriptor{};
    bool m_infoSet = false;
    std::vector<uint8_t> m_bitmap;
    std::vector<uint32_t> m_values;
    uint32_t m_lastRecord = 0;
    bool m_ntfsFinished = false;
};

}  // namespace imgmerge
