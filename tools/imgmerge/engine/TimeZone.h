// The time zone in which prune counts its calendar periods: this process's
// own (TZ, else the machine's), or one the user names with --tz.  Local
// times come from the C library's zone database, so that the periods follow
// every change of summer time that the machine knows of.
#pragma once

#include <cstdint>
#include <string>

#include "tools/imgmerge/engine/VersionTime.h"

namespace imgmerge::host {

class CTimeZone {
public:
    CTimeZone() = delete;

    // Makes the zone named as in the zone database ("Europe/Berlin", "UTC")
    // the zone of this process; "" keeps the one it has.  False, and nothing
    // changed, for a name the database of this machine does not hold (the
    // C library would take it silently as UTC).  The process environment
    // changes: call it before any other thread runs.
    static bool Use(const std::string& name);
    // The local time at an instant (seconds since 1970 UTC), and the offset
    // from UTC it has there.
    static CivilTime LocalAt(int64_t instant, int32_t* utcOffset = nullptr);
    // The instant of a local time; of an hour that comes twice (summer time
    // ends), the first; of one that is skipped, the instant the clock would
    // have shown it without the change.
    static int64_t InstantOf(const CivilTime& local);
};

}  // namespace imgmerge::host
