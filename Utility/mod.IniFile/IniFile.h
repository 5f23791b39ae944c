// The language-file reader: texts the library shows the host, looked up in an
// INI file, by default "../res/language.ini" beside the host executable's folder.
#pragma once

#include <cstdint>
#include <string>

namespace imgmerge {

constexpr const char16_t* kLanguageFileRelative = u"../res/language.ini";

// The language file of this process: the host executable's folder + "/" +
// "../res/language.ini".  False (and the Windows error left in the thread's
// last error) when the executable's path is not known.
bool GetLanguageFilePath(std::u16string* path);

// Copies the value of `key` in `section` of `file` (of the language file when
// `file` is null) into the buffer, NUL-terminated and cut to fit; a missing
// file or key gives `defaultValue`.  Returns the units copied, 0 when the
// language file cannot be located (the buffer is then left as it was).
uint32_t ReadIniString(const char16_t* section, const char16_t* key, const char16_t* defaultValue, char16_t* buffer,
                       uint32_t bufferUnits, const char16_t* file);

}  // namespace imgmerge
