/*
 * Reads a text list of changed extents and marks them in a CChangedBlocks. Read takes the list
 * line by line, has ParseLine split each line that is not blank into two numbers and RefusedExtent
 * test them against the volume's size, and passes the extent to Mark. The first failure ends the
 * reading, and Finish runs only after a whole list was accepted. The caller must have called Reset
 * for the same volume beforehand, since Read adds to whatever marks are there.
 */
#include "tools/imgmerge/engine/ChangedExtentsFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "frame/Trace.h"
#include "tools/imgmerge/engine/ChangedBlocks.h"

namespace imgmerge::host {

namespace {

// The carriage return counts as a blank so that lists with CR LF line ends parse; the line feed
// never gets here, as Read cuts lines at it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A decimal number at `*at`, moving past it; false for none or one above 2^64 - 1.
bool TakeNumber(std::string_view line, size_t* at, uint64_t* value) {
    const size_t first = *at;
    uint64_t v = 0;
    for (; *at < line.size() && line[*at] >= '0' && line[*at] <= '9'; ++*at) {
        const auto digit = static_cast<uint64_t>(line[*at] - '0');
        // Overflow is caught before it can wrap: for 18446744073709551616 the product reaches
        // 18446744073709551610 and adding the last digit, 6, fails. *value is then left unset and
        // *at stands inside the number.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, digit, &v)) return false;
    }
    *value = v;
    return *at > first;
}

void SkipBlanks(std::string_view line, size_t* at) {
    while (*at < line.size() && IsBlank(line[*at])) ++*at;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool CChangedExtentsFile::ParseLine(std::string_view line, uint64_t* offset, uint64_t* length) {
    size_t at = 0;
    SkipBlanks(line, &at);
    if (!TakeNumber(line, &at, offset)) return false;
    const size_t gap = at;
    SkipBlanks(line, &at);
    if (at == gap || !TakeNumber(line, &at, length)) return false;
    SkipBlanks(line, &at);
    // Whatever follows the second number refuses the line. Signs and hexadecimal fail earlier:
    // "0x10 5" yields 0 and then stops at the x.
    return at == line.size();
}

std::string CChangedExtentsFile::RefusedExtent(uint64_t offset, uint64_t length, uint64_t sizeBytes) {
    if (length == 0) return "gives an extent of no bytes";
    // The length is tested first so that the subtraction cannot wrap, and offset + length, which
    // could overflow, is never formed. For a volume of 1000 bytes, offset 900 with length 100
    // passes and offset 901 is refused.
    if (length > sizeBytes || offset > sizeBytes - length)
        return "reaches beyond the end of the volume (" + std::to_string(sizeBytes) + " bytes)";
    return "";
}

Result CChangedExtentsFile::Read(const std::string& path, uint64_t sizeBytes, CChangedBlocks* changed,
                                 std::string* what) {
    Result nRet = RC_OK;
    do {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
        if (!file) {
            *what = "cannot open the list of changed extents " + path + ": " + std::strerror(errno);
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // On Linux a folder can be opened for reading and fails only at the first read, so it is
        // told apart here to give a clearer reason.
        struct stat st {};
        if (fstat(fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
            *what = "the list of changed extents " + path + " is a folder";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        std::string line;
        uint64_t number = 0;
        bool ended = false;
        while (!ended && Succeeded(nRet)) {
            line.clear();
            int c = 0;
            // Stops with kMaxLine + 1 characters in `line`, enough to tell a line that is too long
            // from one of exactly kMaxLine without holding all of it.
            while ((c = getc_unlocked(file.get())) != EOF && c != '\n' && line.size() <= kMaxLine)
                line.push_back(static_cast<char>(c));
            ended = c == EOF;
            // getc_unlocked returns EOF for a failed read too; without this test a list cut short
            // by an error would pass as complete.
            if (ended && std::ferror(file.get())) {
                *what = "cannot read the list of changed extents " + path + ": " + std::strerror(errno);
                VO_FAIL(nRet, RC_READ_FAILED);
            }
            // A line feed at the end of the file starts no further line, while a last line without
            // one is still read.
            if (ended && line.empty()) break;
            ++number;
            const std::string where = "line " + std::to_string(number) + " of " + path;
            if (line.size() > kMaxLine) {
                *what = where + " is longer than " + std::to_string(kMaxLine) + " characters; a line is OFFSET LENGTH";
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            size_t at = 0;
            SkipBlanks(line, &at);
            // Blank lines are already counted in `number`, so the line numbers in messages match
            // what an editor shows.
            if (at == line.size()) continue;
            uint64_t offset = 0, length = 0;
            if (!ParseLine(line, &offset, &length)) {
                *what = where + " is not OFFSET LENGTH, two numbers of bytes: '" + line + "'";
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            const std::string refused = RefusedExtent(offset, length, sizeBytes);
            if (!refused.empty()) {
                *what = where + " " + refused;
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            nRet = VO_TRACED(changed->Mark(offset, length));
        }
    } while (false);
    // After a failure, marks from the earlier lines remain in `changed` unmerged, so it must not
    // be queried.
    if (Succeeded(nRet)) changed->Finish();
    return nRet;
}

}  // namespace imgmerge::host
