// What every version of an image set restores to, read the way a host reads
// it: the image user over every image file of the folder, each version shown
// through its last file (the version records of the newest file), every
// volume read sector by sector from its first zone's sector 0 to the last
// sector any zone covers.  The merge tests compare these before and after a
// merge: each version that survives must restore to exactly the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {
class CVoImgUser;
}

namespace imgmerge::test {

struct RestoredVersion {
    uint32_t backupType = 0;                    // 0, 0x4000 or 0x8000
    std::vector<std::vector<uint8_t>> volumes;  // every sector of each volume
    uint32_t fileCount = 0;                     // image files the version has (not compared)
    bool operator==(const RestoredVersion& o) const { return backupType == o.backupType && volumes == o.volumes; }
};

// Every sector of volume `volume` of the user's current version, from sector 0
// to the last sector any of its zones covers.
Result ReadVolumeSectors(CVoImgUser* user, uint32_t volume, std::vector<uint8_t>* bytes);

// Restores every version of the set named `name` in `folder` (its files are
// "NAME_<n>.kzi"; other files are left alone).  The error says which file,
// version or volume failed.
Result RestoreEveryVersion(const std::string& folder, const std::u16string& name, const std::u16string& password,
                           std::vector<RestoredVersion>* versions, std::string* error);

// Empty when equal, else one line per version that differs (the first sector
// that differs, or the kind, the volume count or the version count).
std::string DiffRestores(const std::vector<RestoredVersion>& expected, const std::vector<RestoredVersion>& actual);

}  // namespace imgmerge::test
