/*
 * Lets writing go on from a chosen point inside an image file that already holds data, using the
 * base writer's item sets and its building of head and tail. InitEx binds the file and the
 * journal, SetEndOfFile brings the file, the write position and the data zone descriptor to one
 * place, and UninitEx(true) closes the image behind the last write. The Record methods only hand
 * old state to the journal, so each has to run before the change it covers. Queries and changes
 * are refused until InitEx has succeeded.
 */
#include "ImgMerge/PnImgMerge/image/VoImgWriterEx.h"

#include <cstring>
#include <vector>

#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "frame/Trace.h"

namespace imgmerge {

namespace {
// The same 272 units that recovery reads for a path field, terminator included, so a path has at
// most 271 units.
constexpr uint32_t kJournalPathUnits = 272;
}  // namespace

CVoImgWriterEx::~CVoImgWriterEx() = default;

void CVoImgWriterEx::CloseBeforeDelete() { VO_TRACE_TEMP(UninitEx(false)); }

Result CVoImgWriterEx::InitEx(IVoFile* file, IJournal* journal) {
    Result nRet = RC_OK;
    do {
        if (!file) VO_FAIL(nRet, RC_INVALID_ARG);
        if (IsInitialised()) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, InitItemSetsAndFile(file));
        m_journal = journal;
    } while (false);
    // A second InitEx on a working writer fails too, but must not release the file in use; only a
    // half-made start is cleared.
    if (Failed(nRet) && !IsInitialised()) ReleaseAll();
    return nRet;
}

Result CVoImgWriterEx::UninitEx(bool finish) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised() || !finish) break;
        // The order matters: the padding starts where the tail ends, and the cut uses the write
        // position that the padding has moved.
        VO_CHECK(nRet, WriteTail());
        VO_CHECK(nRet, AlginFile());
        VO_CHECK(nRet, ChangeFileSize());
    } while (false);
    ReleaseAll();
    return nRet;
}

Result CVoImgWriterEx::WriteHeadEx() {
    if (!IsInitialised()) return VO_ERR(RC_NOT_READY);
    return VO_TRACED(WriteHead());
}

Result CVoImgWriterEx::GetHeadSize(uint32_t* size) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        if (!size) VO_FAIL(nRet, RC_INVALID_ARG);
        std::vector<uint8_t> blob;
        // Builds the whole head in memory just to measure it, so the answer follows the item sets
        // as they are now and the file is not touched.
        VO_CHECK(nRet, BuildHeadBlob(blob));
        *size = static_cast<uint32_t>(blob.size());
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::SetEndOfFile(uint64_t position) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        // The file moves first, so a failed seek leaves the write position and the data length as
        // they were. With a data offset of 4096 and a position of 12288 the length becomes 8192;
        // the subtraction is unsigned, so position must not lie before the data offset.
        VO_CHECK(nRet, File()->Seek(LowPart(position), HighPart(position), VO_SEEK_BEGIN, nullptr));
        SetWritePosition(position);
        MutableDataZone().dataLength = position - MutableDataZone().dataOffset;
    } while (false);
    return nRet;
}

// Computed from the descriptor, not from the file's own position; straight after SetEndOfFile(p)
// it gives p again.
Result CVoImgWriterEx::GetFilePos(uint64_t* position) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        if (!position) VO_FAIL(nRet, RC_INVALID_ARG);
        *position = DataZone().dataOffset + DataZone().dataLength;
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::GetDataZone(VoDataZone** zone) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        if (!zone) VO_FAIL(nRet, RC_INVALID_ARG);
        *zone = &MutableDataZone();
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::GetImgFileSize(uint64_t* size) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, File()->GetSize(size));
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::AlginFile() {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        // A write position of 10000 leaves a rest of 1808, so 2288 bytes are added to reach 12288;
        // at a multiple of 4096 nothing is written.
        const uint32_t rest = static_cast<uint32_t>(WritePosition() % kImageAlignment);
        if (rest == 0) break;
        std::vector<uint8_t> padding(kImageAlignment - rest, kPaddingByte);
        uint32_t written = 0;
        VO_CHECK(nRet, WriteBuffered(padding.data(), static_cast<uint32_t>(padding.size()), &written));
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::ChangeFileSize() {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        auto* file = dynamic_cast<CVoFileEx*>(File());
        if (!file) VO_FAIL(nRet, RC_NO_OBJECT);
        // SetSize is virtual: when the file is a CJournalledImgFile, the cut must also pass that
        // class's check against the journal.
        VO_CHECK(nRet, file->SetSize(WritePosition()));
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::GetJournalPath(char16_t* path, uint32_t units) {
    Result nRet = RC_OK;
    do {
        std::memset(path, 0, units * sizeof(char16_t));
        // Counted in bytes, not units: 544 for a 272-unit buffer. GetFileName takes it as the room
        // there is, and the value it leaves is compared with that room, so a path that does not
        // fit is refused rather than journalled cut short.
        uint32_t size = units * sizeof(char16_t);
        VO_CHECK(nRet, File()->GetFileName(path, &size));
        if (size > units * sizeof(char16_t)) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        path[units - 1] = 0;
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::RecordFileSizeLog() {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised() || !m_journal) VO_FAIL(nRet, RC_NOT_READY);
        uint64_t size = 0;
        VO_CHECK(nRet, File()->GetSize(&size));
        char16_t path[kJournalPathUnits];
        VO_CHECK(nRet, GetJournalPath(path, kJournalPathUnits));
        // The size travels as two 32-bit halves: 4 GiB + 5 goes as low 5, high 1.
        VO_CHECK(nRet, m_journal->RecordFileSizeLog(path, LowPart(size), static_cast<uint32_t>(size >> 32)));
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::RecordFileTimeLog() {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised()) VO_FAIL(nRet, RC_NOT_READY);
        auto* file = dynamic_cast<CVoFileEx*>(File());
        if (!file) VO_FAIL(nRet, RC_NO_OBJECT);
        if (!m_journal) VO_FAIL(nRet, RC_NOT_READY);
        uint64_t lastWrite = 0;
        VO_CHECK(nRet, file->GetTime(&lastWrite));
        char16_t path[kJournalPathUnits];
        VO_CHECK(nRet, GetJournalPath(path, kJournalPathUnits));
        VO_CHECK(nRet, m_journal->RecordFileTimeLog(path, &lastWrite));
    } while (false);
    return nRet;
}

Result CVoImgWriterEx::RecordWriteLog(uint64_t offset, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (!IsInitialised() || !m_journal) VO_FAIL(nRet, RC_NOT_READY);
        if (length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        uint64_t position = 0;
        // A seek by 0 from the current place moves nothing and only reports the position to return
        // to.
        VO_CHECK(nRet, File()->Seek(0, 0, VO_SEEK_CURRENT, &position));
        VO_CHECK(nRet,
                 m_journal->RecordWriteFileLog(File(), LowPart(offset), static_cast<uint32_t>(offset >> 32), length));
        // The journal read the old bytes through this file: go back to where writing goes on.
        uint64_t back = 0;
        VO_CHECK(nRet, File()->Seek(LowPart(position), HighPart(position), VO_SEEK_BEGIN, &back));
        // Going on from another place would put the next sequential write over the wrong bytes, so
        // the call fails although the record has been made.
        if (back != position) VO_FAIL(nRet, RC_INVALID_ARG);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
