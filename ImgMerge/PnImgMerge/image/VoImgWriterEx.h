// CVoImgWriterEx: rewrites an existing image file in place.
//
// No cache and no size check: writes go straight to the file (a CVoFileEx,
// whose own write retry applies).  The caller may move the write position
// back to where the old data area is to end (SetEndOfFile), rewrite the head
// at offset 0 (WriteHeadEx, after checking GetHeadSize), append data and
// finish with UninitEx(true): tail, 0xFF padding to a multiple of 4096, and
// the file cut there.
//
// The writer never journals by itself: before each change to a file that
// existed before the merge, the caller journals it with RecordFileTimeLog,
// RecordFileSizeLog or RecordWriteLog (into the journal given at InitEx), and
// makes the change only when that succeeded.
#pragma once

#include <cstdint>

#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "imagelib/file/VoImgWriter.h"

namespace imgmerge {

class CVoImgWriterEx : public CVoImgWriter {
public:
    CVoImgWriterEx() = default;

    // The file may hold data already; the Record... calls go to `journal`
    // (none: they are refused with 0x005).  0x009 for a null file, 0x001 when
    // initialised already.
    Result InitEx(IVoFile* file, IJournal* journal = nullptr);
    // finish: write the tail, pad to a multiple of 4096 and cut the file at
    // the write position, stopping at the first failure.  In every case the
    // file is released and the writer emptied.
    Result UninitEx(bool finish);

    // Writes the head at offset 0 (also into an existing file); 0x005 when not
    // initialised.
    Result WriteHeadEx();
    // The size the head would have if written now.
    Result GetHeadSize(uint32_t* size);
    // Continues writing at `position` (the end of the data area that stays);
    // the data length becomes position - data area offset.  The file's size is
    // not changed here.
    Result SetEndOfFile(uint64_t position);
    // Data area offset + data length.
    Result GetFilePos(uint64_t* position);
    // The live data zone descriptor, valid until UninitEx.
    Result GetDataZone(VoDataZone** zone);
    Result GetImgFileSize(uint64_t* size);

    // 0xFF up to the next multiple of 4096 of the write position.
    Result AlginFile();
    // Cuts or extends the file at the write position (the file must be a CVoFileEx).
    Result ChangeFileSize();

    // Journals the file's size and path before the size changes.
    Result RecordFileSizeLog();
    // Journals the file's last-write time and path before the first change.
    Result RecordFileTimeLog();
    // Journals the bytes [offset, offset + length) before they are overwritten;
    // the file's position is kept.  0x009 for a zero length.
    Result RecordWriteLog(uint64_t offset, uint32_t length);

protected:
    ~CVoImgWriterEx() override;
    // A rewrite that was not finished explicitly is abandoned: nothing more is
    // written to a file whose changes the caller journals.
    void CloseBeforeDelete() override;

private:
    IJournal* m_journal = nullptr;
    Result GetJournalPath(char16_t* path, uint32_t units);
};

}  // namespace imgmerge
