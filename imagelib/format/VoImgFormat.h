// The layout constants and fixed-size records of an image file: magics,
// format versions, item identifiers and the records kept in tail items.
// All integers in a file are little-endian.
#pragma once

#include <bit>
#include <cstdint>

namespace imgmerge {

// Four ASCII bytes as they lie in a file, read as a little-endian u32.
constexpr uint32_t MakeMagic(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24);
}

constexpr uint32_t kMagicImageHead = MakeMagic("IMGF");   // head blob and tail trailer
constexpr uint32_t kMagicDataEntry = MakeMagic("HMGF");   // data entry blob
constexpr uint32_t kMagicVolDataExt = MakeMagic("GMGF");  // volume data ext blob

constexpr uint32_t kImageFormatVersion = 0x00020000;  // heads and tails; readers accept it and above
constexpr uint32_t kDataEntryVersion = 0x02000000;    // exactly this

// Writers pad every image file with 0xFF to a multiple of this.
constexpr uint32_t kImageAlignment = 4096;
// Readers accept sizes that are multiples of this (and at least kImageAlignment).
constexpr uint32_t kImageSectorSize = 512;
constexpr uint8_t kPaddingByte = 0xFF;

// Head items.
constexpr uint32_t kItemImageSet = 0x200000;         // 176 bytes
constexpr uint32_t kItemCompression = 0x200001;      // 8 bytes: method, setting
constexpr uint32_t kItemPasswordCheck = 0x200002;    // 20 bytes: type, MD5 of the password
constexpr uint32_t kItemMaxFileSize = 0x200003;      // u64
constexpr uint32_t kItemVersionIdentity = 0x200004;  // 16 bytes
constexpr uint32_t kItemBackupFlag = 0x200005;       // u32
// i32: seconds east of UTC that the local time of the version identity had
// when the maker stamped it.  Readers that do not know it pass over it, as
// over every head item they do not look for; a version without it has a
// wall-clock time of no known zone.
constexpr uint32_t kItemUtcOffset = 0x200006;
constexpr uint32_t kItemFileRequest = 0x600004;  // 692 bytes, differs per file
constexpr uint32_t kItemBackupType = 0x600015;   // u32: 0x4000 incremental, 0x8000 differential
constexpr uint32_t kItemBaseVersion = 0x600016;  // u32

// Tail items; all but the data zone only in the last file of a version.
constexpr uint32_t kItemVersionRecords = 0x200100;  // 32 bytes per version
constexpr uint32_t kItemDataEntry = 0x200101;       // 16 bytes
constexpr uint32_t kItemDataZone = 0x200103;        // 32 bytes, in every file
constexpr uint32_t kItemFileLengths = 0x200202;     // u64 per image file
constexpr uint32_t kItemMediaRecords = 0x600005;    // 140 bytes per media
constexpr uint32_t kItemFilePositions = 0x600006;   // 16 bytes per file

// The records below are copied to and from files as they lie in memory.
static_assert(std::endian::native == std::endian::little, "image records are little-endian");

#pragma pack(push, 1)
// Tail item 0x200103: where this file's slice of the data stream lies.
struct VoDataZone {
    uint64_t firstPosition;  // stream position of the file's first data byte
    uint64_t dataLength;     // data bytes in this file
    uint64_t dataOffset;     // file offset of the data area (= head size)
    uint32_t fileNumber;     // image file number within the set
    uint32_t versionNumber;  // version the file belongs to
};

// Tail item 0x200101: the stored data entry blob of a version.
struct VoDataEntry {
    uint64_t position;      // stream position of the stored blob
    uint32_t plainLength;   // length of the "HMGF" blob
    uint32_t storedLength;  // length after data conversion
};

// Head item 0x200004.
struct VoVersionIdentity {
    uint16_t year;
    uint8_t month, day, hour, minute, second, zero;
    uint32_t backupType;
    uint32_t reserved;
};

// Element of tail item 0x200100.
struct VoVersionRecord {
    VoVersionIdentity identity;
    uint32_t firstFileNumber;
    uint32_t lastFileNumber;
    uint64_t streamEnd;
};
#pragma pack(pop)

static_assert(sizeof(VoDataZone) == 32);
static_assert(sizeof(VoDataEntry) == 16);
static_assert(sizeof(VoVersionIdentity) == 16);
static_assert(sizeof(VoVersionRecord) == 32);

}  // namespace imgmerge
