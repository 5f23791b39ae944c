// Which merges may keep the range's stored blocks where they lie: into a full
// from version 0, or incrementals into an incremental after it, with nothing
// but incrementals from the range's second version to the newest (a later
// differential's base may be merged away, and a differential result reaches
// back before the range).  The merger decides by it, and a host that previews
// a merge predicts the merger's choice by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imgmerge/VoImgMerger.h"

namespace imgmerge {

// isIncremental(v): whether version v is an incremental.
template <class IsIncremental>
bool RangeMayStayInPlace(uint32_t kind, uint32_t begin, uint32_t end, size_t versionCount,
                         IsIncremental isIncremental) {
    if (begin >= end || end >= versionCount) return false;
    if (!(kind == BACKUP_FULL && begin == 0) && !(kind == BACKUP_INCREMENTAL && begin > 0)) return false;
    for (size_t v = begin > 0 ? begin : 1; v < versionCount; ++v) {
        if (!isIncremental(v)) return false;
    }
    return true;
}

}  // namespace imgmerge
