// What the fuzz targets over image sets share: a failed expectation ends
// the run, files are written to the work folder, and a volume is read the
// way every reader of a set reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/image/VoImgUser.h"
#include "support/ImageChainBuilder.h"

namespace imgmerge::fuzz {

// Aborts with `what` unless `condition` holds.
void Require(bool condition, const char* what);

// Writes `bytes` as the whole file at `path`.
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Reads volume `volume` of what the user shows: its zones, a walk over each
// zone's blocks (decoded and as stored) and a bounded run of its sectors.
// With `intact` every read must succeed and, with a chain, the sectors must
// be those version `version` of the chain holds.
void ReadVolume(CVoImgUser* user, const test::CImageChainBuilder* chain, uint32_t version, uint32_t volume,
                bool intact);

}  // namespace imgmerge::fuzz
