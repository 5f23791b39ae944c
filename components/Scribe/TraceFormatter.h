// Turns a trace call of the component family into text.
#pragma once

#include <cstdarg>
#include <string>

namespace imgmerge {

// printf-style formatting with the family's conventions: the format is
// UTF-16, %S takes a narrow string, %s a UTF-16 string (written as UTF-8),
// %d/%i, %u, %x and %X take 32-bit integers (64-bit with "l" or "ll"), with
// an optional '0' or '-' flag and a width; %% is a percent sign.  Anything
// else after a '%' is written as it stands and takes no argument, null
// strings are written as "(null)", and invalid UTF-16 becomes U+FFFD.
class CTraceFormatter {
public:
    // Appends the text of `format` with its arguments to `out`.  Reads exactly
    // the arguments the format names.  Throws only std::bad_alloc.
    static void Format(const char16_t* format, va_list args, std::string* out);

    // Appends UTF-16 text as UTF-8; `length` units, or up to the terminator
    // when `length` is npos.
    static void AppendUtf16(const char16_t* text, size_t length, std::string* out);

    static constexpr unsigned kMaxWidth = 256;  // a wider field is cut to this
};

}  // namespace imgmerge
