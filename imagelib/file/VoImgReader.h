// Reads one image file: checks and parses its head, finds and checks its tail,
// keeps both item sets, and reads byte ranges of its data area.
#pragma once

#include <cstdint>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/IVoFile.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgHead.h"
#include "imagelib/file/VoImgTail.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

class CVoFile;

// Plain count: Release of the last reference uninitialises, then deletes.
class CVoImgReader : public CPlainCountImpl<IVOCommon> {
public:
    CVoImgReader() = default;

    // Slot 4.  Refused (0x001) when initialised or for a null file.  Takes a
    // reference to the file, reads head and tail; on failure nothing is kept.
    virtual Result Init(IVoFile* file);
    // Slot 5.  0x005 when not initialised.
    virtual Result Uninit();
    // Slot 6.  The head blob's format version; 0x001 when not initialised or null out.
    virtual Result GetHeadVersion(uint32_t* version);
    // Slot 7.  Copies a head (fromHead != 0) or tail item.  `length`, when
    // given, receives the item's length (0 when missing).  Succeeds only when
    // the item exists and `size` equals its length; otherwise 0x001, nothing
    // copied.  Ask with a null buffer and size 0 to learn the length.
    virtual Result GetItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length, uint32_t fromHead);
    // Slot 8.  Reads [offset, offset + length) of the data area.  0x005 when not
    // initialised; 0x009 for null buffer or out, zero length, or a range beyond
    // the data length; 0x00C when fewer bytes arrive.
    virtual Result ReadData(uint64_t offset, void* buffer, uint32_t length, uint32_t* read);

    // The file's name (see IVoFile::GetFileName); 0x005 when not initialised.
    Result GetFileName(char16_t* buffer, uint32_t* size);

    bool IsInitialised() const { return m_initialised; }

protected:
    ~CVoImgReader() override;
    void CloseBeforeDelete() override;

    const VoDataZone& DataZone() const { return m_dataZone; }
    // The data bytes the file really holds: a crafted zone may claim more.  Bound
    // any buffer sized by a stored length with this before allocating it.
    uint64_t DataBytesPresent() const;
    CVoItemSet& HeadItems() { return m_head.Items(); }
    CVoItemSet& TailItems() { return m_tail.Items(); }

private:
    bool m_initialised = false;
    ComPtr<IVoFile> m_file;
    CVoFile* m_diskFile = nullptr;  // m_file when it is a disk file: data is read by positioned reads
    VoDataZone m_dataZone{};
    uint64_t m_fileSize = 0;
    CVoImgHead m_head;
    CVoImgTail m_tail;
};

}  // namespace imgmerge
