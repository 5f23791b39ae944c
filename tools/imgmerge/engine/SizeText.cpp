/*
 * Converts byte counts from and to text. Reading is exact integer arithmetic that refuses
 * overflow, while writing rounds to one decimal, so formatted text does not always read back as
 * the same count.
 */
#include "tools/imgmerge/engine/SizeText.h"

#include <cctype>
#include <cstdio>

namespace imgmerge::host {

namespace {

// The powers of the letters K, M, G and T.
int PowerOf(char unit) {
    switch (unit) {
    case 'K': return 1;
    case 'M': return 2;
    case 'G': return 3;
    case 'T': return 4;
    default: return -1;
    }
}

}  // namespace

bool CSizeText::Parse(const std::string& text, uint64_t* bytes) {
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently: value * 10 +
        // digit fits exactly when value is at most this quotient.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0) return false;
    std::string suffix;
    for (; i < text.size(); ++i) suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    uint64_t unit = 1;
    if (!suffix.empty() && suffix != "B") {
        const int power = PowerOf(suffix[0]);
        const std::string rest = suffix.substr(1);
        // K and KiB count in 1024s, KB in 1000s.
        const uint64_t base = rest == "B" ? 1000 : 1024;
        // For "64KiB" the upper-cased suffix is "KIB": K gives power 1 and the rest is "IB", so
        // the unit is 1024. "10MB" has rest "B" and gives 10 * 1000 * 1000.
        if (power < 0 || (!rest.empty() && rest != "B" && rest != "IB")) return false;
        for (int p = 0; p < power; ++p) unit *= base;
    }
    if (value > UINT64_MAX / unit) return false;
    *bytes = value * unit;
    return true;
}

std::string CSizeText::Format(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes);
    size_t u = 0;
    // The unit index stops at the last name, so 2^60 bytes print as "1024.0 PiB"; 1536 bytes print
    // as "1.5 KiB".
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
