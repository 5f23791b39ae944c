/*
 * Presents the numbered files of one image set as a single run of stored bytes. Files enter
 * through AddImageFile, or through the host's callback when GetReader misses one, and must carry
 * the same image set record. One file that ends a version is the current file; its table of file
 * lengths maps a stream position to a file number. ReadStored follows that path: choose the
 * current file, find the file, get its reader, check its data zone, read. CheckSpan and FileEnd do
 * not choose a current file themselves, so one must have been chosen before.
 */
#include "imagelib/file/VoImgFileSet.h"

#include <cstring>
#include <limits>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoReaderItems.h"

namespace imgmerge {

namespace {
constexpr uint32_t kFromHead = 1;
constexpr uint32_t kFromTail = 0;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
}  // namespace

// Forgets the files and everything learned from them but keeps the host callback, so the set can
// be filled again without SetFileCallback. Reader pointers obtained from GetReader must not be
// used afterwards.
void CVoImgFileSet::Clear() {
    m_files.clear();
    m_arraySize = 0;
    m_haveRecord = false;
    std::memset(m_imageSetRecord, 0, sizeof(m_imageSetRecord));
    m_currentChosen = false;
    m_current = 0;
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<uint64_t>().swap(m_fileLengths);
    m_haveLastUsed = false;
    m_lastUsed = 0;
    m_haveLastRead = false;
    m_lastRead = 0;
}

Result CVoImgFileSet::SetFileCallback(VoImgCallbackFn function, uintptr_t context) {
    // A null function is refused and an earlier callback stays in force, so a callback once set
    // cannot be removed this way.
    if (!function) return VO_ERR(RC_FAILED);
    m_callback = function;
    m_context = context;
    return RC_OK;
}

// Opens one image file with a reader (converters off) and reads what the set
// needs of it: its image set record and its data zone.
Result CVoImgFileSet::OpenFile(const char16_t* path, ComPtr<CVoImgReader>* reader, VoDataZone* zone, uint8_t* record) {
    Result nRet = RC_OK;
    do {
        ComPtr<CVoImgReader> opened;
        uint64_t size = 0;
        VO_CHECK(nRet, OpenImageReader(path, &opened, &size));
        uint32_t length = 0;
        if (Failed(opened->GetItem(kItemImageSet, record, kImageSetRecordSize, &length, kFromHead)))
            VO_FAIL(nRet, RC_FAILED);  // no image set record: not a file of any set
        VO_CHECK(nRet, opened->GetItem(kItemDataZone, zone, sizeof(*zone), nullptr, kFromTail));
        // A data zone that claims bytes the file does not have is damage; it
        // would also let a read size its buffer from a made-up length.
        if (zone->dataOffset > size || zone->dataLength > size - zone->dataOffset) VO_FAIL(nRet, RC_FAILED);
        // Keeps firstPosition + dataLength within 64 bits, so the end of the zone is always a
        // valid stream position.
        if (zone->firstPosition > kMaxU64 - zone->dataLength) VO_FAIL(nRet, RC_FAILED);
        *reader = opened;
    } while (false);
    return nRet;
}

Result CVoImgFileSet::AddImageFile(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        ComPtr<CVoImgReader> reader;
        VoDataZone zone{};
        uint8_t record[kImageSetRecordSize] = {};
        VO_CHECK(nRet, OpenFile(path, &reader, &zone, record));
        // The first file added fixes the record of the set; every later one must match it byte for
        // byte.
        if (m_haveRecord && std::memcmp(record, m_imageSetRecord, kImageSetRecordSize) != 0)
            VO_FAIL(nRet, RC_FAILED);  // a file of another image set
        try {
            // The key is the number in the file's own data zone, not one given by the caller. A
            // file with a known number replaces the entry, which is also how a closed file gets
            // its reader back.
            Entry& entry = m_files[zone.fileNumber];
            entry.path = path;
            entry.reader = reader;
            entry.zone = zone;
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // One more than the highest number seen: files 0 and 4 give 5, and GetReader treats 1 to 3
        // as known but absent. The sum is made in 64 bits, because number 0xFFFFFFFF would wrap to
        // 0 in 32.
        if (uint64_t{zone.fileNumber} + 1 > m_arraySize) m_arraySize = uint64_t{zone.fileNumber} + 1;
        if (!m_haveRecord) {
            std::memcpy(m_imageSetRecord, record, kImageSetRecordSize);
            m_haveRecord = true;
        }
    } while (false);
    return nRet;
}

// The file that ends a version is recognised by having all three of these tail items. The null
// buffer asks for the length alone, and an item whose length stays 0 counts as missing.
bool CVoImgFileSet::Qualifies(CVoImgReader* reader) {
    for (const uint32_t identifier : {kItemFileLengths, kItemDataEntry, kItemVersionRecords}) {
        uint32_t length = 0;
        reader->GetItem(identifier, nullptr, 0, &length, kFromTail);
        if (length == 0) return false;
    }
    return true;
}

Result CVoImgFileSet::LoadFileLengths(CVoImgReader* reader, std::vector<uint64_t>* lengths) {
    Result nRet = RC_OK;
    do {
        uint32_t bytes = 0;
        reader->GetItem(kItemFileLengths, nullptr, 0, &bytes, kFromTail);
        // The table holds one 64-bit length per file, so 24 bytes describe files 0 to 2. A
        // remainder means a damaged table.
        if (bytes == 0 || bytes % sizeof(uint64_t) != 0) VO_FAIL(nRet, RC_BAD_DATA);
        try {
            lengths->assign(bytes / sizeof(uint64_t), 0);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, reader->GetItem(kItemFileLengths, lengths->data(), bytes, nullptr, kFromTail));
    } while (false);
    return nRet;
}

Result CVoImgFileSet::SelectCurrent(uint32_t fileNumber) {
    Result nRet = RC_OK;
    do {
        if (m_currentChosen && m_current == fileNumber) break;  // already shown
        CVoImgReader* reader = nullptr;
        VO_CHECK(nRet, GetReader(fileNumber, &reader));
        if (!Qualifies(reader)) VO_FAIL(nRet, RC_BAD_DATA);  // not the last file of a version
        // Loaded into a local table and swapped in after success, so a failure leaves the former
        // current file and its table together.
        std::vector<uint64_t> lengths;
        VO_CHECK(nRet, LoadFileLengths(reader, &lengths));
        m_fileLengths.swap(lengths);
        m_current = fileNumber;
        m_currentChosen = true;
    } while (false);
    return nRet;
}

Result CVoImgFileSet::EnsureCurrent() {
    Result nRet = RC_OK;
    do {
        if (m_currentChosen) break;
        bool found = false;
        // Goes from the highest file number down, so the latest version end is chosen. Entries
        // whose reader was closed are passed over rather than requested again.
        for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
            if (!it->second.reader || !Qualifies(it->second.reader.Get())) continue;
            found = true;
            // The search ends here whatever the result: an error in this file is returned and no
            // earlier version is tried in its place.
            nRet = VO_TRACED(SelectCurrent(it->first));
            break;
        }
        if (!found) VO_FAIL(nRet, RC_BAD_FILE_SIZE);  // no last file of a version among the files
    } while (false);
    return nRet;
}

