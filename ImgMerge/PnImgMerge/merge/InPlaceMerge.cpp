/*
 * Rewrites the heads and tails of existing image files so that a range of versions reads as one,
 * leaving the data areas alone. Plan opens the files, takes the version chain from the last file's
 * tail and builds each file's new head and tail in memory; Run journals the regions about to
 * change and then overwrites them. The two share m_files: a failed Plan empties it, and Run both
 * refuses an empty list and empties it when it ends, so each Run needs its own successful Plan.
 * The sizes and offsets measured while planning are the ones journalled and written.
 */
#include "ImgMerge/PnImgMerge/merge/InPlaceMerge.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>

#include "ImgMerge/PnImgMerge/journal/TrackLogBatch.h"
#include "ImgMerge/PnImgMerge/model/InPlaceRule.h"
#include "frame/Trace.h"
#include "imagelib/file/VoImgHead.h"
#include "imagelib/file/VoImgTail.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

namespace {

// Relaxed order is enough in the two accessors because the flag publishes no other data; only its
// own value must be read whole.
std::atomic<bool> g_enabled{false};

constexpr uint64_t kFileAlignment = 4096;  // image files end on this boundary, padded with 0xFF

// Any kind but incremental gives 0.
uint32_t ResultFlags(uint32_t kind) { return kind == BACKUP_INCREMENTAL ? kBackupFlagIncremental : 0; }

}  // namespace

void CInPlaceMerge::SetEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool CInPlaceMerge::IsEnabled() { return g_enabled.load(std::memory_order_relaxed); }

// Only the version kinds are looked at here; Plan can still refuse the same range once it has read
// the files.
bool CInPlaceMerge::Suits(uint32_t kind, uint32_t begin, uint32_t end, const std::vector<VersionRecord>& versions) {
    return RangeMayStayInPlace(kind, begin, end, versions.size(), [&](size_t v) {
        return (versions[v].backupFlags & kBackupFlagMask) == kBackupFlagIncremental;
    });
}

// ---- the plan -------------------------------------------------------------------

Result CInPlaceMerge::Plan(uint32_t kind, uint32_t begin, uint32_t end, const ImgRecordList& files) {
    Result nRet = RC_OK;
    do {
        // A range needs at least two versions: begin 2 with end 2 is refused, as nothing would be
        // merged.
        if (files.empty() || begin >= end) VO_FAIL(nRet, RC_INVALID_ARG);
        m_kind = kind;
        m_begin = begin;
        m_end = end;
        m_files.clear();
        m_written = 0;
        VO_CHECK(nRet, OpenFiles(files));
        // Must come before the PlanFile loop, which uses the records, the merged identity and the
        // base file number set here.
        VO_CHECK(nRet, ReadChain());
        for (FilePlan& plan : m_files) VO_CHECK(nRet, PlanFile(plan));
    } while (false);
    if (Failed(nRet)) m_files.clear();  // closes what was opened
    return nRet;
}

