/*
 * Translates the old stream position of a stored block into its present one. Init sets the merged
 * range, AddRelocated and AddCopied record what moved, and Resolve picks the rule by where the
 * position falls: before the range, inside it, or after it. Inside the range a recorded copy wins;
 * otherwise ResolveMerged compares the source and merged indexes, which LoadKey keeps for one key
 * at a time. The two index managers are borrowed and must stay alive while Resolve is in use.
 */
#include "ImgMerge/PnImgMerge/rebase/RebaseStreamMap.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "frame/Trace.h"

namespace imgmerge {

namespace {

// Equality is derived from the ordering: two keys are the same when neither sorts before the
// other.
bool SameKey(const DataIndexKey& a, const DataIndexKey& b) {
    const DataIndexKeyLess less;
    return !less(a, b) && !less(b, a);
}

// Position is not compared, because the same copy can lie at different positions before and after
// the merge.
bool SameCopy(const VoDataIndexRecord& a, const VoDataIndexRecord& b) {
    return a.blockNumber == b.blockNumber && a.plainSize == b.plainSize && a.storedSize == b.storedSize &&
           a.dataCrc == b.dataCrc;
}

}  // namespace

Result CRebaseStreamMap::Init(uint64_t mergedBegin, uint64_t mergedEnd, CDataIndexManager* merged,
                              CDataIndexManager* source) {
    Result nRet = RC_OK;
    do {
        if (mergedEnd < mergedBegin) VO_FAIL(nRet, RC_INVALID_ARG);
        m_mergedBegin = mergedBegin;
        m_mergedEnd = mergedEnd;
        m_merged = merged;
        m_source = source;
        m_relocations.clear();
        m_copies.clear();
        // The cached tables came from the previous managers, so a matching key must not bring them
        // back.
        m_keyLoaded = false;
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CRebaseStreamMap::AddRelocated(uint64_t oldBegin, uint64_t oldEnd, uint64_t newBegin) {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    if (oldEnd < oldBegin) return VO_ERR(RC_INVALID_ARG);
    m_relocations.push_back(Relocation{oldBegin, oldEnd, newBegin});
    return RC_OK;
}

Result CRebaseStreamMap::AddCopied(uint64_t oldPosition, const VoDataIndexRecord& record) {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    // The first record for an old position stays; a later one for the same position is ignored.
    m_copies.emplace(oldPosition, record);
    return RC_OK;
}

Result CRebaseStreamMap::LoadTable(CDataIndexManager* manager, const DataIndexKey& key, CDataIndexTable* table) {
    Result nRet = RC_OK;
    do {
        table->Uninit();
        VO_CHECK(nRet, table->Init());
        if (!manager) break;
        uint32_t size = 0;
        // The call without a buffer asks for the size; the second call fills the records and
        // reports the size again, which must match.
        nRet = manager->GetVolumeDataIndex(key, nullptr, &size);
        if (ResultCode(nRet) == RC_NOT_FOUND) {
            nRet = RC_OK;  // the volume or zone is not in that version: no block of it
            break;
        }
        VO_CHECK(nRet, nRet);
        // An empty index leaves the table initialised but without records, the same state as for a
        // missing zone.
        if (size == 0) break;
        if (size % sizeof(VoDataIndexRecord) != 0) VO_FAIL(nRet, RC_INVALID_ARG);
        // Read straight into records the table takes over: the index is held
        // once while it loads, not as bytes and again as records.
        std::vector<VoDataIndexRecord> records;
        try {
            records.resize(size / sizeof(VoDataIndexRecord));
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, manager->GetVolumeDataIndex(key, records.data(), &size));
        if (size != records.size() * sizeof(VoDataIndexRecord)) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, table->TakeSorted(std::move(records)));
    } while (false);
    return nRet;
}

Result CRebaseStreamMap::LoadKey(const DataIndexKey& key) {
    Result nRet = RC_OK;
    do {
        if (m_keyLoaded && SameKey(key, m_key)) break;
        // Cleared before loading: if the second table fails, the next call must not take a mixed
        // pair for a valid one.
        m_keyLoaded = false;
        VO_CHECK(nRet, LoadTable(m_merged, key, &m_mergedTable));
        VO_CHECK(nRet, LoadTable(m_source, key, &m_sourceTable));
        m_key = key;
        m_keyLoaded = true;
    } while (false);
    return nRet;
}

Result CRebaseStreamMap::ResolveMerged(const DataIndexKey& key, const VoDataIndexRecord& old, VoDataIndexRecord* now,
                                       Where* where) {
    Result nRet = RC_OK;
    do {
        *now = old;
        *where = Where::MergedAway;
        VO_CHECK(nRet, LoadKey(key));
        const VoDataIndexRecord* taken = nullptr;
        VO_CHECK(nRet, m_sourceTable.Lookup(old.blockNumber, &taken));
        // The merge copied another copy of this block (or none): the one this
        // record names lives on only in the merged-away files.
        if (!taken || taken->position != old.position || !SameCopy(*taken, old)) break;
        // The source index confirmed the old position; the merged index now supplies the new
        // position of that same copy.
        const VoDataIndexRecord* copy = nullptr;
        VO_CHECK(nRet, m_mergedTable.Lookup(old.blockNumber, &copy));
        if (!copy || !SameCopy(*copy, old)) break;
        *now = *copy;
        *where = Where::Moved;
    } while (false);
    return nRet;
}

Result CRebaseStreamMap::Resolve(const DataIndexKey& key, const VoDataIndexRecord& old, VoDataIndexRecord* now,
                                 Where* where) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!now || !where) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint64_t p = old.position;
        if (p < m_mergedBegin) {
            *now = old;
            *where = Where::Kept;
            break;
        }
        if (p < m_mergedEnd) {
            // Copies already made by the rebase are tried first, which spares both loading the
            // indexes and copying the block again.
            const auto copied = m_copies.find(p);
            if (copied != m_copies.end() && SameCopy(copied->second, old)) {
                *now = copied->second;
                *where = Where::Moved;
                break;
            }
            VO_CHECK(nRet, ResolveMerged(key, old, now, where));
            break;
        }
        bool found = false;
        for (const Relocation& r : m_relocations) {
            // The end is exclusive. With the old range 1000 to 1500 now starting at 700, position
            // 1200 becomes 1200 - 1000 + 700 = 900, while 1500 is outside this range.
            if (p >= r.oldBegin && p < r.oldEnd) {
                *now = old;
                now->position = p - r.oldBegin + r.newBegin;
                *where = Where::Moved;
                found = true;
                break;
            }
        }
        if (!found) VO_FAIL(nRet, RC_BAD_DATA);  // names no stored data of the set
    } while (false);
    return nRet;
}

}  // namespace imgmerge
