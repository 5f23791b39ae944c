// CInPlaceMerge: merges a range of versions without moving a stored block.
//
// Why it can: the data stream addresses every block by its position across
// the set's files, and the data index of a version made after a full backup
// names every block of the volume, its inherited blocks included (they point
// into the files of the earlier versions).  So the newest version of a range
// already holds the complete index of the merged version, and every block it
// names lies where it lies.  The merged version is then the range's files as
// they are, under the index of the range's newest version:
//
//   - no data area changes, no file is created, moved or renamed, and file
//     numbers stay; stream positions stay, so the later versions' indexes
//     stay as they are too;
//   - every head of the range's files takes the newest version's identity
//     and the result's kind (item 0x600015 keeps its place and size: 0 for a
//     full, the incremental flag for an incremental; 0x600016 names the last
//     file of the version before the range), so each head keeps its size
//     and the data areas keep their offsets;
//   - the range's last file gets the chain's version records with the range
//     as one record; every other file of the range gets the short tail of a
//     file that is not its version's last (only its data zone);
//   - every later file gets its version number moved down, and the last file
//     of each later version the same version records.
// The blocks the range's newer versions superseded, and the older versions'
// own indexes and data entries, stay in their files as dead bytes.  Only the
// heads and tails are written, each change journalled first in one batch
// (the file's time, the head's and the tail region's before-images, the
// size), so Recovery rolls any interruption back exactly.
//
// Which merges reuse in place (everything else copies, as before):
//   - into a full: a range that starts at version 0 and whose other versions
//     are incrementals;
//   - into an incremental: a range of incrementals after version 0;
//   - only when no later version is a differential: a differential's base
//     may lie in the range, and its head names that base's last file, which
//     the merged version no longer ends with;
//   - a differential result copies: its view reaches before the range, and
//     the blocks it must hold are not the newest version's index alone.
// A head whose items would change its size refuses the plan before anything
// is journalled, and that merge copies.  Dead bytes are reclaimed by a merge
// that copies: the host asks for one when the range's files would hold more
// than its threshold of them (the copy writes the live blocks alone); a
// compaction of one file's live runs alone would renumber and move every
// later file, which is the copying merge's work.
//
// Sequence: Plan (reads heads and tails, changes nothing) -> Run.
#pragma once

#include <cstdint>
#include <vector>

#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "ImgMerge/PnImgMerge/journal/JournalledImgFile.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/format/VoImgFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoItemSet;

class CInPlaceMerge {
public:
    // The process's default, which each merger takes into its run at Init:
    // whether merges that can keep their stored blocks do (off unless the
    // host asks for it).
    static void SetEnabled(bool enabled);
    static bool IsEnabled();

    // Whether a merge of begin..end into `kind` may keep the range's files,
    // judged from the versions' kinds alone.
    static bool Suits(uint32_t kind, uint32_t begin, uint32_t end, const std::vector<VersionRecord>& versions);

    // The journal and the host link are the run's.
    CInPlaceMerge(IJournal& journal, const IHostLink* host) : m_journal(journal), m_host(host) {}
    CInPlaceMerge(const CInPlaceMerge&) = delete;
    CInPlaceMerge& operator=(const CInPlaceMerge&) = delete;

    // Reads the heads and tails of the range's and the later files (`files`:
    // every file of the set from the range's first on, in file-number order)
    // and builds their new heads and tails.  0x052 (unsupported) when a file
    // does not fit the plan; nothing is changed either way.
    Result Plan(uint32_t kind, uint32_t begin, uint32_t end, const ImgRecordList& files);
    // Journals every change in one batch, then makes them and syncs each file.
    Result Run();

    // The stored bytes the range's files keep that no version reads any more
    // are not counted here; what the plan writes, for the host's figures.
    uint64_t BytesWritten() const { return m_written; }

private:
    struct FilePlan {
        const ImageRecord* record = nullptr;
        ComPtr<CJournalledImgFile> file;
        uint64_t oldSize = 0;
        uint32_t headSize = 0;
        std::vector<uint8_t> head;  // empty: the head stays
        uint64_t tailOffset = 0;
        std::vector<uint8_t> tail;  // the new tail with its padding
    };

    Result OpenFiles(const ImgRecordList& files);
    Result ReadChain();
    Result PlanFile(FilePlan& plan);
    Result PlanHead(FilePlan& plan, const CVoItemSet& head);
    Result PlanTail(FilePlan& plan, const CVoItemSet& tail, const VoDataZone& zone);
    std::vector<VoVersionRecord> MergedRecords(size_t count) const;
    uint32_t NewVersion(uint32_t version) const;
    bool IsLastOfVersion(uint32_t fileNumber, uint32_t version) const;
    Result Journal();
    Result Apply(FilePlan& plan);
    Result WriteRegion(FilePlan& plan, uint64_t offset, const std::vector<uint8_t>& bytes);

    IJournal& m_journal;
    const IHostLink* m_host;
    uint32_t m_kind = 0;
    uint32_t m_begin = 0;
    uint32_t m_end = 0;
    std::vector<FilePlan> m_files;
    std::vector<VoVersionRecord> m_records;  // the chain as the newest last file holds it
    VoVersionIdentity m_identity{};          // the merged version's
    uint32_t m_baseFile = 0;                 // incremental result: the last file of the version before the range
    uint64_t m_written = 0;
};

}  // namespace imgmerge