// Keeps the order of the given list, on which ReadChain relies when it takes the front as the
// range's first file and the back as the newest.
Result CInPlaceMerge::OpenFiles(const ImgRecordList& files) {
    Result nRet = RC_OK;
    try {
        for (const ImageRecord* record : files) {
            FilePlan plan;
            plan.record = record;
            plan.file.Reset(new (std::nothrow) CJournalledImgFile(m_journal, m_host));
            if (!plan.file) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, plan.file->OpenExisting(record->path));
            // The size before any change: the tail is located from it, the tail's before-image
            // ends at it, and the new size may not exceed it.
            VO_CHECK(nRet, plan.file->GetSize(&plan.oldSize));
            m_files.push_back(std::move(plan));
        }
    } catch (const std::exception&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CInPlaceMerge::ReadChain() {
    Result nRet = RC_OK;
    do {
        // The newest last file holds the records of the whole chain.
        FilePlan& newest = m_files.back();
        CVoImgTail tail;
        VO_CHECK(nRet, tail.Locate(newest.file.Get(), newest.oldSize));
        uint32_t length = 0;
        const uint8_t* payload = nullptr;
        // The payload must be a whole number of records, since it is copied below as an array of
        // them.
        if (!tail.Items().Find(kItemVersionRecords, &length, &payload) || length % sizeof(VoVersionRecord) != 0)
            VO_FAIL(nRet, RC_BAD_DATA);
        m_records.resize(length / sizeof(VoVersionRecord));
        std::memcpy(m_records.data(), payload, length);
        // Makes m_records[m_end] valid, and m_records[m_begin] with it, because Plan has checked
        // that begin is below end.
        if (m_end >= m_records.size()) VO_FAIL(nRet, RC_BAD_DATA);
        // The range must begin with the first of the given files.
        if (m_records[m_begin].firstFileNumber != m_files.front().record->fileNumber) VO_FAIL(nRet, RC_UNSUPPORTED);
        // The merged version passes for the newest one of the range, except for its backup type,
        // which follows the requested result.
        m_identity = m_records[m_end].identity;
        m_identity.backupType = ResultFlags(m_kind);
        // For a range 2..4 this is the last file of version 1.
        if (m_kind == BACKUP_INCREMENTAL) m_baseFile = m_records[m_begin - 1].lastFileNumber;
    } while (false);
    return nRet;
}

// Versions up to the range's first keep their number, the rest of the range collapses onto it, and
// later ones close the gap. With a range 1..3: 0 stays 0, 1 to 3 become 1, 4 becomes 2 and 5
// becomes 3.
uint32_t CInPlaceMerge::NewVersion(uint32_t version) const {
    if (version <= m_begin) return version;
    return version <= m_end ? m_begin : version - (m_end - m_begin);
}

bool CInPlaceMerge::IsLastOfVersion(uint32_t fileNumber, uint32_t version) const {
    return version < m_records.size() && m_records[version].lastFileNumber == fileNumber;
}

std::vector<VoVersionRecord> CInPlaceMerge::MergedRecords(size_t count) const {
    // `count` records of the old chain (a later version's last file holds
    // those up to its own): the range becomes one record.
    std::vector<VoVersionRecord> merged(m_records.begin(), m_records.begin() + m_begin);
    // Starting from the newest record keeps its last file number; only the identity and the first
    // file number are replaced. If version 1 has files 2 to 3 and version 2 has file 4, the merged
    // record spans 2 to 4.
    VoVersionRecord range = m_records[m_end];
    range.identity = m_identity;
    range.firstFileNumber = m_records[m_begin].firstFileNumber;
    merged.push_back(range);
    // With a range 1..3 and six records, records 4 and 5 follow the merged one, giving four in
    // total. When count is m_end + 1 the range ends the chain and nothing follows.
    if (count > m_end + 1) merged.insert(merged.end(), m_records.begin() + m_end + 1, m_records.begin() + count);
    return merged;
}

Result CInPlaceMerge::PlanFile(FilePlan& plan) {
    Result nRet = RC_OK;
    do {
        CVoImgHead head;
        VO_CHECK(nRet, head.Read(plan.file.Get(), plan.oldSize));
        CVoImgTail tail;
        VO_CHECK(nRet, tail.Locate(plan.file.Get(), plan.oldSize));
        const VoDataZone zone = tail.DataZone();
        if (zone.fileNumber != plan.record->fileNumber) VO_FAIL(nRet, RC_BAD_DATA);
        plan.headSize = head.Size();
        // The tail follows the data area; nothing of the data area is written.
        plan.tailOffset = tail.Offset();
        // Writing starts at tailOffset, so a tail that began inside the data area would have
        // stored blocks overwritten.
        if (plan.tailOffset < zone.dataOffset + zone.dataLength) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, PlanHead(plan, head.Items()));
        VO_CHECK(nRet, PlanTail(plan, tail.Items(), zone));
    } while (false);
    return nRet;
}

