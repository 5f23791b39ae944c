// What CheckImage asks before it decodes a stored block, so that a check of
// several versions decodes each stored block once.
//
// A stored block is named by everything its check depends on: where its
// stored bytes lie in the data stream and how many there are, the plain size
// and CRC-32 its record gives, and the geometry its unit bitmap is counted
// by.  Two records that agree on all of these name the same bytes, checked
// the same way, so one decode answers for both.  Everything else a record is
// checked for (its place in the index, its sizes against the zone and the
// version's files) is checked for every record, memo or not.
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

struct VoStoredBlock {
    uint64_t position = 0;
    uint32_t storedSize = 0;
    uint32_t plainSize = 0;  // header plus unit data
    uint32_t dataCrc = 0;    // of the unit data
    uint32_t headerSize = 0;
    uint32_t unitSize = 0;

    auto operator<=>(const VoStoredBlock&) const = default;
};

class IVoBlockCheckMemo {
public:
    enum class Answer {
        Decode,  // not known: decode the block, then Record the result
        Known,   // checked already: *result is what that check found
        Skip,    // left to another run: neither decoded nor counted as damage
    };
    virtual ~IVoBlockCheckMemo() = default;
    // Called by several checks at once (each on a user of its own).
    virtual Answer Look(const VoStoredBlock& block, Result* result) = 0;
    virtual void Record(const VoStoredBlock& block, Result result) = 0;
};

}  // namespace imgmerge
