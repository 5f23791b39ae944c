// Sizes on the command line ("64K", "10MiB", "4096") and in reports.
#pragma once

#include <cstdint>
#include <string>

namespace imgmerge::host {

class CSizeText {
public:
    CSizeText() = delete;
    // Decimal digits with an optional binary suffix K, M, G or T (each may be
    // followed by "iB" or "B"; case does not matter).  false for anything
    // else, for 0 and for values that do not fit 64 bits.
    static bool Parse(const std::string& text, uint64_t* bytes);
    // "512 B", "64.0 KiB", "1.5 GiB".
    static std::string Format(uint64_t bytes);
};

}  // namespace imgmerge::host
