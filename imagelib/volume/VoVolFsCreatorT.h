// CVoVolFsCreatorT<I, kFsIid, kExtVersion>: what the FAT and NTFS creators
// share.  Each wraps a plain creator made by Init and forwards every
// IVoVolNorCreator operation to it unchanged, except that Finish writes the
// volume data ext with the file system's version word; the derived class
// builds its file system's tables and appends them through Plain().
//
// I is the file system's creator interface (derived from IVoVolNorCreator),
// kFsIid the identifier QueryInterface answers for it besides 9.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "frame/InterfaceImpl.h"
#include "frame/Trace.h"
#include "imagelib/volume/VoVolNorCreator.h"

namespace imgmerge {

template <class I, uint32_t kFsIid, uint32_t kExtVersion>
class CVoVolFsCreatorT : public CInterfaceImpl<I> {
    static_assert(std::is_base_of_v<IVoVolNorCreator, I>, "a volume creator interface");

public:
    // Answers 9 and kFsIid with the object itself; others: code 1.
    Result QueryInterface(uint32_t interfaceId, void** out) override {
        if (!out) return VO_ERR(RC_FAILED);
        if (interfaceId == kIidVolNorCreator) {
            *out = static_cast<IVoVolNorCreator*>(this);
        } else if (interfaceId == kFsIid) {
            *out = static_cast<I*>(this);
        } else {
            return VO_ERR(RC_FAILED);
        }
        return RC_OK;
    }

    Result Init(uint32_t volume, CVoVolDataMaker* maker) {
        Result nRet = RC_OK;
        do {
            if (m_nor) VO_FAIL(nRet, RC_FAILED);
            ComPtr<CVoVolNorCreator> nor(new (std::nothrow) CVoVolNorCreator());
            if (!nor) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, nor->Init(volume, maker));
            m_nor = nor;
        } while (false);
        return nRet;
    }
    // The embedded plain creator (null before Init).
    CVoVolNorCreator* Plain() const { return m_nor.Get(); }

    Result SetInfo(uint32_t identifier, const void* buffer, uint32_t size, uint32_t* written) override {
        if (!m_nor) return VO_ERR(RC_FAILED);
        return VO_TRACED(m_nor->SetInfo(identifier, buffer, size, written));
    }
    Result AddBlockZone(const VoBlockZoneInfo* info, uint32_t* zoneIndex) override {
        if (!m_nor) return VO_ERR(RC_FAILED);
        return VO_TRACED(m_nor->AddBlockZone(info, zoneIndex));
    }
    Result WriteBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* data, uint32_t dataLength,
                      const void* header, uint32_t headerLength) override {
        if (!m_nor) return VO_ERR(RC_FAILED);
        return VO_TRACED(m_nor->WriteBlock(zone, blockNumber, dataCrc, data, dataLength, header, headerLength));
    }
    Result WriteStoredBlock(uint32_t zone, uint32_t blockNumber, uint32_t dataCrc, const void* stored,
                            uint32_t plainSize, uint32_t storedSize) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(m_nor->WriteStoredBlock(zone, blockNumber, dataCrc, stored, plainSize, storedSize));
    }
    // The plain creator's Finish with the file system's version word.
    Result Finish() override {
        if (!m_nor) return VO_ERR(RC_FAILED);
        return VO_TRACED(m_nor->FinishAs(kExtVersion));
    }
    Result InheritBlockZones(IVoVolNorAccessor* source) override {
        if (!m_nor) return VO_ERR(RC_NOT_READY);
        return VO_TRACED(m_nor->InheritBlockZones(source));
    }

protected:
    CVoVolFsCreatorT() = default;
    ~CVoVolFsCreatorT() override = default;

    ComPtr<CVoVolNorCreator> m_nor;
};

}  // namespace imgmerge
