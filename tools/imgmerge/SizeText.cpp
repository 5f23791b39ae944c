/*
 * Converts between size text and byte counts, with units of 1024 both ways. Parse reads the digits
 * first, then upper-cases what is left and turns it into a shift. It writes *bytes only on
 * success. Format goes the other way and rounds to one decimal, so its text is for reading, not
 * for getting the exact count back.
 */
#include "tools/imgmerge/SizeText.h"

#include <cctype>
#include <cstdio>

namespace imgmerge::host {

bool CSizeText::Parse(const std::string& text, uint64_t* bytes) {
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before the multiply, since an unsigned overflow would wrap unnoticed.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0) return false;
    std::string suffix;
    for (; i < text.size(); ++i) suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    unsigned shift = 0;
    if (!suffix.empty()) {
        const char unit = suffix[0];
        const std::string rest = suffix.substr(1);
        if (unit == 'B' && rest.empty()) shift = 0;
        else if (rest.empty() || rest == "B" || rest == "IB") {
            switch (unit) {
            case 'K': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            case 'T': shift = 40; break;
            default: return false;
            }
        } else {
            return false;
        }
    }
    // Bits shifted out at the top would be lost: with "T" (shift 40) the largest number accepted
    // is 16777215.
    if (shift && value > (UINT64_MAX >> shift)) return false;
    value <<= shift;
    if (value == 0) return false;
    *bytes = value;
    return true;
}

std::string CSizeText::Format(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes);
    size_t u = 0;
    // 1536 passes once and prints as "1.5 KiB"; the bound on u keeps huge values in PiB.
    while (v >= 1024.0 && u + 1 < sizeof kUnits / sizeof kUnits[0]) {
        v /= 1024.0;
        ++u;
    }
    char text[32];
    if (u == 0) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[u]);
    return text;
}

}  // namespace imgmerge::host
