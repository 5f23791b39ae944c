// CRebaseStreamMap: where the stored copy that an old stream position names
// lies after the merge, so that every later version goes on naming exactly
// the bytes it named before.
//
// The old data stream falls into these parts:
//   - before the merged range: kept where it is (the earlier files survive);
//   - the merged range: gone with its files.  A copy there is found again in
//     the merged version only when the merge copied that very copy: the
//     merged version's record of the block must come from the same old
//     position (the newest selected version names it).  Otherwise the copy
//     is not in the merged version and must be copied into the later version
//     (equal CRC and sizes of another copy do not count);
//   - the own data of each later version already rebased: moved by a
//     constant distance (its stored blocks stay in its files);
//   - copies that the rebase made for an earlier later version: found again
//     by their old position, so that each copy is made once.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "imagelib/format/DataIndexTable.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CRebaseStreamMap {
public:
    enum class Where : uint32_t {
        Kept = 0,       // the copy stays where it is
        Moved = 1,      // found again at the new position
        MergedAway = 2  // only in the merged-away files: copy it into the version
    };

    CRebaseStreamMap() = default;
    CRebaseStreamMap(const CRebaseStreamMap&) = delete;
    CRebaseStreamMap& operator=(const CRebaseStreamMap&) = delete;

    // [mergedBegin, mergedEnd): the old stream of the merged range.  merged:
    // the merged version's data indexes (new positions); source: the newest
    // selected version's (old positions), which name the copy the merge took
    // for every block.  Either may be null when the merged version has no block.
    Result Init(uint64_t mergedBegin, uint64_t mergedEnd, CDataIndexManager* merged, CDataIndexManager* source);
    // A later version was rebased: its own data [oldBegin, oldEnd) now start at newBegin.
    Result AddRelocated(uint64_t oldBegin, uint64_t oldEnd, uint64_t newBegin);
    // The rebase copied the stored copy at oldPosition; `record` names the copy.
    Result AddCopied(uint64_t oldPosition, const VoDataIndexRecord& record);

    // Where the copy that `old` names (old position) lies now; *now is the
    // record naming it (for MergedAway: `old` unchanged).  0x00C for a
    // position in no part of the old stream.
    Result Resolve(const DataIndexKey& key, const VoDataIndexRecord& old, VoDataIndexRecord* now, Where* where);

    uint64_t MergedBegin() const { return m_mergedBegin; }
    uint64_t MergedEnd() const { return m_mergedEnd; }

private:
    struct Relocation {
        uint64_t oldBegin, oldEnd, newBegin;
    };
    Result LoadKey(const DataIndexKey& key);
    static Result LoadTable(CDataIndexManager* manager, const DataIndexKey& key, CDataIndexTable* table);
    Result ResolveMerged(const DataIndexKey& key, const VoDataIndexRecord& old, VoDataIndexRecord* now, Where* where);

    bool m_initialised = false;
    uint64_t m_mergedBegin = 0;
    uint64_t m_mergedEnd = 0;
    CDataIndexManager* m_merged = nullptr;
    CDataIndexManager* m_source = nullptr;
    std::vector<Relocation> m_relocations;
    std::unordered_map<uint64_t, VoDataIndexRecord> m_copies;
    // The merged and source indexes of the key last asked for.
    bool m_keyLoaded = false;
    DataIndexKey m_key{};
    CDataIndexTable m_mergedTable;
    CDataIndexTable m_sourceTable;
};

}  // namespace imgmerge
