// CVoFileKiln: a new image file on an optical disc, written through the
// Kiln component so that the image writer treats it like a disk file.
//
// The disc takes one file at a time, front to back: Open starts the disc
// file, Write appends, Close completes it.  Nothing can be read back, moved
// to or measured: reads and positioned writes move no bytes, Seek stays put,
// the size is always 0 and the file keeps no name.  So the image writer
// accepts the new file as empty, and a writer that tries to reopen it after a
// failed write finds no name to open and gives up.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/IVoFile.h"
#include "imgmerge/sibling/IKiln.h"

namespace imgmerge {

class CVoFileKiln : public CPlainCountImpl<IVoFile> {
public:
    // Holds a reference to `kiln` (may be null: every operation is then refused).
    explicit CVoFileKiln(IKiln* kiln);

    // `path` is the host's path of the file, on a mounted optical disc
    // (absolute); the disc gets its place below the mount point.  The mode is
    // not used: a disc file is always new.  0x005 without Kiln or when open;
    // 0x009 for an empty path, a relative one or one not on an optical disc.
    Result Open(const char16_t* path, uint32_t mode) override;
    // Completes the disc file.  0x005 without Kiln or when not open.
    Result Close() override;
    Result ReadAt(uint32_t offsetLow, int32_t offsetHigh, void* buffer, uint32_t length, uint32_t* read) override;
    Result Read(void* buffer, uint32_t length, uint32_t* read) override;
    Result WriteAt(uint32_t offsetLow, int32_t offsetHigh, const void* buffer, uint32_t length,
                   uint32_t* written) override;
    // Appends all bytes or fails with Kiln's code.
    Result Write(const void* buffer, uint32_t length, uint32_t* written) override;
    Result Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method, uint64_t* newPosition) override;
    Result GetSize(uint64_t* size) override;
    Result Flush() override;
    // Succeeds without output: the disc file keeps no name to reopen it by.
    Result GetFileName(char16_t* buffer, uint32_t* size) override;
    // 0x009 for a null out pointer; otherwise clears it and succeeds.
    Result QueryInterface(uint32_t interfaceId, void** out) override;

    bool IsOpen() const { return m_open; }

protected:
    // A disc file still open is completed: the image writer lets go of its
    // file without closing it.
    ~CVoFileKiln() override;

private:
    ComPtr<IKiln> m_kiln;
    bool m_open = false;
    std::unique_ptr<char16_t[]> m_path;  // copy of the opened path
};

}  // namespace imgmerge