Result CVoImgFileSet::GetCurrentItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length,
                                     bool fromHead) {
    Result nRet = RC_OK;
    do {
        // Cleared first, so a failure before GetItem does not leave an old length with the caller.
        if (length) *length = 0;
        VO_CHECK(nRet, EnsureCurrent());
        CVoImgReader* reader = nullptr;
        VO_CHECK(nRet, GetReader(m_current, &reader));
        nRet = reader->GetItem(identifier, buffer, size, length, fromHead ? kFromHead : kFromTail);
    } while (false);
    return nRet;
}

void CVoImgFileSet::CloseLastUsed() {
    if (!m_haveLastUsed) return;
    const auto it = m_files.find(m_lastUsed);
    // Just the reader goes. The entry keeps its path and data zone, which CheckSpan, GetDataZone
    // and GetLastReadFileName still use.
    if (it != m_files.end()) it->second.reader.Reset();
    m_haveLastUsed = false;
}

Result CVoImgFileSet::RequestFile(uint32_t fileNumber) {
    Result nRet = RC_OK;
    do {
        // Done before the host is asked, so a plain reader pointer from an earlier GetReader call
        // may no longer be valid after a request, even if the request fails.
        CloseLastUsed();
        std::memset(m_request, 0, sizeof(m_request));
        StoreLe32(m_request + 4, fileNumber);
        VO_CHECK(nRet, m_callback(m_context, kImgCallbackSupplyFile, m_request));
        // The host's path may fill its field: terminate it here.
        char16_t path[kImgRequestPathUnits + 1] = {};
        std::memcpy(path, m_request + kImgRequestPathOffset, kImgRequestPathUnits * sizeof(char16_t));
        // Adds whatever file the host named, under that file's own number; GetReader checks
        // afterwards whether it is the one wanted.
        VO_CHECK(nRet, AddImageFile(path));
    } while (false);
    return nRet;
}

