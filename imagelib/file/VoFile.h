// CVoFile: the disk file behind IVoFile, a thin wrapper over one file handle.
//
// The open mode chooses access, creation and buffering; unbuffered I/O is
// asked for only on local disks that are not on a USB bus, so callers that
// open with modes 4 and 5 write whole, aligned sectors.  Windows error numbers
// left by a failing call are mapped onto the library's result codes here, and
// nowhere else.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/IVoFile.h"
#include "platform/Platform.h"

namespace imgmerge {

// Longest path (characters, terminator excluded) a file may be opened with.
constexpr uint32_t kMaxOpenPathChars = 259;

// Result code (low twelve bits) for the Windows error of a failed open.
uint32_t OpenErrorCode(uint32_t winError);
// Result code (low twelve bits) for the Windows error of a failed write.
uint32_t WriteErrorCode(uint32_t winError);
// Result code (low twelve bits) for the Windows error of a failed flush.
uint32_t FlushErrorCode(uint32_t winError);

// Access, creation and buffering wanted by an open mode.
struct VoOpenFlags {
    plat::Access access;
    plat::Creation creation;
    bool unbuffered;                                      // where the path allows it
    plat::FolderSync folderSync = plat::FolderSync::Now;  // of a file the open creates
};
// false for a mode outside 0..5.
bool OpenFlagsOfMode(uint32_t mode, VoOpenFlags* flags);

// True when the disk behind the path sits on a USB bus (never an error).
bool IsUsbDrive(const char16_t* path);

class CVoFile : public CPlainCountImpl<IVoFile> {
public:
    CVoFile() = default;

    // REQUIRES: not open.  path: 1..259 characters.  On failure the object
    // stays closed and the platform's last error holds the open's error.
    Result Open(const char16_t* path, uint32_t mode) override;
    // Always succeeds.
    Result Close() override;
    // Seeks from the beginning, then reads once; *read may be short at the end.
    Result ReadAt(uint32_t offsetLow, int32_t offsetHigh, void* buffer, uint32_t length, uint32_t* read) override;
    // One read at the current position; a short read is a success.
    Result Read(void* buffer, uint32_t length, uint32_t* read) override;
    // ReadAt in one positioned read (no seek), which leaves the position
    // alone: for readers that never rely on it.  Same checks and codes.
    Result ReadPositioned(uint64_t offset, void* buffer, uint32_t length, uint32_t* read);
    // Positioned writes are not offered by the disk file: nothing is written,
    // *written is set to 0 and the call succeeds.
    Result WriteAt(uint32_t offsetLow, int32_t offsetHigh, const void* buffer, uint32_t length,
                   uint32_t* written) override;
    // One write at the current position.  A write that moves fewer bytes than
    // asked fails; *written then holds what reached the file.
    Result Write(const void* buffer, uint32_t length, uint32_t* written) override;
    Result Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method, uint64_t* newPosition) override;
    Result GetSize(uint64_t* size) override;
    Result Flush() override;
    // Copies the path when *size (bytes) can hold it with its terminator; in
    // every successful case *size is set to the bytes the path needs.
    Result GetFileName(char16_t* buffer, uint32_t* size) override;

    bool IsOpen() const { return m_file != plat::kInvalidHandle; }
    // The handle, for callers that ask the platform about it (buffering).
    plat::FileHandle NativeHandle() const { return m_file; }

protected:
    ~CVoFile() override;

private:
    plat::FileHandle m_file = plat::kInvalidHandle;
    uint32_t m_fileNameBytes = 0;            // terminator included; 0 when closed
    std::unique_ptr<char16_t[]> m_fileName;  // copy of the opened path
};

}  // namespace imgmerge
