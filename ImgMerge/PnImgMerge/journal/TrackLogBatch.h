// One batch of records of a journal; one that was begun and not committed is
// abandoned when the object goes.
#pragma once

#include "ImgMerge/PnImgMerge/model/IJournal.h"

namespace imgmerge {

class CTrackLogBatch {
public:
    explicit CTrackLogBatch(IJournal& journal) : m_journal(journal) {}
    ~CTrackLogBatch();
    CTrackLogBatch(const CTrackLogBatch&) = delete;
    CTrackLogBatch& operator=(const CTrackLogBatch&) = delete;

    Result Begin();
    Result Commit();

private:
    IJournal& m_journal;
    bool m_open = false;
};

}  // namespace imgmerge
