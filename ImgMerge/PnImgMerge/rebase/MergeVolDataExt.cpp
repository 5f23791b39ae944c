/*
 * Rebuilds one volume's item set, changing only the block zone item and passing the rest through.
 * Init turns the list of newly written indexes into a map; Merge walks the old set, and MergeIndex
 * looks up each zone by a key made from the volume info, the dynamic volume id and the zone
 * number. Those two identifying items are fetched from the old set directly, so their place in the
 * walk does not matter.
 */
#include "ImgMerge/PnImgMerge/rebase/MergeVolDataExt.h"

#include <cstring>

#include "ImgMerge/PnImgMerge/rebase/ItemSetWalk.h"
#include "frame/Trace.h"
#include "imagelib/format/VoItemSet.h"
#include "imagelib/format/VoVolDataFormat.h"

namespace imgmerge {

Result CMergeVolDataExt::Init(const std::vector<DataIndexEntry>* entries) {
    Result nRet = RC_OK;
    do {
        m_initialised = false;
        m_entries.clear();
        if (!entries) VO_FAIL(nRet, RC_INVALID_ARG);
        // If a key occurs twice, emplace keeps the first entry.
        for (const DataIndexEntry& entry : *entries) m_entries.emplace(entry.key, entry);
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CMergeVolDataExt::Merge(CVoItemSet* newSet, const CVoItemSet& oldSet) {
    return VO_TRACED(
        WalkItemSet(m_initialised, newSet, oldSet, [&](uint32_t identifier, const uint8_t* payload, uint32_t length) {
            return MergeItem(newSet, oldSet, identifier, payload, length);
        }));
}

Result CMergeVolDataExt::MergeItem(CVoItemSet* newSet, const CVoItemSet& oldSet, uint32_t identifier,
                                   const uint8_t* payload, uint32_t length) {
    if (identifier == kItemBlockZones) return VO_TRACED(MergeIndex(newSet, oldSet, payload, length));
    return VO_TRACED(newSet->Add(identifier, payload, length));
}

Result CMergeVolDataExt::MergeIndex(CVoItemSet* newSet, const CVoItemSet& oldSet, const uint8_t* payload,
                                    uint32_t length) {
    Result nRet = RC_OK;
    do {
        uint32_t infoLength = 0;
        const uint8_t* info = nullptr;
        // The exact size is tested before IsDynamicVolume and Make are given the block.
        if (!oldSet.Find(kItemVolumeInfo, &infoLength, &info) || infoLength != kVolumeInfoSize)
            VO_FAIL(nRet, RC_BAD_DATA);
        uint32_t guidLength = 0;
        const uint8_t* guid = nullptr;
        // For a volume that is not dynamic, guid stays null and no id item is required.
        if (DataIndexKey::IsDynamicVolume(info) &&
            (!oldSet.Find(kItemDynamicVolumeId, &guidLength, &guid) || guidLength != sizeof(DataIndexKey::dynamicGuid)))
            VO_FAIL(nRet, RC_BAD_DATA);
        const uint32_t count = length / sizeof(VoBlockZoneRecord);
        std::vector<VoBlockZoneRecord> records(count);
        // Working on a copy leaves the old set untouched and keeps the record fields that the loop
        // does not overwrite.
        if (count > 0) std::memcpy(records.data(), payload, count * sizeof(VoBlockZoneRecord));
        for (uint32_t zone = 0; zone < count; ++zone) {
            // A record's place in the item is its zone number. Even a zone without blocks needs an
            // entry, one with zero sizes and count, or the merge fails.
            const auto found = m_entries.find(DataIndexKey::Make(info, guid, zone));
            if (found == m_entries.end()) {
                nRet = VO_ERR(RC_BAD_DATA);
                break;
            }
            const DataIndexEntry& entry = found->second;
            VoBlockZoneRecord& record = records[zone];
            record.indexPlainSize = entry.plainSize;
            record.indexStoredSize = entry.storedSize;
            record.indexPosition = entry.position;
            record.indexCrc = entry.crc;
            record.info.blockCount = entry.count;
            record.info.highestBlock = entry.lastBlock;
        }
        // The break above leaves only the loop, so the failure is caught here before a
        // half-updated table is added.
        if (Failed(nRet)) break;
        if (count == 0) {
            VO_CHECK(nRet, newSet->Add(kItemBlockZones, payload, length));
            break;
        }
        VO_CHECK(nRet, newSet->Add(kItemBlockZones, records.data(), count * sizeof(VoBlockZoneRecord)));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
