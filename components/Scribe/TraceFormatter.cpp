/*
 * Expands a printf-like UTF-16 format into UTF-8 text appended to a string. Format walks the
 * format once: plain runs go through AppendUtf16, and each '%' is read by ParseField into a
 * FieldFormat that AppendConversion uses to fetch the argument and print it. All conversions draw
 * on the same argument list, so each must read exactly the type its spelling promises, or the
 * later ones go wrong.
 */
#include "components/Scribe/TraceFormatter.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <utf8cpp/utf8.h>

namespace imgmerge {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One conversion as the format spells it: "%08X" is zero, width 8, 'X'.
struct FieldFormat {
    bool zeroPad = false;
    bool leftAlign = false;
    unsigned width = 0;
    int longs = 0;        // number of 'l' in front of the conversion
    bool narrow = false;  // 'h' in front: %hs is a narrow string
    char16_t conversion = 0;
};

// Reads flags, width and length after a '%'; `p` is left on the conversion
// character (or the terminator).
FieldFormat ParseField(const char16_t*& p) {
    FieldFormat field;
    // Flags may come in any order and repeat. Leading zeros are used up here, so "%08X" leaves
    // only the 8 for the width.
    for (;; ++p) {
        if (*p == u'0') field.zeroPad = true;
        else if (*p == u'-') field.leftAlign = true;
        else break;
    }
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        field.width = field.width * 10 + static_cast<unsigned>(*p - u'0');
        // Clamping after each digit also keeps the multiplication from overflowing, however many
        // digits the format holds.
        if (field.width > CTraceFormatter::kMaxWidth) field.width = CTraceFormatter::kMaxWidth;
    }
    if (*p == u'h') {
        field.narrow = true;
        ++p;
    } else {
        // Takes two 'l' at most. A third one is left as the conversion character, which is
        // unknown, so the field is printed as written.
        for (; *p == u'l' && field.longs < 2; ++p) ++field.longs;
    }
    field.conversion = *p;
    return field;
}

void AppendPadded(std::string_view text, const FieldFormat& field, std::string* out) {
    // The width counts UTF-8 bytes, not characters: a two-byte letter in a field of 4 gets 2
    // spaces. Longer text is never cut.
    const size_t fill = text.size() < field.width ? field.width - text.size() : 0;
    // Tested first, so '-' wins over '0': "%-05d" with 42 gives "42" and three spaces, as zeros on
    // the right would change the number.
    if (field.leftAlign) {
        out->append(text);
        out->append(fill, ' ');
    } else if (field.zeroPad && field.conversion != u's' && field.conversion != u'S') {
        // Zeros go between the sign and the digits: "-0042".
        size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
        out->append(text.substr(0, sign));
        out->append(fill, '0');
        out->append(text.substr(sign));
    } else {
        out->append(fill, ' ');
        out->append(text);
    }
}

void AppendSigned(int64_t value, const FieldFormat& field, std::string* out) {
    // The longest value, the minimum of int64_t, takes 20 characters with its sign, so to_chars
    // cannot run out of room and its error code need not be checked.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    AppendPadded(std::string_view(digits, static_cast<size_t>(end - digits)), field, out);
}

void AppendUnsigned(uint64_t value, int base, bool upper, const FieldFormat& field, std::string* out) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    if (upper) {
        for (char* c = digits; c != end; ++c)
            if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    }
    AppendPadded(std::string_view(digits, static_cast<size_t>(end - digits)), field, out);
}

int64_t SignedArgument(int longs, va_list& args) {
    if (longs == 2) return va_arg(args, long long);
    if (longs == 1) return va_arg(args, long);
    return va_arg(args, int);
}

uint64_t UnsignedArgument(int longs, va_list& args) {
    if (longs == 2) return va_arg(args, unsigned long long);
    if (longs == 1) return va_arg(args, unsigned long);
    // Read as 32 bits and then widened without a sign, so -1 printed with "%x" gives ffffffff and
    // not sixteen digits.
    return va_arg(args, unsigned int);
}

// Writes one conversion; false when the conversion is not one of ours.
bool AppendConversion(const FieldFormat& field, va_list& args, std::string* out) {
    switch (field.conversion) {
    case u'd':
    // An 'h' has no effect on the integer conversions: a short reaches a variadic function as an
    // int and is read as one.
    case u'i': AppendSigned(SignedArgument(field.longs, args), field, out); return true;
    case u'u': AppendUnsigned(UnsignedArgument(field.longs, args), 10, false, field, out); return true;
    case u'x':
    case u'X':
        AppendUnsigned(UnsignedArgument(field.longs, args), 16, field.conversion == u'X', field, out);
        return true;
    case u'S': {
        const char* text = va_arg(args, const char*);
        AppendPadded(text ? std::string_view(text) : std::string_view("(null)"), field, out);
        return true;
    }
    case u's': {
        if (field.narrow) {  // %hs: narrow, as on the system the family comes from
            const char* text = va_arg(args, const char*);
            AppendPadded(text ? std::string_view(text) : std::string_view("(null)"), field, out);
            return true;
        }
        const char16_t* text = va_arg(args, const char16_t*);
        std::string converted;
        // The length is unknown here, so npos leaves the terminator as the only end.
        if (text) CTraceFormatter::AppendUtf16(text, std::u16string_view::npos, &converted);
        else converted = "(null)";
        AppendPadded(converted, field, out);
        return true;
    }
    default: return false;
    }
}

}  // namespace

// Stops at length or at the first zero unit, whichever comes first. A surrogate pair becomes one
// code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Half a pair must be
// replaced before utf8::append, which throws on a surrogate.
void CTraceFormatter::AppendUtf16(const char16_t* text, size_t length, std::string* out) {
    auto sink = std::back_inserter(*out);
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        char32_t cp = text[i];
        if (IsHighSurrogate(text[i]) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
            cp = kReplacement;  // a lone half of a pair
        }
        utf8::append(static_cast<uint32_t>(cp), sink);
    }
}

void CTraceFormatter::Format(const char16_t* format, va_list args, std::string* out) {
    if (!format) {
        out->append("(null)");
        return;
    }
    va_list ap;
    // The helpers take a va_list by reference, which a parameter cannot always bind to, because it
    // decays to a pointer where va_list is an array type. They all advance this one copy, so each
    // conversion continues after the previous argument.
    va_copy(ap, args);
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            const char16_t* run = p;
            while (*p && *p != u'%') ++p;
            // The whole run is converted in one call, so a surrogate pair inside it is never
            // split.
            AppendUtf16(run, static_cast<size_t>(p - run), out);
            continue;
        }
        const char16_t* start = p++;
        if (*p == u'%') {
            out->push_back('%');
            ++p;
            continue;
        }
        const FieldFormat field = ParseField(p);
        // A format that ends inside a field, such as "50%", leaves conversion 0. No argument is
        // read then, and the lone "%" is printed below.
        if (field.conversion != 0 && AppendConversion(field, ap, out)) {
            ++p;
            continue;
        }
        // Not a conversion we know: the text stands as written, no argument read.
        if (*p) ++p;
        // Copies from the '%' on, flags and width included, so "%5q" appears as "%5q".
        AppendUtf16(start, static_cast<size_t>(p - start), out);
    }
    va_end(ap);
}

}  // namespace imgmerge
