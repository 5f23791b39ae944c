/*
 * Finds the INI file for a text lookup and hands the reading to the platform layer, falling back
 * to a path derived from the running program when the caller names no file.
 */
#include "Utility/mod.IniFile/IniFile.h"

#include "frame/Trace.h"
#include "platform/Module.h"
#include "platform/Platform.h"

namespace imgmerge {

bool GetLanguageFilePath(std::u16string* path) {
    std::u16string exe;
    if (!path || !plat::GetHostExecutablePath(&exe)) return false;
    // The cut drops the slash too, and the line below puts one back: /opt/app/bin/host gives
    // /opt/app/bin/../res/language.ini.
    const size_t slash = exe.find_last_of(u'/');
    if (slash != std::u16string::npos) exe.resize(slash);
    *path = exe + u"/" + kLanguageFileRelative;
    return true;
}

uint32_t ReadIniString(const char16_t* section, const char16_t* key, const char16_t* defaultValue, char16_t* buffer,
                       uint32_t bufferUnits, const char16_t* file) {
    if (!buffer || bufferUnits == 0) return 0;
    if (file) return plat::GetPrivateProfileString(section, key, defaultValue, buffer, bufferUnits, file);
    std::u16string languageFile;
    if (!GetLanguageFilePath(&languageFile)) {
        // Taken first, before building the trace text can overwrite the thread's last error.
        const uint32_t error = plat::GetLastError();
        const std::string unit = SourceUnitName(VO_SOURCE_UNIT);
        TraceFormat(MODULE_INIFILE, u"Boot:%S %d failed:%08X\n", unit.c_str(), __LINE__, error);
        return 0;
    }
    return plat::GetPrivateProfileString(section, key, defaultValue, buffer, bufferUnits, languageFile.c_str());
}

}  // namespace imgmerge
