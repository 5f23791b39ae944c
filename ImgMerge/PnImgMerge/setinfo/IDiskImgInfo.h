// What an image set holds: the information interface of one image file of a
// set and of the set it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imgmerge/VoCommon.h"

namespace imgmerge {

// Image set information block of GetImgInfo (260 bytes, little-endian).
namespace imginfo {
constexpr uint32_t kSize = 260;
constexpr size_t kBlockSize = 0;     // u32 260
constexpr size_t kBackupType = 8;    // backup type of the opened file's version
constexpr size_t kLastVersion = 12;  // version count - 1
constexpr size_t kTime = 36;         // 8 bytes, as in the version record
constexpr size_t kFlags = 44;
constexpr size_t kVersionCount = 76;  // the field the merge relies on
constexpr size_t kFileCount = 92;     // files listed in the file-length table
constexpr size_t kBackupInfo = 100;   // bytes 16..175 of the backup information
}  // namespace imginfo

struct IMGMERGE_INTERFACE IImgInfo : IVOCommon {
    virtual Result Open(const char16_t* path) = 0;                        // 4
    virtual Result GetImgInfo(void* block) = 0;                           // 5: 260 bytes
    virtual Result GetVersionList(void* records, uint32_t capacity) = 0;  // 6: 32-byte records
    virtual Result Reserved7() = 0;                                       // 7..12: further
    virtual Result Reserved8() = 0;                                       //   queries no
    virtual Result Reserved9() = 0;                                       //   merge step
    virtual Result Reserved10() = 0;                                      //   calls
    virtual Result Reserved11() = 0;
    virtual Result Reserved12() = 0;
    // length: bytes, terminator excluded.
    virtual Result SetPassword(const char16_t* password, uint32_t length) = 0;  // 13
    virtual Result Close() = 0;                                                 // 14
};

struct IMGMERGE_INTERFACE IDiskImgInfo : IImgInfo {
    virtual Result Reserved15() = 0;  // 15, 16: further queries
    virtual Result Reserved16() = 0;
};

}  // namespace imgmerge