// The pointer returned is borrowed: the set holds the reference, and callers must not release it
// or keep it across a call that may request another file.
Result CVoImgFileSet::GetReader(uint32_t fileNumber, CVoImgReader** reader) {
    Result nRet = RC_OK;
    do {
        auto it = m_files.find(fileNumber);
        // An entry without a reader is a file closed by CloseLastUsed; it is requested from the
        // host like one never added.
        if (it == m_files.end() || !it->second.reader) {
            if (!m_callback) {
                // Inside the set's known numbers the file was not added: the
                // merge of selected versions skips blocks that lie there.
                if (fileNumber < m_arraySize) VO_FAIL(nRet, RC_NOT_PRESENT);
                VO_FAIL(nRet, RC_NOT_READY);
            }
            VO_CHECK(nRet, RequestFile(fileNumber));
            it = m_files.find(fileNumber);
            if (it == m_files.end() || !it->second.reader) VO_FAIL(nRet, RC_NOT_PRESENT);  // the host gave another file
        }
        // Marks this file as the one to close at the next request. Other open files stay open.
        m_haveLastUsed = true;
        m_lastUsed = fileNumber;
        *reader = it->second.reader.Get();
    } while (false);
    return nRet;
}

Result CVoImgFileSet::FindFile(uint64_t position, uint32_t* fileNumber) const {
    Result nRet = RC_OK;
    do {
        if (!m_currentChosen) VO_FAIL(nRet, RC_NOT_READY);
        uint64_t start = 0;
        bool found = false;
        // The index in the table is the file number. With lengths 100, 50 and 200, position 120 is
        // not below 100 but is below 150, so file 1 is found; position 350 lies past the end. A
        // file of length 0 is never chosen.
        for (size_t k = 0; k < m_fileLengths.size(); ++k) {
            const uint64_t length = m_fileLengths[k];
            if (length > kMaxU64 - start) break;  // a table that overflows ends here
            if (position < start + length) {
                *fileNumber = static_cast<uint32_t>(k);
                found = true;
                break;
            }
            start += length;
        }
        if (!found) VO_FAIL(nRet, RC_POSITION_NOT_FOUND);
    } while (false);
    return nRet;
}

