// The write side of a volume's data: CVoVolNorCreator writes one plain volume
// of a new image in the layout the accessors read.
//
// The caller sets the volume's information items, declares block zones (or
// inherits those of a source volume, with their data indexes), and writes
// blocks, in plain form (converted here) or already in stored form (appended
// unchanged).  Each zone keeps a data index in memory; Finish appends every
// zone's data index, adds the block zone records (item 0x400001) and hands
// the "GMGF" volume data ext to the image's volume data maker.  Volumes are
// finished in ascending volume order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/format/DataIndexTable.h"
#include "imagelib/codec/GrowBuffer.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/format/VoItemSet.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/VoCommon.h"

namespace imgmerge {

class CVoVolDataMaker;

// Slots 4..9 after those of IVOCommon.
struct IMGMERGE_INTERFACE IVoVolNorCreator : IVOCommon {
    // Adds a copy of an item of the volume data ext (items cannot be replaced).
    virtual Result SetInfo(uint32_t identifier, const void* buffer, uint32_t size, uint32_t* written) = 0;
    // Appends a zone with an empty data index; *zoneIndex is its index.
    virtual Result AddBlockZone(const VoBlockZoneInfo* info, uint32_t* zoneIndex) = 0;
    // Converts and appends one block in plain form (header, then unit data);
    // dataCrc is the caller's CRC-32 of the unit data.
    virtual Result WriteBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* data,
                              uint32_t dataLength, const void* header, uint32_t headerLength) = 0;
    // Appends one block already in stored form, unchanged.
    virtual Result WriteStoredBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* stored,
                                    uint32_t plainSize, uint32_t storedSize) = 0;
    // Writes the data indexes, the block zone records and the volume data ext.
    virtual Result Finish() = 0;
    // Copies every zone of a source volume with its whole data index.
    virtual Result InheritBlockZones(IVoVolNorAccessor* source) = 0;
};

// True when a zone's geometry is one a creator accepts.
bool IsValidBlockZoneInfo(const VoBlockZoneInfo& info);

class CVoVolNorCreator : public CInterfaceImpl<IVoVolNorCreator> {
public:
    CVoVolNorCreator() = default;

    // Answers 9 with the object itself (no reference added); others: code 1.
    Result QueryInterface(uint32_t interfaceId, void** out) override;

    // 0x001 when initialised or without a volume data maker.
    Result Init(uint32_t volume, CVoVolDataMaker* maker);
    bool IsInitialised() const { return m_initialised; }
    bool IsFinished() const { return m_finished; }

    Result SetInfo(uint32_t identifier, const void* buffer, uint32_t size, uint32_t* written) override;
    Result AddBlockZone(const VoBlockZoneInfo* info, uint32_t* zoneIndex) override;
    Result WriteBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* data, uint32_t dataLength,
                      const void* header, uint32_t headerLength) override;
    Result WriteStoredBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* stored,
                            uint32_t plainSize, uint32_t storedSize) override;
    // Finish with the plain volume's version word.
    Result Finish() override;
    Result InheritBlockZones(IVoVolNorAccessor* source) override;
    // The same for a source whose data indexes are not to be held twice: each
    // zone starts empty and gathers only the records written to it; Finish
    // takes the source's index over and lays those records onto it, as
    // InheritBlockZones's copy would have had them.  The source must stay
    // open until Finish and is read no more after it: it then holds no block.
    Result InheritBlockZonesTakenAtFinish(IVoVolNorAccessor* source);

    // Finish with the version word of the volume kind (FAT and NTFS creators).
    Result FinishAs(uint32_t version);
    // Appends bytes through the image's chain (FAT and NTFS maps).
    Result ConvertAndAppend(const void* buffer, uint32_t length, uint32_t* storedLength, uint64_t* position);
    uint32_t ZoneCount() const { return static_cast<uint32_t>(m_zones.size()); }

protected:
    ~CVoVolNorCreator() override;

private:
    struct Zone {
        std::unique_ptr<CDataIndexTable> table;
        VoBlockZoneInfo info;
        bool takesSource = false;  // the table holds only what was written; the source's zone comes at Finish
    };

    Result AppendZone(const VoBlockZoneInfo& info, const CDataIndexTable* source);
    Result InheritZones(IVoVolNorAccessor* source, bool takeAtFinish);
    // The source's index of zone `index` with the zone's written records laid onto it.
    Result TakeSourceZone(uint32_t index, Zone& zone);
    Result BuildZoneRecord(uint32_t index, Zone& zone, VoBlockZoneRecord* record);
    void ReleaseZones();
    void Uninit();

    bool m_initialised = false;
    bool m_finished = false;
    CGrowBuffer m_join;
    uint32_t m_volume = 0;
    CVoVolDataMaker* m_maker = nullptr;              // one reference held
    ComPtr<IVoVolNorAccessor> m_takenSource;         // held from InheritBlockZonesTakenAtFinish to Finish
    IVoVolZoneTableSource* m_takenTables = nullptr;  // its zone tables
    std::vector<Zone> m_zones;
    CVoItemSet m_items;
};

}  // namespace imgmerge
