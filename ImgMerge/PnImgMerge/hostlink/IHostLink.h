// The merge's way to the host: the message a host asked for (step messages,
// disk-full questions), with the host block it gave and its quiet flag.  A
// merger takes one at Init and hands it down; nothing below the merger
// looks for a host of its own.
#pragma once

#include <cstdint>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class IHostLink {
public:
    virtual ~IHostLink() = default;

    // Set: no message is sent to the host.
    virtual bool IsQuiet() const = 0;
    // Writes the common header of a host message of `kind` into a 1280-byte
    // block that the caller has zero-filled (the host block's words in it).
    virtual void BuildMessageHeader(uint8_t* message, uint32_t kind) const = 0;
    // Calls the host with the message and a zeroed reply block.  The answer is
    // the reply's word at offset 28 when the host returned 0 and that word is
    // set, else what the host returned.  0x009 when there is no host to call.
    virtual Result SendMessage(const uint8_t* message, uint32_t* answer) const = 0;
};

}  // namespace imgmerge
