// Crafted fixtures: rewrites the payload of one tail item of an image file in
// place and recomputes the tail's CRC, so that the reader takes the file and
// only the crafted value is wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace imgmerge::test {

// Calls `change` on the payload of item `identifier` in the tail of the file
// at `path` (its length stays), then stores the tail's new CRC.  False when
// the file, its tail or the item cannot be found.
bool PatchTailItem(const std::string& path, uint32_t identifier,
                   const std::function<void(std::vector<uint8_t>&)>& change);

// The payload of tail item `identifier`; false when it cannot be found.
bool ReadTailItem(const std::string& path, uint32_t identifier, std::vector<uint8_t>* payload);

// Calls `change` on item `identifier` of the volume data ext of volume
// `volume` in the data entry of the last image file at `path` (a set stored
// without compression or password, so the entry lies as it is), then stores
// the new CRCs of the volume data ext and of the data entry.
bool PatchVolumeItem(const std::string& path, uint32_t volume, uint32_t identifier,
                     const std::function<void(std::vector<uint8_t>&)>& change);

// Stores the right CRCs in an image file whose fields were changed: the
// head's blob, the data entry and its volume data exts (where they lie as they
// are), and the tail.  Parts that cannot be found are left as they are.
void RecomputeImageCrcs(std::vector<uint8_t>& file);

}  // namespace imgmerge::test
