// CVoVolFsAccessorT<I, kFsIid>: what the FAT and NTFS accessors share.  Each
// wraps a plain accessor made by Init and forwards every IVoVolNorAccessor
// operation (and the zone tables a creator inherits) to it unchanged; the
// derived class adds the lookups of its file system's tables, which read the
// volume data through Plain().
//
// I is the file system's accessor interface (derived from IVoVolNorAccessor),
// kFsIid the identifier QueryInterface answers for it besides 6.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "frame/InterfaceImpl.h"
#include "frame/Trace.h"
#include "imagelib/volume/VoVolNorAccessor.h"

namespace imgmerge {

template <class I, uint32_t kFsIid>
class CVoVolFsAccessorT : public CInterfaceImpl<I>, public IVoVolZoneTableSource {
    static_assert(std::is_base_of_v<IVoVolNorAccessor, I>, "a volume accessor interface");

public:
    // Answers 6 and kFsIid with the object itself (no reference added); others: code 1.
    Result QueryInterface(uint32_t interfaceId, void** out) override {
        if (!out) return VO_MAKE(RC_FAILED);
        if (interfaceId == kIidVolNorAccessor) {
            *out = static_cast<IVoVolNorAccessor*>(this);
        } else if (interfaceId == kFsIid) {
            *out = static_cast<I*>(this);
        } else {
            return VO_MAKE(RC_FAILED);  // probing callers take a refusal as an answer
        }
        return RC_OK;
    }

    Result Init(uint32_t volume, CVoVolDataUser* user, uintptr_t callbackContext, VoImgCallbackFn callback) {
        Result nRet = RC_OK;
        do {
            if (m_nor) VO_FAIL(nRet, RC_FAILED);
            ComPtr<CVoVolNorAccessor> nor(new (std::nothrow) CVoVolNorAccessor());
            if (!nor) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, nor->Init(volume, user, callbackContext, callback));
            m_nor = nor;
        } while (false);
        return nRet;
    }
    // The embedded plain accessor (null before Init).
    CVoVolNorAccessor* Plain() const { return m_nor.Get(); }

    // Size queries and walk ends are answers, not failures: not traced.
    Result GetInfo(uint32_t identifier, void* buffer, uint32_t bufferSize, uint32_t* itemSize) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return m_nor->GetInfo(identifier, buffer, bufferSize, itemSize);
    }
    Result GetBlockZones(VoBlockZoneInfo* zones, uint32_t count, uint32_t* zoneCount) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return m_nor->GetBlockZones(zones, count, zoneCount);
    }
    Result GetFirstBlock(uint32_t zone, uint32_t order, uint32_t* blockNumber) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return m_nor->GetFirstBlock(zone, order, blockNumber);
    }
    Result GetNextBlock(uint32_t zone, uint32_t currentBlock, uint32_t* nextBlock) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return m_nor->GetNextBlock(zone, currentBlock, nextBlock);
    }

    Result GetBlockInfo(uint32_t zone, uint32_t blockNumber, uint32_t* dataCrc, uint32_t* dataLength) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(m_nor->GetBlockInfo(zone, blockNumber, dataCrc, dataLength));
    }
    Result ReadBlock(uint32_t zone, uint32_t blockNumber, void* data, uint32_t dataSize, void* header,
                     uint32_t headerSize, uint32_t* dataLength, uint32_t* headerLength) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(
            m_nor->ReadBlock(zone, blockNumber, data, dataSize, header, headerSize, dataLength, headerLength));
    }
    Result ReadSectors(uint64_t firstSector, void* buffer, uint32_t sectorCount, uint32_t* sectorsFound) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(m_nor->ReadSectors(firstSector, buffer, sectorCount, sectorsFound));
    }

    // IVoVolZoneTableSource
    Result GetZoneCount(uint32_t* count) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(m_nor->GetZoneCount(count));
    }
    Result GetZoneTable(uint32_t zone, VoBlockZoneInfo* info, const CDataIndexTable** table) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(m_nor->GetZoneTable(zone, info, table));
    }
    Result TakeZoneTable(uint32_t zone, CDataIndexTable* into) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(m_nor->TakeZoneTable(zone, into));
    }

protected:
    CVoVolFsAccessorT() = default;
    ~CVoVolFsAccessorT() override = default;

    ComPtr<CVoVolNorAccessor> m_nor;
};

}  // namespace imgmerge
