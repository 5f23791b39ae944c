// CVoImgFileSet: the image files an image user reads through, one reader per
// image file number, and the data stream that runs across them.
//
// The current file is the last image file of the version the user shows:
// head items, the data entry and the file-length table (tail item 0x200202)
// always come from it.  Only a file whose tail holds items 0x200202, 0x200101
// and 0x200100 can be current; when none was chosen, the first use takes the
// highest file number that qualifies.
//
// Stream position p lies in file k when the lengths of files 0..k-1 add up to
// at most p and with file k's length to more than p.  A read never spans two
// files (blocks never do, the maker keeps every write in one file).
//
// With a file callback set, a missing file is asked for by number (kind 2,
// a 1092-byte request block whose word 1 is the file number; the host puts
// the path at byte 8).  The reader used last is closed first, so at most one
// file is open at a time, as suits files on removable media.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"

namespace imgmerge {

// Head item 0x200000: equal in every file of one image set.
constexpr uint32_t kImageSetRecordSize = 176;
// The block of a file request (kind 2) and of a CRC report (kind 12).
constexpr uint32_t kImgRequestBlockSize = 1092;
constexpr uint32_t kImgRequestPathOffset = 8;
constexpr uint32_t kImgRequestPathUnits = 272;

class CVoImgFileSet {
public:
    CVoImgFileSet() = default;
    CVoImgFileSet(const CVoImgFileSet&) = delete;
    CVoImgFileSet& operator=(const CVoImgFileSet&) = delete;

    // Opens the file read-only with a reader over it and keeps the reader
    // under the file's number (a file of that number already held is
    // replaced).  0x009 for a null path; 0x001 for a file whose image set
    // record differs from the first file's, lacks it, or whose data zone lies
    // outside the file.  A refused file leaves the set as it was.
    Result AddImageFile(const char16_t* path);
    // Closes every reader and forgets files, current file and lengths; the
    // file callback stays.
    void Clear();

    // 0x001 for a null function.
    Result SetFileCallback(VoImgCallbackFn function, uintptr_t context);

    // Chooses the highest qualifying file when none was chosen; 0x084 when no
    // file qualifies.
    Result EnsureCurrent();
    // Makes `fileNumber` the current file.  The file must be held or
    // obtainable through the callback and qualify (else 0x00C); its
    // file-length table is loaded.  On failure the choice stays as it was.
    Result SelectCurrent(uint32_t fileNumber);
    bool HasCurrent() const { return m_currentChosen; }
    uint32_t CurrentFileNumber() const { return m_current; }

    // A head (fromHead) or tail item of the current file, with the reader's
    // size rules (a size query fails but reports the length).  Size queries
    // are expected answers and not traced here.
    Result GetCurrentItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length, bool fromHead);
    // The current file's file-length table (valid once a current file is chosen).
    const std::vector<uint64_t>& FileLengths() const { return m_fileLengths; }

    // Raw bytes [position, position + length) of the data stream.
    // 0x10E beyond the last file; 0x970 for a file inside the known range that
    // is not held (no callback), 0x005 for one beyond it; 0x00C for a range
    // that leaves the file's data zone.
    Result ReadStored(uint64_t position, void* buffer, uint32_t length, uint32_t* read);
    // Whether [position, position + length) lies in the data zone of one
    // file, in bytes that file really holds (0x00C / 0x10E otherwise), without
    // reading data: the length table may give a file more than it holds.  A
    // file not held yet is asked for as the read would ask for it (0x970 or
    // 0x005 without a callback, as for the read).  Lets a caller refuse an
    // absurd length before it allocates for it.
    Result CheckSpan(uint64_t position, uint64_t length);
    // The same as a question: true when the span lies in one file of the
    // current file's length table (false before a current file is chosen).
    bool IsInOneFile(uint64_t position, uint64_t length) const;
    // The stream position where the file that holds `position` ends: the
    // first position a read that begins at `position` cannot reach.  0x10E
    // beyond the last file.
    Result FileEnd(uint64_t position, uint64_t* end) const;
    // The path of the file that served the last read, as IVoFile::GetFileName
    // gives it (size in bytes); 0x005 before the first read.
    Result GetLastReadFileName(char16_t* buffer, uint32_t* size) const;

    // The data zone a held file's tail gave (kept while its reader is
    // closed); 0x005 for a file that is not held.
    Result GetDataZone(uint32_t fileNumber, VoDataZone* zone) const;
    // Whether a reader for the file number is open now.
    bool IsOpen(uint32_t fileNumber) const;
    // Number of files held (open or closed after a callback exchange).
    size_t FileCount() const { return m_files.size(); }

private:
    struct Entry {
        ComPtr<CVoImgReader> reader;  // null while closed
        VoDataZone zone{};            // kept while the reader is closed
        std::u16string path;
    };

    Result OpenFile(const char16_t* path, ComPtr<CVoImgReader>* reader, VoDataZone* zone, uint8_t* record);
    Result GetReader(uint32_t fileNumber, CVoImgReader** reader);
    Result RequestFile(uint32_t fileNumber);
    Result LoadFileLengths(CVoImgReader* reader, std::vector<uint64_t>* lengths);
    Result FindFile(uint64_t position, uint32_t* fileNumber) const;
    static bool Qualifies(CVoImgReader* reader);
    void CloseLastUsed();

    std::map<uint32_t, Entry> m_files;
    uint64_t m_arraySize = 0;  // highest file number held + 1
    bool m_haveRecord = false;
    uint8_t m_imageSetRecord[kImageSetRecordSize] = {};

    bool m_currentChosen = false;
    uint32_t m_current = 0;
    std::vector<uint64_t> m_fileLengths;

    VoImgCallbackFn m_callback = nullptr;
    uintptr_t m_context = 0;
    uint8_t m_request[kImgRequestBlockSize] = {};

    bool m_haveLastUsed = false;
    uint32_t m_lastUsed = 0;
    bool m_haveLastRead = false;
    uint32_t m_lastRead = 0;
};

}  // namespace imgmerge
