#include "tools/imgmerge/engine/TimeZone.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

namespace imgmerge::host {

namespace {

constexpr const char* kZoneFolder = "/usr/share/zoneinfo";

// A zone name is a relative path inside the zone database: no way out of it.
bool IsZoneName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.size() > 255) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool CTimeZone::Use(const std::string& name) {
    if (name.empty()) return true;
    if (!IsZoneName(name)) return false;
    const char* folder = std::getenv("TZDIR");
    const std::string path = std::string(folder && *folder ? folder : kZoneFolder) + "/" + name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (setenv("TZ", name.c_str(), 1) != 0) return false;
    tzset();
    return true;
}

CivilTime CTimeZone::LocalAt(int64_t instant, int32_t* utcOffset) {
    const auto t = static_cast<std::time_t>(instant);
    std::tm local{};
    if (!localtime_r(&t, &local)) {
        // Beyond what the C library can break down: the instant as UTC.
        if (utcOffset) *utcOffset = 0;
        const CivilTime epoch{};
        return epoch;
    }
    if (utcOffset) *utcOffset = static_cast<int32_t>(local.tm_gmtoff);
    return {static_cast<uint32_t>(local.tm_year + 1900), static_cast<uint32_t>(local.tm_mon + 1),
            static_cast<uint32_t>(local.tm_mday),        static_cast<uint32_t>(local.tm_hour),
            static_cast<uint32_t>(local.tm_min),         static_cast<uint32_t>(local.tm_sec > 59 ? 59 : local.tm_sec)};
}

int64_t CTimeZone::InstantOf(const CivilTime& local) {
    // The civil seconds less the offset in force just before and just after:
    // the first that maps back to the same local time is the earlier reading
    // of a repeated hour; none does in a skipped hour.
    const int64_t wall = CVersionTime::CivilSeconds(local);
    int32_t before = 0, after = 0;
    LocalAt(wall - 86400, &before);
    LocalAt(wall + 86400, &after);
    for (const int32_t offset : {before > after ? before : after, before > after ? after : before}) {
        int32_t found = 0;
        const CivilTime back = LocalAt(wall - offset, &found);
        if (found == offset && CVersionTime::CivilSeconds(back) == wall) return wall - offset;
    }
    return wall - before;
}

}  // namespace imgmerge::host
