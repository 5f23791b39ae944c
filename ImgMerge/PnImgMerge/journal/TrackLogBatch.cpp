/*
 * Scopes a journal batch to an object; Commit clears m_open before calling the journal, so the
 * destructor does not abandon a failed commit.
 */
#include "ImgMerge/PnImgMerge/journal/TrackLogBatch.h"

#include "frame/Trace.h"

namespace imgmerge {

CTrackLogBatch::~CTrackLogBatch() {
    if (m_open) m_journal.AbandonBatch();
}

Result CTrackLogBatch::Begin() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_journal.BeginBatch());
        m_open = true;
    } while (false);
    return nRet;
}

Result CTrackLogBatch::Commit() {
    m_open = false;
    return VO_TRACED(m_journal.CommitBatch());
}

}  // namespace imgmerge
