/*
 * Converts between UTF-16 and UTF-8 and measures NUL-terminated UTF-16 strings. Malformed input is
 * replaced in both directions, so text that was malformed does not survive a round trip.
 */
#include <utf8.h>

#include "platform/Platform.h"

namespace imgmerge::plat {

size_t U16Length(const char16_t* s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// A lone surrogate (which a UTF-16 name may hold) becomes U+FFFD rather than
// failing the conversion.
std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    auto sink = std::back_inserter(out);
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra step of i skips the
            // second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        utf8::append(cp, sink);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::string valid;
    if (utf8::find_invalid(s.begin(), s.end()) != s.end()) {
        utf8::replace_invalid(s.begin(), s.end(), std::back_inserter(valid));
        // The view now points into valid, which therefore has to be declared outside this block.
        s = valid;
    }
    std::u16string out;
    out.reserve(s.size());
    utf8::utf8to16(s.begin(), s.end(), std::back_inserter(out));
    return out;
}

}  // namespace imgmerge::plat
