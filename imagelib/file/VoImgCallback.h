// The host's image callback and the blocks the image layer exchanges with it:
// the file request block that names every new image file, and the media and
// file position records the maker keeps from those blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

// (context, kind, data) -> result code.  Kinds used by the image layer:
// 2 supply an image file by number, 4 a failed write, 6 a write failed because
// the disk is full, 7 create the next image file (data: a VoFileRequest), 12 a
// block whose CRC does not match.
using VoImgCallbackFn = Result (*)(uintptr_t context, uint32_t kind, void* data);

constexpr uint32_t kImgCallbackSupplyFile = 2;
constexpr uint32_t kImgCallbackWriteFailed = 4;
constexpr uint32_t kImgCallbackDiskFull = 6;
constexpr uint32_t kImgCallbackNextFile = 7;
constexpr uint32_t kImgCallbackCrcMismatch = 12;

// Payload of the I/O-error kinds 4 and 6: word 1 is the failed write's code.
constexpr uint32_t kImgIoErrorPayloadSize = 1092;

// Word 0 of the final notification: no further file follows.
constexpr uint32_t kNoMoreFiles = 0xFFFFFFFFu;
// Media identifier of a file that is on no media worth a record.
constexpr uint32_t kNoMedia = 0xFFFFFFFFu;

#pragma pack(push, 1)
// File request block (692 bytes), also head item 0x600004 of the file it names.
struct VoFileRequest {
    uint32_t fileNumber;  // filled in by the maker; kNoMoreFiles in the final notification
    uint32_t hostValue;   // in: the previous file's value; out: the new file's
    uint64_t sizeLimit;   // 0 = none
    char16_t path[272];   // UTF-16, zero-terminated
    uint32_t mediaId;     // kNoMedia = no media record
    uint8_t mediaDescription[128];
};

// Element of tail item 0x600005.
struct VoMediaRecord {
    uint32_t mediaId;
    uint32_t firstFileNumber;
    uint32_t fileCount;
    uint8_t mediaDescription[128];
};

// Element of tail item 0x600006.
struct VoFilePositionRecord {
    uint32_t fileNumber;
    uint32_t hostValue;
    uint64_t position;  // stream position where the file's data begins
};
#pragma pack(pop)

static_assert(sizeof(VoFileRequest) == 692);
static_assert(sizeof(VoMediaRecord) == 140);
static_assert(sizeof(VoFilePositionRecord) == 16);

// Adds image file `fileNumber`, made for `request`, to the media records of
// its chain: a file on the media of the last record extends that record, a
// file on other media starts a new one, a file on no media changes nothing.
inline void NoteMediaOfFile(std::vector<VoMediaRecord>* records, uint32_t fileNumber, const VoFileRequest& request) {
    if (request.mediaId == kNoMedia) return;
    if (!records->empty() && records->back().mediaId == request.mediaId) {
        records->back().fileCount = fileNumber - records->back().firstFileNumber + 1;
        return;
    }
    VoMediaRecord media{};
    media.mediaId = request.mediaId;
    media.firstFileNumber = fileNumber;
    media.fileCount = 1;
    std::memcpy(media.mediaDescription, request.mediaDescription, sizeof(media.mediaDescription));
    records->push_back(media);
}

}  // namespace imgmerge
