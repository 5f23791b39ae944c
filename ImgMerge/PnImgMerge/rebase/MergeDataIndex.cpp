/*
 * Rewrites the stream positions in one version's block records so that they hold in the merged
 * set. Init stores the version's own range and loads its keys; Merge then takes each key through
 * MergeKey, which reads the records and rebases them in place. Records and volume information come
 * from the version manager, positions outside the own range from the stream map. Init must succeed
 * first, and both borrowed objects must stay alive while this one is used.
 */
#include "ImgMerge/PnImgMerge/rebase/MergeDataIndex.h"

#include <algorithm>
#include <new>
#include <cstring>
#include <string>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

// Starts from Uninit, so it can be called again, and a failure clears the object once more. An
// ownEnd equal to ownBegin is accepted: the own range is then empty and each record goes through
// the map.
Result CMergeDataIndex::Init(const char16_t* folder, CRebaseStreamMap* map, CDataIndexManager* version,
                             uint64_t ownBegin, uint64_t ownEnd, uint64_t newBase) {
    Result nRet = RC_OK;
    do {
        Uninit();
        if (!folder || !map || !version || ownEnd < ownBegin) VO_FAIL(nRet, RC_INVALID_ARG);
        const size_t units = plat::U16Length(folder);
        // One unit must stay free for the terminator, which the zeroing in Uninit has already put
        // there: 271 units fit, 272 do not.
        if (units >= std::size(m_folder)) VO_FAIL(nRet, RC_INVALID_ARG);
        std::memcpy(m_folder, folder, units * sizeof(char16_t));
        m_map = map;
        m_version = version;
        m_ownBegin = ownBegin;
        m_ownEnd = ownEnd;
        m_newBase = newBase;
        VO_CHECK(nRet, InitMergeDataIndexKey());
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) Uninit();
    return nRet;
}

void CMergeDataIndex::Uninit() {
    std::memset(m_folder, 0, sizeof m_folder);
    m_map = nullptr;
    m_version = nullptr;
    m_ownBegin = m_ownEnd = m_newBase = 0;
    m_keys.clear();
    m_initialised = false;
}

// Asks twice, first without a buffer for the count and then for the keys. Having no keys is a
// success; Merge then returns a manager with nothing added.
Result CMergeDataIndex::InitMergeDataIndexKey() {
    Result nRet = RC_OK;
    do {
        uint32_t count = 0;
        VO_CHECK(nRet, m_version->GetDataIndexKey(nullptr, &count));
        m_keys.assign(count, DataIndexKey{});
        if (count == 0) break;
        VO_CHECK(nRet, m_version->GetDataIndexKey(m_keys.data(), &count));
        m_keys.resize(count);
    } while (false);
    return nRet;
}

Result CMergeDataIndex::ReadDataIndex(const DataIndexKey& key, std::vector<VoDataIndexRecord>* records,
                                      uint8_t* volumeInfo) {
    Result nRet = RC_OK;
    do {
        records->clear();
        VO_CHECK(nRet, m_version->GetVoVolumeInfo(key, volumeInfo));
        uint32_t size = 0;
        VO_CHECK(nRet, m_version->GetVolumeDataIndex(key, nullptr, &size));
        // The size is in bytes. With a remainder, the division below would round down and leave
        // the buffer too short for the second call.
        if (size % sizeof(VoDataIndexRecord) != 0) VO_FAIL(nRet, RC_BAD_DATA);
        records->resize(size / sizeof(VoDataIndexRecord));
        if (size == 0) break;
        VO_CHECK(nRet, m_version->GetVolumeDataIndex(key, records->data(), &size));
    } while (false);
    return nRet;
}

Result CMergeDataIndex::MergeDataIndex(const DataIndexKey& key, std::vector<VoDataIndexRecord>* records,
                                       std::vector<size_t>* copies) {
    Result nRet = RC_OK;
    do {
        copies->clear();
        for (size_t i = 0; i < records->size(); ++i) {
            VoDataIndexRecord& record = (*records)[i];
            // With own range 1000 to 5000 and new base 800, position 1200 becomes 1000, while
            // position 5000 is already outside and goes to the map. Subtracting first cannot wrap,
            // since the position is at least m_ownBegin.
            if (record.position >= m_ownBegin && record.position < m_ownEnd) {
                record.position = record.position - m_ownBegin + m_newBase;  // its own copy, moved with its files
                continue;
            }
            VoDataIndexRecord now{};
            CRebaseStreamMap::Where where = CRebaseStreamMap::Where::Kept;
            VO_CHECK(nRet, m_map->Resolve(key, record, &now, &where));
            record = now;
            if (where == CRebaseStreamMap::Where::MergedAway) copies->push_back(i);
        }
        // A failure above leaves only the for loop, so it is tested again here before the order
        // check runs.
        if (Failed(nRet)) break;
        // The version's records were sorted by block and stay so; a block twice is damage.
        for (size_t i = 1; i < records->size(); ++i) {
            // Blocks 5, 7, 7 fail here, and so do 5, 7, 6, with the same result code.
            if ((*records)[i - 1].blockNumber >= (*records)[i].blockNumber) VO_FAIL(nRet, RC_DUPLICATE);
        }
    } while (false);
    return nRet;
}

Result CMergeDataIndex::MergeKey(const DataIndexKey& key, std::vector<VoDataIndexRecord>* records,
                                 std::vector<size_t>* copies, uint8_t* volumeInfo) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!records || !copies || !volumeInfo) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, ReadDataIndex(key, records, volumeInfo));
        VO_CHECK(nRet, MergeDataIndex(key, records, copies));
    } while (false);
    return nRet;
}

// The new manager stays in `made` until every key has been added, so a failure destroys it and
// leaves *result untouched.
Result CMergeDataIndex::Merge(CDataIndexManager** result) {
    Result nRet = RC_OK;
    DataIndexManagerPtr made;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!result) VO_FAIL(nRet, RC_INVALID_ARG);
        made.reset(new (std::nothrow) CDataIndexManager());
        if (!made) VO_FAIL(nRet, RC_NO_OBJECT);
        const std::u16string folder = std::u16string(m_folder) + u"/" + CImgMergeTempDir::kFolderName;
        VO_CHECK(nRet, made->Init(folder.c_str(), m_journal, m_host));
        std::vector<VoDataIndexRecord> records;
        std::vector<size_t> copies;
        uint8_t info[kVolumeInfoSize] = {};
        for (const DataIndexKey& key : m_keys) {
            VO_CHECK(nRet, MergeKey(key, &records, &copies, info));
            if (!copies.empty()) VO_FAIL(nRet, RC_BAD_DATA);
            VO_CHECK(nRet, made->AddVolumeDataIndex(key, records.data(),
                                                    static_cast<uint32_t>(records.size() * sizeof(VoDataIndexRecord))));
            VO_CHECK(nRet, made->AddVoVolumeInfo(key, info));
        }
        if (Failed(nRet)) break;
        *result = made.release();
    } while (false);
    return nRet;
}

}  // namespace imgmerge
