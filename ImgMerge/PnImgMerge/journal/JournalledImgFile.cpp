/*
 * Remembers which records the journal has taken for the open file and holds each write and size
 * change against them before CVoFileEx carries it out. The Journal methods set a flag or add a
 * range only after the journal has accepted the record; IsCovered reads that state, and Write,
 * WriteAt and SetSize ask it through CheckChange. An existing file goes through OpenExisting,
 * JournalTime, then JournalSize or JournalRange as the change needs, and only then the change. The
 * state belongs to one open file, so opening, creating and closing all clear it.
 */
#include "ImgMerge/PnImgMerge/journal/JournalledImgFile.h"

#include <algorithm>

#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {
constexpr uint64_t kMaxJournalRange = 0xFFFFFFFFull;  // one before-image record holds less than 4 GiB
}  // namespace

CJournalledImgFile::~CJournalledImgFile() { ForgetJournal(); }

void CJournalledImgFile::ForgetJournal() {
    m_new = false;
    m_timeJournalled = false;
    m_sizeJournalled = false;
    m_journalledSize = 0;
    m_ranges.clear();
}

namespace {

Result MoveNoReplace(const char16_t* from, const char16_t* to, plat::FolderSync sync) {
    Result nRet = RC_OK;
    if (!plat::MoveFile(from, to, sync)) {
        const uint32_t error = plat::GetLastError();
        nRet = VO_MAKE(error == plat::ERROR_SHARING_VIOLATION ? RC_FILE_IN_USE : RC_OPEN_FAILED);
        VO_TRACE_RENAME(nRet, from, to, error);
    }
    return nRet;
}

}  // namespace

Result CJournalledImgFile::Move(IJournal& journal, const char16_t* from, const char16_t* to) {
    Result nRet = RC_OK;
    do {
        // Journal first: recovery must know of the move before it happens.
        VO_CHECK(nRet, JournalMove(journal, from, to));
        // If this fails, the record stays in the journal; recovery passes over a move whose new
        // name does not exist.
        VO_CHECK(nRet, MoveNoReplace(from, to, plat::FolderSync::Now));
    } while (false);
    return nRet;
}

Result CJournalledImgFile::JournalMove(IJournal& journal, const char16_t* from, const char16_t* to) {
    if (!from || !to) return VO_ERR(RC_INVALID_ARG);
    return VO_TRACED(journal.RecordMoveFileLog(from, to));
}

// Does not check that JournalMove was called: the caller must have the record in place first, and
// must sync the deferred folders afterwards.
Result CJournalledImgFile::MoveJournalled(const char16_t* from, const char16_t* to) {
    if (!from || !to) return VO_ERR(RC_INVALID_ARG);
    return MoveNoReplace(from, to, plat::FolderSync::Deferred);
}

Result CJournalledImgFile::OpenExisting(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        // Cleared before the open, so that even a failed open leaves no coverage from the file
        // before.
        ForgetJournal();
        VO_CHECK(nRet, OpenEx(path, VO_OPEN_READWRITE));
    } while (false);
    return nRet;
}

Result CJournalledImgFile::CreateNew(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        ForgetJournal();
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        // Stopped between the record and the open, the run leaves a creation record without a
        // file, which recovery passes over.
        VO_CHECK(nRet, m_journal.RecordCreateFileLog(path));
        // A new image file never continues a file that was there: made exclusively at the open.
        VO_CHECK(nRet, Open(path, VO_OPEN_READWRITE_NEW));
        // Set only once the file is open: from here on no change is checked, which would be wrong
        // for a file that was there before.
        m_new = true;
    } while (false);
    return nRet;
}

Result CJournalledImgFile::JournalTime() {
    Result nRet = RC_OK;
    do {
        // Only the first reading is the old time, since later writes change it. The flag is set
        // after the record succeeds, so a failed call can be repeated.
        if (m_new || m_timeJournalled) break;
        uint64_t lastWrite = 0;
        VO_CHECK(nRet, GetTime(&lastWrite));
        VO_CHECK(nRet, m_journal.RecordFileTimeLog(RememberedPath(), &lastWrite));
        m_timeJournalled = true;
    } while (false);
    return nRet;
}

Result CJournalledImgFile::JournalSize() {
    Result nRet = RC_OK;
    do {
        if (m_new || m_sizeJournalled) break;
        uint64_t size = 0;
        VO_CHECK(nRet, GetSize(&size));
        VO_CHECK(nRet, m_journal.RecordFileSizeLog(RememberedPath(), LowPart(size), static_cast<uint32_t>(size >> 32)));
        m_sizeJournalled = true;
        // Stays fixed while the file grows: it is the border between old bytes, which need a
        // before-image, and growth, which does not.
        m_journalledSize = size;
    } while (false);
    return nRet;
}

