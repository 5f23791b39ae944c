// CJournalledImgFile: the only way the rebase changes an image file.
//
// A file that existed before the merge is changed only after the track log
// holds what undoes the change, and this object enforces it where the bytes
// move, so that a change without its record cannot be written by mistake:
//
//   1. Nothing changes before the file's last-write time is journalled
//      (JournalTime): every write changes that time.
//   2. A write must lie inside a range whose before-image was journalled
//      (JournalRange), or at or beyond the size journalled by JournalSize
//      (growth, which recovery cuts away again).
//   3. A size change needs JournalSize, and a cut below the journalled size
//      needs the bytes it cuts journalled by JournalRange.
//   4. A move is journalled, then made, and never replaces a file (Move).
//
// A change that no record covers is refused with 0x001 before anything is
// written.  A file the merge creates (CreateNew) has its creation journalled
// first and takes any change: recovery deletes it whole.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"

namespace imgmerge {

class CJournalledImgFile : public CVoFileEx {
public:
    // journal: where every change is recorded first; host: asked about a full
    // disk.  Both outlive the object.
    CJournalledImgFile(IJournal& journal, const IHostLink* host) : CVoFileEx(host), m_journal(journal) {}

    // Journals the move, then moves the file; never onto an existing name.
    // 0x971 when the file is in use, 0x105 for any other failure.
    static Result Move(IJournal& journal, const char16_t* from, const char16_t* to);
    // The two halves of Move, for a move journalled in a batch with the
    // changes before it and made after them: the record, and the move alone
    // (its folder's sync left to plat::SyncDeferredFolders).
    static Result JournalMove(IJournal& journal, const char16_t* from, const char16_t* to);
    static Result MoveJournalled(const char16_t* from, const char16_t* to);

    // Opens a file that existed before the merge for reading and writing;
    // every change must be journalled first.
    Result OpenExisting(const char16_t* path);
    // Journals the creation, then creates the file, which must be new (empty).
    Result CreateNew(const char16_t* path);

    // Journals the last-write time (once; later calls do nothing).
    Result JournalTime();
    // Journals the current size (once): the size recovery puts back.
    Result JournalSize();
    // Journals the before-image of [offset, offset + length) clipped to the
    // file's present size; the file position is kept.  0x017 for a region of
    // 4 GiB or more.
    Result JournalRange(uint64_t offset, uint64_t length);

    // Whether a change of [offset, offset + length) is covered by the journal.
    bool IsCovered(uint64_t offset, uint64_t length) const;
    bool IsNew() const { return m_new; }

    Result WriteAt(uint32_t offsetLow, int32_t offsetHigh, const void* buffer, uint32_t length,
                   uint32_t* written) override;
    Result Write(const void* buffer, uint32_t length, uint32_t* written) override;
    Result SetSize(uint64_t size) override;
    Result SetTime(uint64_t lastWrite) override;
    Result Close() override;

protected:
    ~CJournalledImgFile() override;

private:
    Result CheckChange(uint64_t offset, uint64_t length) const;
    bool InJournalledRange(uint64_t offset, uint64_t end) const;
    void ForgetJournal();

    IJournal& m_journal;
    bool m_new = false;
    bool m_timeJournalled = false;
    bool m_sizeJournalled = false;
    uint64_t m_journalledSize = 0;
    std::vector<std::pair<uint64_t, uint64_t>> m_ranges;  // [begin, end) with journalled before-images
};

}  // namespace imgmerge