Result CInPlaceMerge::PlanHead(FilePlan& plan, const CVoItemSet& head) {
    Result nRet = RC_OK;
    do {
        const uint32_t version = plan.record->version;
        // Leaving plan.head empty is what makes Journal and Apply pass over the head.
        if (version < m_begin || version > m_end) break;  // a later file keeps its head
        CVoItemSet items;
        VO_CHECK(nRet, items.Init(true));
        for (uint32_t i = 0; i < head.Count() && Succeeded(nRet); ++i) {
            const VoItem item = head.GetAt(i);
            std::vector<uint8_t> value(item.payload, item.payload + item.length);
            if (item.identifier == kItemVersionIdentity) {
                // Values are replaced only at equal length, and items are added back in their old
                // order, so that the rebuilt head can match the old size.
                if (item.length != sizeof m_identity) VO_FAIL(nRet, RC_BAD_DATA);
                std::memcpy(value.data(), &m_identity, sizeof m_identity);
            } else if (item.identifier == kItemBackupType || item.identifier == kItemBaseVersion) {
                if (item.length != sizeof(uint32_t)) VO_FAIL(nRet, RC_BAD_DATA);
                const uint32_t word = item.identifier == kItemBackupType ? ResultFlags(m_kind) : m_baseFile;
                // A full keeps the reference word of a former incremental: no reader of a full looks at it.
                if (item.identifier == kItemBackupType || m_kind == BACKUP_INCREMENTAL)
                    std::memcpy(value.data(), &word, sizeof word);
            }
            VO_CHECK(nRet, items.Add(item.identifier, value.data(), item.length));
        }
        if (Failed(nRet)) break;
        VO_CHECK(nRet, CVoImgHead::Build(items, plan.head));
        // A head of another size would move the data area: that merge copies.
        if (plan.head.size() != plan.headSize) VO_FAIL(nRet, RC_UNSUPPORTED);
    } while (false);
    return nRet;
}

