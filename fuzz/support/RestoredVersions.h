// What each version of a set's files restores to, for the versions that are
// whole: the chain check accepts them, every block they show matches its CRC
// and every sector of volume 0 reads.  The oracle of the targets that change
// a set and must leave its complete versions as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imgmerge::fuzz {

using RestoredVersion = std::optional<std::vector<uint8_t>>;  // empty: not whole

// One entry per version the newest last file of `paths` records; sectors
// [firstSector, firstSector + sectors) of the set's only volume.
std::vector<RestoredVersion> RestoredVersions(const std::vector<std::u16string>& paths, uint64_t firstSector,
                                              uint64_t sectors);

}  // namespace imgmerge::fuzz