Result CVoImgFileSet::CheckSpan(uint64_t position, uint64_t length) {
    Result nRet = RC_OK;
    do {
        uint64_t end = 0;
        VO_CHECK(nRet, FileEnd(position, &end));
        // FindFile has placed the position below `end`, so the subtraction cannot wrap.
        if (length > end - position) VO_FAIL(nRet, RC_BAD_DATA);  // would run into the next file
        uint32_t fileNumber = 0;
        VO_CHECK(nRet, FindFile(position, &fileNumber));
        // A file known but closed is enough, since its zone was kept; the host is asked just for a
        // file without an entry.
        if (m_files.find(fileNumber) == m_files.end()) {
            CVoImgReader* reader = nullptr;
            VO_CHECK(nRet, GetReader(fileNumber, &reader));
        }
        // The file's own zone, which its real size bounds, not the table's length.
        const VoDataZone& zone = m_files[fileNumber].zone;
        if (position < zone.firstPosition) VO_FAIL(nRet, RC_BAD_DATA);
        // With firstPosition 1000 and dataLength 500, position 1400 gives offset 400 and allows at
        // most 100 bytes. Testing the offset first keeps the next subtraction from wrapping.
        const uint64_t offset = position - zone.firstPosition;
        if (offset > zone.dataLength || length > zone.dataLength - offset) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CVoImgFileSet::FileEnd(uint64_t position, uint64_t* end) const {
    Result nRet = RC_OK;
    do {
        if (!end) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t fileNumber = 0;
        VO_CHECK(nRet, FindFile(position, &fileNumber));
        uint64_t start = 0;
        // These sums cannot overflow: FindFile has already checked the same lengths up to and
        // including this file.
        for (uint32_t k = 0; k < fileNumber; ++k) start += m_fileLengths[k];
        *end = start + m_fileLengths[fileNumber];
    } while (false);
    return nRet;
}

bool CVoImgFileSet::IsInOneFile(uint64_t position, uint64_t length) const {
    uint64_t start = 0;
    for (const uint64_t fileLength : m_fileLengths) {
        if (fileLength > kMaxU64 - start) return false;  // a table that overflows ends here
        // The first file that ends behind the position decides. With lengths 100 and 50, position
        // 120 allows 30 bytes and refuses 31. Before a current file is chosen the table is empty
        // and the answer is false.
        if (position < start + fileLength) return length <= start + fileLength - position;
        start += fileLength;
    }
    return false;
}

Result CVoImgFileSet::ReadStored(uint64_t position, void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!buffer || length == 0 || !read) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, EnsureCurrent());
        uint32_t fileNumber = 0;
        VO_CHECK(nRet, FindFile(position, &fileNumber));
        CVoImgReader* reader = nullptr;
        VO_CHECK(nRet, GetReader(fileNumber, &reader));
        // Noted before the checks and the read, so GetLastReadFileName can name the file in which
        // a read failed.
        m_haveLastRead = true;
        m_lastRead = fileNumber;
        // GetReader has succeeded, so the entry exists and the index operator does not insert an
        // empty one.
        const VoDataZone& zone = m_files[fileNumber].zone;
        if (position < zone.firstPosition) VO_FAIL(nRet, RC_BAD_DATA);
        const uint64_t offset = position - zone.firstPosition;
        if (offset > zone.dataLength || length > zone.dataLength - offset) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, reader->ReadData(offset, buffer, length, read));
    } while (false);
    return nRet;
}

Result CVoImgFileSet::GetLastReadFileName(char16_t* buffer, uint32_t* size) const {
    Result nRet = RC_OK;
    do {
        if (!m_haveLastRead) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || !size) VO_FAIL(nRet, RC_INVALID_ARG);
        const auto it = m_files.find(m_lastRead);
        if (it == m_files.end()) VO_FAIL(nRet, RC_NOT_READY);
        const uint64_t bytes = (uint64_t{it->second.path.size()} + 1) * sizeof(char16_t);
        if (bytes > 0xFFFFFFFFu) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        // A buffer that is too small still gives RC_OK with the needed size in *size, as in
        // CVoFile::GetFileName.
        if (*size >= bytes) std::memcpy(buffer, it->second.path.c_str(), bytes);
        *size = static_cast<uint32_t>(bytes);
    } while (false);
    return nRet;
}

Result CVoImgFileSet::GetDataZone(uint32_t fileNumber, VoDataZone* zone) const {
    Result nRet = RC_OK;
    do {
        if (!zone) VO_FAIL(nRet, RC_INVALID_ARG);
        const auto it = m_files.find(fileNumber);
        // Needs the entry, not an open reader, so the zone of a file closed in the meantime is
        // still given.
        if (it == m_files.end()) VO_FAIL(nRet, RC_NOT_READY);
        *zone = it->second.zone;
    } while (false);
    return nRet;
}

bool CVoImgFileSet::IsOpen(uint32_t fileNumber) const {
    const auto it = m_files.find(fileNumber);
    // False both for a number never added and for a file whose reader was closed; GetDataZone
    // tells the two apart.
    return it != m_files.end() && it->second.reader;
}

}  // namespace imgmerge
