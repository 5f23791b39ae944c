// The volume information item (0x400000, 372 bytes) of a raw volume image.
//
// The merge tells volumes apart by some fields of this item (the data index
// key takes the u32 at 16 and the u64 at 288; the volume comparison a dozen
// more).  For a raw volume image this host fills them as follows; all other
// bytes are zero.
//
//   offset size  content
//        0    4  372, the size of the item
//        4    4  "IMRV": an item of a raw volume image made by this host
//        8    2  1, the layout of this item
//       10    2  sector size (512)                                  compared
//       16    4  volume number: random, non-zero, unique in the set  compared, key
//       20   16  volume identifier: random, made at the first full backup
//       36    4  the volume's index when it was first backed up
//       40  128  the source's file name (UTF-16, informational)
//      288    8  start of the volume on its disk: 0                 compared, key
//      296    8  number of sectors                                  compared
//      312    8  size in bytes                                      compared
//      320    1  volume kind: 1, a raw volume image                 compared
//      328    4  unit size                                          compared
//      336    4  block size                                         compared
//      356    4  sectors per unit                                   compared
//
// A volume keeps its number and identifier across the versions of a set:
// an incremental or differential version copies the item of the version it
// builds on unchanged; a later full backup keeps number and identifier and
// writes the size and layout it has now.  So the merge sees the same volume
// as long as its size and block layout stay the same.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/format/VoVolDataFormat.h"

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

constexpr uint32_t kVolumeIdentitySize = 372;
using VolumeInfoItem = std::array<uint8_t, kVolumeIdentitySize>;

struct VolumeGeometry {
    uint64_t sizeBytes = 0;
    uint32_t sectorSize = 512;
    uint32_t unitSize = 4096;
    uint32_t blockSize = 65536;
};

class CVolumeIdentity {
public:
    CVolumeIdentity() = delete;

    // A new identity: fresh random number and identifier.
    static Result MakeNew(uint32_t volumeIndex, const std::string& sourcePath, const VolumeGeometry& geometry,
                          VolumeInfoItem* item);
    // The identity of a later full backup of the volume of `previous`.
    static void Renew(const VolumeInfoItem& previous, const std::string& sourcePath, const VolumeGeometry& geometry,
                      VolumeInfoItem* item);
    // Whether an item was made by this host (and so holds the fields above).
    static bool IsOurs(const VolumeInfoItem& item);
    static uint32_t Number(const VolumeInfoItem& item);
    static VolumeGeometry Geometry(const VolumeInfoItem& item);
    // Whether an item of ours and the volume's zones tell one geometry: a
    // size of whole sectors (the sector count times the sector size), zones of
    // its sector, unit and block sizes that end with its last sector, and
    // block numbers inside their zones.  False with the disagreement in words.
    static bool AgreesWithZones(const VolumeInfoItem& item, const std::vector<VoBlockZoneInfo>& zones,
                                std::string* problem);

private:
    static void WriteGeometry(const std::string& sourcePath, const VolumeGeometry& geometry, VolumeInfoItem* item);
};

}  // namespace imgmerge::host
