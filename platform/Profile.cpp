// GetPrivateProfileString: an INI lookup through libinih on a UTF-8 file.
#include <ini.h>
#include <strings.h>

#include <mutex>
#include <optional>

#include "platform/Paths.h"
#include "platform/Platform.h"

namespace imgmerge::plat {

namespace {

struct Lookup {
    std::string section, key;
    std::optional<std::string> value;
};

// Windows matches section and key names without regard to case; the first
// match in the file wins.
int OnEntry(void* user, const char* section, const char* name, const char* value) {
    auto* lookup = static_cast<Lookup*>(user);
    if (!lookup->value && strcasecmp(section, lookup->section.c_str()) == 0 &&
        strcasecmp(name, lookup->key.c_str()) == 0)
        lookup->value = value ? value : "";
    return 1;
}

// A value in matching quotes loses them, as Windows does.
std::string Unquoted(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

constexpr int kLongestLine = 64 * 1024;

// Parses with the Windows reading of a line: ';' starts a comment only at the
// start of a line, an indented line is not a continuation, and lines may be
// of any length.  libinih keeps these options process-wide, hence the lock.
bool ParseProfile(const std::string& file, Lookup* lookup) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    ini_allow_inline_comments = false;
    ini_allow_multiline = false;
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = kLongestLine;
    return ini_parse(file.c_str(), &OnEntry, lookup) >= 0;
}

uint32_t CopyOut(const std::u16string& text, char16_t* buffer, uint32_t units) {
    if (!buffer || units == 0) return 0;
    size_t n = text.size() < units - 1 ? text.size() : units - 1;
    // Never end on the first half of a surrogate pair.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.copy(buffer, n);
    buffer[n] = u'\0';
    return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                 char16_t* buffer, uint32_t bufferUnits, const char16_t* file) {
    const std::u16string fallback = defaultValue ? std::u16string(defaultValue) : std::u16string();
    if (!section || !key || !file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return CopyOut(fallback, buffer, bufferUnits);
    }
    Lookup lookup{OsPath(section), OsPath(key), std::nullopt};
    if (!ParseProfile(OsPath(file), &lookup) || !lookup.value) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return CopyOut(fallback, buffer, bufferUnits);
    }
    SetLastError(ERROR_SUCCESS);
    return CopyOut(Utf8ToUtf16(Unquoted(*lookup.value)), buffer, bufferUnits);
}

}  // namespace imgmerge::plat
