// CMergeDataIndex: the data indexes of one later version, rebased onto the
// merged set.  The version holds exactly the blocks its own data indexes hold:
//   - a record at or above the version's first own position T (below its end
//     E) names its own copy, which moves with its files: position - T + B;
//   - any other record names a copy of an earlier version; the stream map
//     says where that copy lies now, or that it lives on only in the
//     merged-away files, and then the record is marked for a copy into the
//     version (CCorrectDifBackup makes it).
// No record of the merged version stands in for a block the version does not
// hold, and no block it holds is dropped.
#pragma once

#include <cstdint>
#include <vector>

#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "ImgMerge/PnImgMerge/rebase/RebaseStreamMap.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CMergeDataIndex {
public:
    // journal and host: the result's temporary file's (they outlive the object).
    CMergeDataIndex(IJournal& journal, const IHostLink* host) : m_journal(journal), m_host(host) {}
    ~CMergeDataIndex() { Uninit(); }

    // folder: the image folder (the result's temporary file goes to its
    // "VORecovery").  0x009 for a missing folder, map or version manager.
    Result Init(const char16_t* folder, CRebaseStreamMap* map, CDataIndexManager* version, uint64_t ownBegin,
                uint64_t ownEnd, uint64_t newBase);
    void Uninit();

    const std::vector<DataIndexKey>& Keys() const { return m_keys; }

    // The rebased records of one key, in block order; `copies` lists the
    // positions in `records` of the records still naming an old copy in the
    // merged-away files.  The version's volume information in *volumeInfo (372 bytes).
    Result MergeKey(const DataIndexKey& key, std::vector<VoDataIndexRecord>* records, std::vector<size_t>* copies,
                    uint8_t* volumeInfo);
    // Every key into a new manager (the caller releases it).  0x00C when a
    // record still needs a copy: only the rebase of a file can make it.
    Result Merge(CDataIndexManager** result);

private:
    Result InitMergeDataIndexKey();
    Result ReadDataIndex(const DataIndexKey& key, std::vector<VoDataIndexRecord>* records, uint8_t* volumeInfo);
    Result MergeDataIndex(const DataIndexKey& key, std::vector<VoDataIndexRecord>* records,
                          std::vector<size_t>* copies);

    IJournal& m_journal;
    const IHostLink* m_host;
    bool m_initialised = false;
    char16_t m_folder[272] = {};
    CRebaseStreamMap* m_map = nullptr;
    CDataIndexManager* m_version = nullptr;
    uint64_t m_ownBegin = 0;  // T
    uint64_t m_ownEnd = 0;    // E
    uint64_t m_newBase = 0;   // B
    std::vector<DataIndexKey> m_keys;
};

}  // namespace imgmerge
