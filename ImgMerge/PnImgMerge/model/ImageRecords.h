// The two records in which merge control talks about an image set: one image
// record per image file and one version record per version.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgmerge/VoImgMerger.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

// Makes one image service object (one reference), or nullptr: the run hands
// its parts the one its parts table names.
using StewardFactory = ISteward* (*)();

static_assert(std::endian::native == std::endian::little, "records are exchanged with the image service byte for byte");

// Backup kind flags of a version (and of each of its image files).
constexpr uint32_t kBackupFlagIncremental = 0x4000;
constexpr uint32_t kBackupFlagDifferential = 0x8000;
constexpr uint32_t kBackupFlagMask = kBackupFlagIncremental | kBackupFlagDifferential;

// One image file of a set (588 bytes), filled by the image service's
// EnumImages; the version chain analysis adds the backup kind flags.
struct ImageRecord {
    uint32_t version;      // version number of the file
    uint32_t fileNumber;   // file number within the set (data stream order)
    uint8_t steward[28];   // the image service's own fields
    uint32_t backupFlags;  // flags of the file's version
    uint8_t reserved[4];
    char16_t path[kPathUnits];  // full path, NUL-terminated
};
static_assert(sizeof(ImageRecord) == 588);
static_assert(offsetof(ImageRecord, version) == 0);
static_assert(offsetof(ImageRecord, fileNumber) == 4);
static_assert(offsetof(ImageRecord, steward) == 8);
static_assert(offsetof(ImageRecord, backupFlags) == 36);
static_assert(offsetof(ImageRecord, reserved) == 40);
static_assert(offsetof(ImageRecord, path) == 44);
static_assert(sizeof(ImageRecord) == kImageRecordSize);

// Time of a version.
struct VersionTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second, zero;
};
static_assert(sizeof(VersionTime) == 8);

// One version of a set (32 bytes), oldest first.
struct VersionRecord {
    uint32_t version;      // the record's position in the list
    uint32_t firstFile;    // number of the version's first image file
    uint32_t fileCount;    // last file number - first + 1
    uint32_t backupFlags;  // 0x4000 incremental, 0x8000 differential, neither: full
    uint8_t zero[6];
    uint16_t volumeCount;
    VersionTime time;
};
static_assert(sizeof(VersionRecord) == 32);
static_assert(offsetof(VersionRecord, version) == 0);
static_assert(offsetof(VersionRecord, firstFile) == 4);
static_assert(offsetof(VersionRecord, fileCount) == 8);
static_assert(offsetof(VersionRecord, backupFlags) == 12);
static_assert(offsetof(VersionRecord, zero) == 16);
static_assert(offsetof(VersionRecord, volumeCount) == 22);
static_assert(offsetof(VersionRecord, time) == 24);

// Ordered lists of pointers into the records the merger owns.
using ImgRecordList = std::vector<ImageRecord*>;
using VersionRecordList = std::vector<VersionRecord*>;
// Image records cut into runs of one version each, in list order.
using ImgGroupList = std::vector<ImgRecordList>;

}  // namespace imgmerge
