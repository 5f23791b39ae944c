// On-disk form of the track log and of the recovery transaction files.
//
// All files lie in the recovery folder "VORecovery" of an image set's folder:
//   "TrackLog.itm"   index: 16-byte entries {u32 type, u64 offset, u32 length},
//                    oldest first, no header.  An entry is the commit point of
//                    its record.
//   "VO.Track" and "VO%08X.Track"
//                    the data stream (a split file set) that holds the records.
//   "TrackLog.trs", "TrackLog.bak"
//                    a running recovery's transaction record and its backup.
// Numbers are little-endian; a path field is 272 UTF-16 units, NUL-terminated
// and zero-filled.
#pragma once

#include <cstdint>

#include "imagelib/format/LittleEndian.h"
#include "imgmerge/VoImgMerger.h"

namespace imgmerge {

inline constexpr const char16_t* kTrackLogIndexName = u"TrackLog.itm";
inline constexpr const char16_t* kTrackLogStreamPrefix = u"VO";
inline constexpr const char16_t* kTrackLogStreamExtension = u".Track";
inline constexpr const char16_t* kTrackLogTranName = u"TrackLog.trs";
inline constexpr const char16_t* kTrackLogTranBackupName = u"TrackLog.bak";

// Record types: the change a record announces.
enum TrackLogType : uint32_t {
    TRACK_CREATE_FILE = 0,  // path
    TRACK_FILE_SIZE = 1,    // path, u64 size before
    TRACK_FILE_TIME = 2,    // path, u64 last-write time (FILETIME) before
    TRACK_MOVE_FILE = 3,    // path, new path
    TRACK_WRITE_FILE = 4,   // path, u64 offset, u32 length n, n bytes before
};

constexpr uint32_t kTrackPathBytes = kPathUnits * 2;               // 544
constexpr uint32_t kTrackCreateRecordBytes = kTrackPathBytes;      // 544
constexpr uint32_t kTrackSizeRecordBytes = kTrackPathBytes + 8;    // 552
constexpr uint32_t kTrackTimeRecordBytes = kTrackPathBytes + 8;    // 552
constexpr uint32_t kTrackMoveRecordBytes = kTrackPathBytes * 2;    // 1088
constexpr uint32_t kTrackWriteHeaderBytes = kTrackPathBytes + 12;  // 556
constexpr uint32_t kTrackIndexEntryBytes = 16;
// Before-images are copied through one buffer of this size.
constexpr uint32_t kTrackCopyChunkBytes = 0x400000;
// Largest piece of the data stream.
constexpr uint32_t kTrackStreamPieceBytes = 0x80000000u;
// Most index entries a recovery reads.
constexpr uint32_t kTrackMaxEntries = 0x1000000;

struct TrackLogIndexEntry {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

inline void EncodeTrackLogEntry(const TrackLogIndexEntry& e, uint8_t* out) {
    StoreLe32(out, e.type);
    StoreLe64(out + 4, e.offset);
    StoreLe32(out + 12, e.length);
}
inline TrackLogIndexEntry DecodeTrackLogEntry(const uint8_t* in) {
    return TrackLogIndexEntry{LoadLe32(in), LoadLe64(in + 4), LoadLe32(in + 12)};
}

// Transaction record (36 bytes): signature, u32 entry number, MD5 of bytes 0..19.
constexpr uint32_t kTranRecordBytes = 36;
constexpr uint32_t kTranDigestOffset = 20;
constexpr uint8_t kTranSignature[16] = {0x5F, 0xC5, 0x83, 0xBF, 0x22, 0x68, 0x69, 0x41,
                                        0xA4, 0xCF, 0xA9, 0x2F, 0x04, 0x54, 0xA8, 0x81};

}  // namespace imgmerge
