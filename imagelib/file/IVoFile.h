// The file interface of every image, split and track-log file.
#pragma once

#include <cstdint>

#include "imgmerge/VoCommon.h"

namespace imgmerge {

// Open modes.
enum VoOpenMode : uint32_t {
    VO_OPEN_READ = 0,                 // read, open existing
    VO_OPEN_READWRITE = 1,            // read/write, open existing
    VO_OPEN_READWRITE_ALWAYS = 2,     // read/write, open or create
    VO_OPEN_READWRITE_EXISTING = 3,   // read/write, open existing
    VO_OPEN_UNBUFFERED_ALWAYS = 4,    // read/write, open or create, unbuffered where allowed
    VO_OPEN_UNBUFFERED_EXISTING = 5,  // read/write, open existing, unbuffered where allowed
    // A file made as new: created at the open itself, refused when the name is
    // taken (so two creators never share one file).
    VO_OPEN_READWRITE_NEW = 6,   // read/write, create new
    VO_OPEN_UNBUFFERED_NEW = 7,  // read/write, create new, unbuffered where allowed
    // As 6, but the new folder entry is not synced at the open: the caller
    // syncs the folder once for a batch (plat::SyncDeferredFolders), or never,
    // for a temporary file that need not outlive a crash.
    VO_OPEN_READWRITE_NEW_DEFERRED = 8,
};

// Seek methods (the Windows values).
enum VoSeekMethod : uint32_t { VO_SEEK_BEGIN = 0, VO_SEEK_CURRENT = 1, VO_SEEK_END = 2 };

struct IMGMERGE_INTERFACE IVoFile : IVOCommon {
    virtual Result Open(const char16_t* path, uint32_t mode) = 0;  // 4
    virtual Result Close() = 0;                                    // 5
    virtual Result ReadAt(uint32_t offsetLow, int32_t offsetHigh, void* buffer, uint32_t length,
                          uint32_t* read) = 0;                               // 6
    virtual Result Read(void* buffer, uint32_t length, uint32_t* read) = 0;  // 7
    virtual Result WriteAt(uint32_t offsetLow, int32_t offsetHigh, const void* buffer, uint32_t length,
                           uint32_t* written) = 0;                                     // 8
    virtual Result Write(const void* buffer, uint32_t length, uint32_t* written) = 0;  // 9
    virtual Result Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method,
                        uint64_t* newPosition) = 0;  // 10
    virtual Result GetSize(uint64_t* size) = 0;      // 11
    virtual Result Flush() = 0;                      // 12
    // size: in bytes; in: the buffer's size, out: the stored path's size with terminator.
    virtual Result GetFileName(char16_t* buffer, uint32_t* size) = 0;  // 13
};

inline uint32_t LowPart(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t HighPart(uint64_t v) { return static_cast<int32_t>(v >> 32); }

}  // namespace imgmerge