Result CInPlaceMerge::PlanTail(FilePlan& plan, const CVoItemSet& tail, const VoDataZone& zone) {
    Result nRet = RC_OK;
    do {
        const uint32_t version = plan.record->version;
        const bool inRange = version >= m_begin && version <= m_end;
        // In the range only the newest version's last file stays a last file.
        const bool last = IsLastOfVersion(plan.record->fileNumber, version) && (!inRange || version == m_end);
        CVoItemSet items;
        VO_CHECK(nRet, items.Init(true));
        VoDataZone newZone = zone;
        // Only the version number changes in the data zone; file number, data offset and length
        // still describe the unmoved data.
        newZone.versionNumber = NewVersion(version);
        for (uint32_t i = 0; i < tail.Count() && Succeeded(nRet); ++i) {
            const VoItem item = tail.GetAt(i);
            if (item.identifier == kItemDataZone) {
                VO_CHECK(nRet, items.Add(kItemDataZone, &newZone, sizeof newZone));
            } else if (!last) {
                continue;  // a file that is not its version's last holds its data zone alone
            } else if (item.identifier == kItemVersionRecords) {
                // The item must reach at least record m_end, or MergedRecords could not replace
                // the whole range.
                if (item.length % sizeof(VoVersionRecord) != 0 || item.length / sizeof(VoVersionRecord) <= m_end)
                    VO_FAIL(nRet, RC_BAD_DATA);
                const std::vector<VoVersionRecord> merged = MergedRecords(item.length / sizeof(VoVersionRecord));
                VO_CHECK(nRet, items.Add(kItemVersionRecords, merged.data(),
                                         static_cast<uint32_t>(merged.size() * sizeof(VoVersionRecord))));
            } else {
                VO_CHECK(nRet, items.Add(item.identifier, item.payload, item.length));
            }
        }
        // A failure inside the loop leaves only the loop, so it is tested again before a tail is
        // built from incomplete items.
        if (Failed(nRet)) break;
        VO_CHECK(nRet, CVoImgTail::Build(items, plan.tail));
        const uint64_t end = plan.tailOffset + plan.tail.size();
        // Rounds the file's end up, not the tail's length: an end of 10000 becomes 12288, while
        // 8192 stays 8192. The tail is then padded by the difference, 2288 bytes in the first
        // case.
        const uint64_t padded = (end + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
        try {
            plan.tail.resize(padded - plan.tailOffset, 0xFF);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // Tails only lose records here: a file never grows.
        if (padded > plan.oldSize) VO_FAIL(nRet, RC_UNSUPPORTED);
    } while (false);
    return nRet;
}

// ---- the run --------------------------------------------------------------------

Result CInPlaceMerge::Run() {
    Result nRet = RC_OK;
    do {
        if (m_files.empty()) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, Journal());
        for (FilePlan& plan : m_files) VO_CHECK(nRet, Apply(plan));
    } while (false);
    // Done on failure too, so a half-applied plan cannot be run again; m_written is kept for
    // BytesWritten.
    m_files.clear();
    return nRet;
}

Result CInPlaceMerge::Journal() {
    Result nRet = RC_OK;
    do {
        // Every record is durable before the first change, with one sync.
        CTrackLogBatch batch(m_journal);
        VO_CHECK(nRet, batch.Begin());
        for (FilePlan& plan : m_files) {
            VO_CHECK(nRet, plan.file->JournalTime());
            // PlanHead accepted only a head of exactly headSize bytes, so this range covers just
            // what Apply overwrites.
            if (!plan.head.empty()) VO_CHECK(nRet, plan.file->JournalRange(0, plan.headSize));
            VO_CHECK(nRet, plan.file->JournalSize());
            // Reaches to the old end of the file, because Apply may also cut bytes off. With the
            // tail at 9000, an old size of 16384 and a new one of 12288, the 7384 bytes saved
            // include the 4096 that are cut.
            VO_CHECK(nRet, plan.file->JournalRange(plan.tailOffset, plan.oldSize - plan.tailOffset));
        }
        // Without this test a batch lacking some files' records would be committed.
        if (Failed(nRet)) break;
        VO_CHECK(nRet, batch.Commit());
    } while (false);
    return nRet;
}

Result CInPlaceMerge::WriteRegion(FilePlan& plan, uint64_t offset, const std::vector<uint8_t>& bytes) {
    Result nRet = RC_OK;
    do {
        uint64_t at = 0;
        // Seek takes the offset in two halves: 0x100000200 goes in as low 0x200 and high 1.
        VO_CHECK(nRet, plan.file->Seek(static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32), VO_SEEK_BEGIN,
                                       &at));
        if (at != offset) VO_FAIL(nRet, RC_WRITE_FAILED);
        uint32_t written = 0;
        VO_CHECK(nRet, plan.file->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
        // A short write counts as a failure even when Write reports success, and its bytes are not
        // added to m_written.
        if (written != bytes.size()) VO_FAIL(nRet, RC_WRITE_FAILED);
        m_written += written;
    } while (false);
    return nRet;
}

Result CInPlaceMerge::Apply(FilePlan& plan) {
    Result nRet = RC_OK;
    do {
        if (!plan.head.empty()) VO_CHECK(nRet, WriteRegion(plan, 0, plan.head));
        VO_CHECK(nRet, WriteRegion(plan, plan.tailOffset, plan.tail));
        const uint64_t size = plan.tailOffset + plan.tail.size();
        // PlanTail refused any growth, so the size is either unchanged or smaller and this only
        // ever truncates.
        if (size < plan.oldSize) VO_CHECK(nRet, plan.file->SetSize(size));
        VO_CHECK(nRet, plan.file->Flush());
        // Closed explicitly so that a failure is returned; clearing m_files in Run reports
        // nothing.
        VO_CHECK(nRet, plan.file->Close());
    } while (false);
    return nRet;
}

}  // namespace imgmerge
