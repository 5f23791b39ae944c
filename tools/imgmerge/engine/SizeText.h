// Sizes on the command line ("64K", "10MiB", "4096") and in reports.
#pragma once

#include <cstdint>
#include <string>

namespace imgmerge::host {

class CSizeText {
public:
    CSizeText() = delete;
    // Decimal digits with an optional suffix, case not mattering: B; K, M,
    // G, T and KiB ... TiB in powers of 1024; KB ... TB in powers of 1000.
    // 0 is a size (whether it is too small is the caller's to say).  false
    // for anything else and for values that do not fit 64 bits.
    static bool Parse(const std::string& text, uint64_t* bytes);
    // "512 B", "64.0 KiB", "1.5 GiB".
    static std::string Format(uint64_t bytes);
};

}  // namespace imgmerge::host
