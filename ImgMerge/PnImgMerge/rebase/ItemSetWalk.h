// The walk the item mergers share: every item of the old set, in order, goes
// through the merger's own rule into the new set; the first failure ends it.
#pragma once

#include "frame/Trace.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

// mergeItem(identifier, payload, length) -> result code.  0x005 when the
// merger is not initialised, 0x009 for sets that are missing or not initialised.
template <class MergeItem>
Result WalkItemSet(bool initialised, CVoItemSet* newSet, const CVoItemSet& oldSet, MergeItem mergeItem) {
    Result nRet = RC_OK;
    do {
        if (!initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!newSet || !newSet->IsInitialised() || !oldSet.IsInitialised()) VO_FAIL(nRet, RC_INVALID_ARG);
        for (uint32_t i = 0; i < oldSet.Count(); ++i) {
            const VoItem item = oldSet.GetAt(i);
            VO_CHECK(nRet, mergeItem(item.identifier, item.payload, item.length));
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