Result CJournalledImgFile::JournalRange(uint64_t offset, uint64_t length) {
    Result nRet = RC_OK;
    do {
        if (m_new) break;
        // Tested before the clipping, so a longer request is refused even if the file holds few
        // bytes after offset. What passes fits the record's 32-bit length.
        if (length >= kMaxJournalRange) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        uint64_t size = 0;
        VO_CHECK(nRet, GetSize(&size));
        // Bytes beyond the end are growth: the size record undoes them.
        if (offset >= size) break;
        // In a file of 10000 bytes, a request for 4096 bytes at 8192 ends at 10000 and journals
        // 1808.
        const uint64_t end = std::min(offset + length, size);
        // Bytes already journalled may have changed since, and their first image is the one that
        // counts. A range covered only in part is journalled whole; recovery undoes the newest
        // entry first, so the older image is written back last.
        if (InJournalledRange(offset, end)) break;
        const uint64_t position = Position();
        VO_CHECK(nRet, m_journal.RecordWriteFileLog(this, LowPart(offset), static_cast<uint32_t>(offset >> 32),
                                                    static_cast<uint32_t>(end - offset)));
        // The journal read the old bytes through this file: go back to where writing goes on.
        uint64_t back = 0;
        VO_CHECK(nRet, Seek(LowPart(position), HighPart(position), VO_SEEK_BEGIN, &back));
        if (back != position) VO_FAIL(nRet, RC_POSITION_MISMATCH);
        m_ranges.emplace_back(offset, end);
    } while (false);
    return nRet;
}

// Pushes covered forward through ranges that touch or overlap, in whatever order they were added.
// With [4096, 8192) and [0, 4096) stored, a query for [0, 8192) reaches 4096 in the first pass and
// 8192 in the second. A pass without progress means a gap; an empty query counts as covered.
bool CJournalledImgFile::InJournalledRange(uint64_t offset, uint64_t end) const {
    // Ranges are few (a head and a tail region): a plain scan will do.
    uint64_t covered = offset;
    bool grew = true;
    while (covered < end && grew) {
        grew = false;
        for (const auto& [begin, stop] : m_ranges) {
            if (begin <= covered && covered < stop) {
                covered = stop;
                grew = true;
            }
        }
    }
    return covered >= end;
}

bool CJournalledImgFile::IsCovered(uint64_t offset, uint64_t length) const {
    if (m_new) return true;
    if (!m_timeJournalled) return false;
    const uint64_t end = offset + length;
    if (m_sizeJournalled && offset >= m_journalledSize) return true;
    // With a journalled size of 10000, a write of 2000 bytes at 9000 needs an image of [9000,
    // 10000) only. Without a size record the whole range needs one.
    const uint64_t inside = m_sizeJournalled ? std::min(end, m_journalledSize) : end;
    return InJournalledRange(offset, inside);
}

Result CJournalledImgFile::CheckChange(uint64_t offset, uint64_t length) const {
    if (IsCovered(offset, length)) return RC_OK;
    // A change that no record covers: refused before a byte moves.
    const Result nRet = VO_MAKE(RC_FAILED);
    VO_TRACE_FILE(RememberedPath(), 0, nRet);
    return nRet;
}

Result CJournalledImgFile::WriteAt(uint32_t offsetLow, int32_t offsetHigh, const void* buffer, uint32_t length,
                                   uint32_t* written) {
    Result nRet = RC_OK;
    do {
        const uint64_t offset = (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow;
        VO_CHECK(nRet, CheckChange(offset, length));
        VO_CHECK(nRet, CVoFileEx::WriteAt(offsetLow, offsetHigh, buffer, length, written));
    } while (false);
    return nRet;
}

Result CJournalledImgFile::Write(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        // A sequential write lands at the current position, so that is the range to check.
        VO_CHECK(nRet, CheckChange(Position(), length));
        VO_CHECK(nRet, CVoFileEx::Write(buffer, length, written));
    } while (false);
    return nRet;
}

Result CJournalledImgFile::SetSize(uint64_t size) {
    Result nRet = RC_OK;
    do {
        if (!m_new) {
            if (!m_timeJournalled || !m_sizeJournalled) {
                nRet = CheckChange(size, 1);  // traced as a change no record covers
                // The one-byte probe can pass when size lies in a journalled range, yet a size
                // change still needs both records, so success is turned into a failure here.
                if (Succeeded(nRet)) nRet = VO_ERR(RC_FAILED);
                break;
            }
            // What a cut removes must come back from its before-image.
            if (size < m_journalledSize) VO_CHECK(nRet, CheckChange(size, m_journalledSize - size));
        }
        VO_CHECK(nRet, CVoFileEx::SetSize(size));
    } while (false);
    return nRet;
}

Result CJournalledImgFile::SetTime(uint64_t lastWrite) {
    Result nRet = RC_OK;
    do {
        // The time record alone is enough here, as it holds the value that recovery sets back.
        if (!m_new && !m_timeJournalled) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, CVoFileEx::SetTime(lastWrite));
    } while (false);
    return nRet;
}

Result CJournalledImgFile::Close() {
    // Dropped even if the close below fails: whatever is opened next has to be journalled anew.
    ForgetJournal();
    return CVoFileEx::Close();
}

}  // namespace imgmerge
