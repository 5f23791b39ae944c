// IVoDataConverter: turns a buffer into its stored form and back.
//
// Slots: 0 destructor, 1 Convert, 2 Revert, 3 StoredBound, 4 WorksInPlace.  A
// converter is owned by value by its holder (no reference count) and owns no
// memory for its results: it writes into the destination its caller gives,
// never past that destination's capacity, and a caller sizes it by the
// converter's bound (each converter also has a static Bound).
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class IVoDataConverter {
public:
    virtual ~IVoDataConverter() = default;

    // Plain form -> stored form, written into `output` (capacity bytes; a
    // capacity below StoredBound(inputLength) is refused, 0x001).  *stored
    // points at `output`, or at `input` itself when the stored form is the
    // plain form unchanged.  `output` may be `input` only for a converter
    // that works in place, and then `input` must have the bound's room.
    virtual Result Convert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                           const uint8_t** stored, uint32_t* storedLength) = 0;
    // Stored form -> exactly `plainLength` plain bytes, written into `output`
    // (capacity bytes; below plainLength: 0x001).  *plain points at `output`,
    // or at `input` when the stored bytes were the plain ones.  A block that
    // decodes to another length than plainLength is refused (0x00C when the
    // converter can tell, else 0x001); nothing is written past the capacity.
    // Bytes a later step padded the stored block with are ignored.
    virtual Result Revert(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                          uint32_t plainLength, const uint8_t** plain) = 0;
    // The longest stored form of `plainLength` plain bytes; 0 when the
    // converter cannot take that many.
    virtual uint64_t StoredBound(uint32_t plainLength) const = 0;
    // Whether `output` may be `input` (the cipher works block by block).
    virtual bool WorksInPlace() const { return false; }
};

}  // namespace imgmerge
