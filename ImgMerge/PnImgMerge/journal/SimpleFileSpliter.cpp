/*
 * Presents a row of size-limited piece files as one stream of bytes, with an index file that lists
 * the pieces' numbers in stream order. StoreNames prepares both Create, which starts a new stream
 * with its first piece, and Open, which takes up an existing one for reading only. Read and Write
 * divide the stream position by m_maxFileSize to get a piece and an offset, so each piece before
 * the last has to be exactly that long and a reader needs the writer's size. Written pieces are
 * remembered until Flush syncs them, and Close has to come before the object is used for another
 * stream.
 */
#include "ImgMerge/PnImgMerge/journal/SimpleFileSpliter.h"

#include <cstring>
#include <new>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogBatch.h"
#include "imagelib/format/LittleEndian.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

constexpr uint32_t kNameTries = 10000;
// Largest index read: 16 Mi pieces.
constexpr uint64_t kMaxIndexBytes = 0x4000000;

// Copies a NUL-terminated text into a fixed array; false when it does not fit.
bool CopyText(char16_t* out, uint32_t units, const char16_t* text) {
    const size_t length = plat::U16Length(text);
    if (length >= units) return false;
    std::memcpy(out, text, length * sizeof(char16_t));
    out[length] = u'\0';
    return true;
}

std::u16string FolderWithSeparator(const char16_t* folder) {
    std::u16string s(folder);
    if (s.empty() || s.back() != u'/') s.push_back(u'/');
    return s;
}

std::u16string Hex8(uint32_t n) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string s(8, u'0');
    // Digits are filled from the right: 0x1A puts 'A' in place 7 and '1' in place 6, giving
    // "0000001A".
    for (int i = 7; i >= 0; --i, n >>= 4) s[static_cast<size_t>(i)] = kDigits[n & 0xF];
    return s;
}

Result CopyPath(const std::u16string& path, char16_t* out, uint32_t units) {
    if (!out || path.size() >= units || path.size() >= kPathUnits) return VO_ERR(RC_BUFFER_TOO_SMALL);
    std::memcpy(out, path.data(), path.size() * sizeof(char16_t));
    out[path.size()] = u'\0';
    return RC_OK;
}

// Whether exactly this path names something; a missing one is a plain false.
Result PathExists(const char16_t* path, bool* exists) {
    if (plat::GetFileAttributes(path) != plat::INVALID_FILE_ATTRIBUTES) {
        *exists = true;
        return RC_OK;
    }
    const uint32_t error = plat::GetLastError();
    // Only these two errors show that the name is free. Any other failure, such as denied access,
    // is passed up, since calling the path missing could let a caller take a name already in use.
    if (error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND) {
        *exists = false;
        return RC_OK;
    }
    const Result nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
    VO_TRACE_FILE(path, error, nRet);
    return nRet;
}

}  // namespace

Result CSimpleFileSpliter::NewFile(ComPtr<CVoFileEx>* file) const {
    file->Reset(new (std::nothrow) CVoFileEx(m_host));
    return *file ? RC_OK : VO_ERR(RC_NO_MEMORY);
}

CSimpleFileSpliter::CSimpleFileSpliter() { Clear(); }

CSimpleFileSpliter::~CSimpleFileSpliter() { Close(); }

// Resets what belongs to one stream. The piece size, the journal, the host link and the temporary
// flag are settings of the object and are left alone, so they stay in force for the next Create or
// Open.
void CSimpleFileSpliter::Clear() {
    std::memset(m_folder, 0, sizeof(m_folder));
    std::memset(m_prefix, 0, sizeof(m_prefix));
    std::memset(m_extension, 0, sizeof(m_extension));
    m_createFlag = 0;
    m_readOnly = false;
    m_nameCounter = 0;
    m_size = 0;
    m_position = 0;
    m_dirtyPieces.clear();
}

Result CSimpleFileSpliter::BuildIndexPath(const char16_t* folder, const char16_t* prefix, const char16_t* extension,
                                          char16_t* out, uint32_t units) {
    if (!folder || !prefix || !extension) return VO_ERR(RC_INVALID_ARG);
    return VO_TRACED(CopyPath(FolderWithSeparator(folder) + prefix + extension, out, units));
}

Result CSimpleFileSpliter::BuildPiecePath(const char16_t* folder, const char16_t* prefix, const char16_t* extension,
                                          uint32_t number, char16_t* out, uint32_t units) {
    if (!folder || !prefix || !extension) return VO_ERR(RC_INVALID_ARG);
    return VO_TRACED(CopyPath(FolderWithSeparator(folder) + prefix + Hex8(number) + extension, out, units));
}

// Has to be called before the stream is used, and the size left unchanged while it is open:
// existing pieces were cut with the old size, and a new one would send positions to the wrong
// piece.
Result CSimpleFileSpliter::SetMaxFileSize(uint32_t size, IJournal* journal) {
    m_maxFileSize = size;
    m_journal = journal;
    return RC_OK;
}

Result CSimpleFileSpliter::StoreNames(const char16_t* folder, const char16_t* prefix, const char16_t* extension) {
    Result nRet = RC_OK;
    do {
        if (!folder || !prefix || !extension || extension[0] != u'.') VO_FAIL(nRet, RC_INVALID_ARG);
        // Refused before Clear, so a stream still open keeps its names and position. m_indexFile
        // is tested as well because a Create or Open that failed halfway can leave it set; Close
        // releases it.
        if (IsOpen() || m_indexFile) VO_FAIL(nRet, RC_UNSUPPORTED);
        if (m_maxFileSize == 0) VO_FAIL(nRet, RC_UNSUPPORTED);
        Clear();
        if (!CopyText(m_folder, kPathUnits, folder) || !CopyText(m_prefix, kPathUnits, prefix) ||
            !CopyText(m_extension, kPathUnits, extension))
            VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::Create(const char16_t* folder, const char16_t* prefix, const char16_t* extension,
                                  uint8_t flag) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, StoreNames(folder, prefix, extension));
        m_createFlag = flag;
        char16_t indexPath[kPathUnits];
        VO_CHECK(nRet, BuildIndexPath(m_folder, m_prefix, m_extension, indexPath, kPathUnits));
        // A new stream: a stale index of the same name (its numbers must not
        // follow ours) goes first, and ours is made as new.
        bool stale = false;
        VO_CHECK(nRet, PathExists(indexPath, &stale));
        if (stale) VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(indexPath));
        char16_t pieceName[kPathUnits];
        // Pieces left by an earlier stream are not deleted here; the search steps over their
        // names. The name is needed this early because the journal must have it before the file
        // exists.
        VO_CHECK(nRet, GetUnusedFileName(pieceName, kPathUnits));
        if (m_journal) {
            // Both creations are journalled before either file exists, in one batch.
            CTrackLogBatch batch(*m_journal);
            VO_CHECK(nRet, batch.Begin());
            VO_CHECK(nRet, m_journal->RecordCreateFileLog(indexPath));
            VO_CHECK(nRet, m_journal->RecordCreateFileLog(pieceName));
            VO_CHECK(nRet, batch.Commit());
        }
        // Both entries become durable with one sync of the folder, below.
        VO_CHECK(nRet, NewFile(&m_indexFile));
        VO_CHECK(nRet, m_indexFile->Open(indexPath, VO_OPEN_READWRITE_NEW_DEFERRED));
        VO_CHECK(nRet, AddPiece(pieceName, VO_OPEN_READWRITE_NEW_DEFERRED));
        if (!m_temporary) VO_CHECK(nRet, CMergerPublicFunc::SyncFolder(m_folder));
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::Open(const char16_t* folder, const char16_t* prefix, const char16_t* extension) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, StoreNames(folder, prefix, extension));
        m_readOnly = true;
        char16_t indexPath[kPathUnits];
        VO_CHECK(nRet, BuildIndexPath(m_folder, m_prefix, m_extension, indexPath, kPathUnits));
        VO_CHECK(nRet, NewFile(&m_indexFile));
        VO_CHECK(nRet, m_indexFile->Open(indexPath, VO_OPEN_READ));
        VO_CHECK(nRet, OpenAllSplitFile());
    } while (false);
    return nRet;
}

// Syncs nothing itself: Clear drops the list of pieces awaiting a flush, so a caller that needs
// its data durable calls Flush first. On a stream already closed there is nothing left to release,
// and it succeeds.
Result CSimpleFileSpliter::Close() {
    m_pieces.clear();  // each piece closes on its last release
    m_indexFile.Reset();
    Clear();
    return RC_OK;
}

// Tries numbers upward from m_nameCounter and leaves the counter one past the number found, which
// RecordFileIndex relies on: if the names of 0 and 1 are taken, the name of 2 is returned and the
// counter is 3. After kNameTries taken names it gives up with RC_FAILED. Nothing is reserved; the
// file still has to be created.
Result CSimpleFileSpliter::GetUnusedFileName(char16_t* name, uint32_t units) {
    Result nRet = RC_OK;
    bool found = false;
    do {
        for (uint32_t i = 0; i < kNameTries && !found; ++i) {
            const uint32_t number = m_nameCounter++;
            VO_CHECK(nRet, GetIndexFileName(name, units, number));
            bool exists = true;
            VO_CHECK(nRet, PathExists(name, &exists));
            found = !exists;
        }
        // A failed check inside the for loop leaves only that loop; without this test the failure
        // would be overwritten with RC_FAILED.
        if (Failed(nRet)) break;
        if (!found) VO_FAIL(nRet, RC_FAILED);
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::GetIndexFileName(char16_t* name, uint32_t units, uint32_t number) const {
    return VO_TRACED(BuildPiecePath(m_folder, m_prefix, m_extension, number, name, units));
}

Result CSimpleFileSpliter::CreateNewFile() {
    Result nRet = RC_OK;
    do {
        char16_t name[kPathUnits];
        VO_CHECK(nRet, GetUnusedFileName(name, kPathUnits));
        if (m_journal) VO_CHECK(nRet, m_journal->RecordCreateFileLog(name));
        VO_CHECK(nRet, AddPiece(name, m_temporary ? VO_OPEN_READWRITE_NEW_DEFERRED : VO_OPEN_READWRITE_NEW));
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::AddPiece(const char16_t* name, uint32_t mode) {
    Result nRet = RC_OK;
    do {
        ComPtr<CVoFileEx> piece;
        VO_CHECK(nRet, NewFile(&piece));
        VO_CHECK(nRet, piece->Open(name, mode));
        // Keys run 0, 1, 2 without gaps and give the place in the stream; the number in the file
        // name may be higher when taken names were skipped.
        const uint64_t next = m_pieces.size();
        m_pieces.emplace(next, std::move(piece));
        // The number is listed only once the file exists, so a process that stops in between
        // leaves a piece missing from the index rather than an index naming a missing piece.
        VO_CHECK(nRet, RecordFileIndex());
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::RecordFileIndex() {
    Result nRet = RC_OK;
    do {
        uint8_t bytes[4];
        // GetUnusedFileName moved the counter past the number it chose, hence the minus one; no
        // other search may run between that call and this one.
        StoreLe32(bytes, m_nameCounter - 1);
        uint32_t written = 0;
        VO_CHECK(nRet, m_indexFile->Write(bytes, sizeof(bytes), &written));
        if (written != sizeof(bytes)) VO_FAIL(nRet, RC_WRITE_FAILED);
        // Nobody reads a temporary stream's index after a crash.
        if (!m_temporary) VO_CHECK(nRet, m_indexFile->Flush());
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::ReadFileIndex(std::vector<uint32_t>* numbers) {
    return VO_TRACED(ReadNumbers(m_indexFile.Get(), numbers));
}

Result CSimpleFileSpliter::ReadNumbers(CVoFileEx* file, std::vector<uint32_t>* numbers) {
    Result nRet = RC_OK;
    do {
        numbers->clear();
        uint64_t size = 0;
        VO_CHECK(nRet, file->GetSize(&size));
        // A number cut short by a failed append named a piece that was just
        // created and holds nothing yet: it is passed over.
        size -= size % 4;
        // Tested before the vector is sized, so a damaged index cannot ask for a huge allocation,
        // and the cast to 32 bits below loses nothing. A size of 10 bytes has become 8 by now,
        // which is two numbers.
        if (size > kMaxIndexBytes) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (size != 0) {
            uint32_t read = 0;
            VO_CHECK(nRet, file->Seek(0, 0, VO_SEEK_BEGIN, nullptr));
            VO_CHECK(nRet, file->Read(bytes.data(), static_cast<uint32_t>(size), &read));
            if (read != size) VO_FAIL(nRet, RC_READ_FAILED);
        }
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) numbers->push_back(LoadLe32(bytes.data() + i));
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::ReadIndexNumbers(const char16_t* indexPath, std::vector<uint32_t>* numbers) {
    Result nRet = RC_OK;
    do {
        if (!indexPath || !numbers) VO_FAIL(nRet, RC_INVALID_ARG);
        numbers->clear();
        bool exists = false;
        VO_CHECK(nRet, PathExists(indexPath, &exists));
        if (!exists) break;
        ComPtr<CVoFileEx> file(new (std::nothrow) CVoFileEx());  // read only: no write to retry
        if (!file) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, file->Open(indexPath, VO_OPEN_READ));
        VO_CHECK(nRet, ReadNumbers(file.Get(), numbers));
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::OpenAllSplitFile() {
    Result nRet = RC_OK;
    do {
        std::vector<uint32_t> numbers;
        VO_CHECK(nRet, ReadFileIndex(&numbers));
        // The order in the index is the order in the stream: numbers 0 and 3 become the pieces 0
        // and 1. One missing piece fails the whole Open, since the bytes behind it would move to
        // wrong positions.
        for (const uint32_t number : numbers) {
            char16_t name[kPathUnits];
            VO_CHECK(nRet, GetIndexFileName(name, kPathUnits, number));
            ComPtr<CVoFileEx> piece;
            VO_CHECK(nRet, NewFile(&piece));
            VO_CHECK(nRet, piece->Open(name, VO_OPEN_READ));
            uint64_t size = 0;
            VO_CHECK(nRet, piece->GetSize(&size));
            m_size += size;
            const uint64_t next = m_pieces.size();
            m_pieces.emplace(next, std::move(piece));
        }
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::Seek(int64_t offset, uint32_t method, uint64_t* position) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_NOT_READY);
        int64_t base = 0;
        if (method == VO_SEEK_BEGIN) base = 0;
        else if (method == VO_SEEK_CURRENT) base = static_cast<int64_t>(m_position);
        else if (method == VO_SEEK_END) base = static_cast<int64_t>(m_size);
        else VO_FAIL(nRet, RC_INVALID_ARG);
        int64_t target = 0;
        if (__builtin_add_overflow(base, offset, &target)) VO_FAIL(nRet, RC_INVALID_ARG);
        // The end itself is allowed, as that is where appending starts: with 100 bytes,
        // VO_SEEK_END with -10 gives 90, with 0 gives 100, and with 1 is refused. A write
        // therefore cannot leave a gap behind the end.
        if (target < 0 || static_cast<uint64_t>(target) > m_size) VO_FAIL(nRet, RC_INVALID_ARG);
        m_position = static_cast<uint64_t>(target);
        if (position) *position = m_position;
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::Read(void* buffer, uint32_t length, uint32_t* read) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_position > m_size) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        const uint64_t remaining = m_size - m_position;
        // A read reaching past the end is cut short and succeeds: at 90 of 100 bytes a request for
        // 64 gives 10, and at 100 it gives 0. Callers have to look at *read.
        const uint32_t todo = remaining < length ? static_cast<uint32_t>(remaining) : length;
        if (todo != 0)
            VO_CHECK(nRet, SplitRead(m_position / m_maxFileSize, m_position % m_maxFileSize,
                                     static_cast<uint8_t*>(buffer), todo));
        m_position += todo;
        if (read) *read = todo;
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::Write(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_position > m_size) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        if (m_readOnly) VO_FAIL(nRet, RC_UNSUPPORTED);
        VO_CHECK(nRet, SplitWrite(m_position / m_maxFileSize, m_position % m_maxFileSize, length,
                                  static_cast<const uint8_t*>(buffer)));
        // Position and size move only after all chunks are written; a write that fails halfway
        // leaves both as they were, though some bytes may already be in the pieces.
        m_position += length;
        if (m_position > m_size) m_size = m_position;
        if (written) *written = length;
    } while (false);
    return nRet;
}

// With pieces of 100 bytes, 120 bytes at position 250 start in piece 2 at offset 50. The first
// round writes 50 bytes, and the second puts the other 70 into piece 3 at offset 0.
Result CSimpleFileSpliter::SplitWrite(uint64_t piece, uint64_t offset, uint32_t length, const uint8_t* buffer) {
    Result nRet = RC_OK;
    do {
        uint32_t done = 0;
        while (done < length) {
            // The next piece is made when its first byte arrives, not when the one before it fills
            // up. A position of 300 with pieces of 100 thus names piece 3 before that file exists.
            if (piece == m_pieces.size()) VO_CHECK(nRet, CreateNewFile());
            if (piece > m_pieces.size()) VO_FAIL(nRet, RC_OUT_OF_RANGE);
            CVoFileEx* file = m_pieces[piece].Get();
            uint64_t reached = 0;
            VO_CHECK(nRet, file->Seek(LowPart(offset), HighPart(offset), VO_SEEK_BEGIN, &reached));
            if (reached != offset) VO_FAIL(nRet, RC_INVALID_ARG);
            const uint64_t room = m_maxFileSize - offset;
            const uint32_t chunk = room < length - done ? static_cast<uint32_t>(room) : length - done;
            uint32_t written = 0;
            // Marked before the write, so a piece that took only part of it is still flushed.
            m_dirtyPieces.insert(piece);
            VO_CHECK(nRet, file->Write(buffer + done, chunk, &written));
            if (written != chunk) VO_FAIL(nRet, RC_WRITE_FAILED);
            done += chunk;
            ++piece;
            offset = 0;
        }
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::SplitRead(uint64_t piece, uint64_t offset, uint8_t* buffer, uint32_t length) {
    Result nRet = RC_OK;
    do {
        uint32_t done = 0;
        while (done < length) {
            if (piece >= m_pieces.size()) VO_FAIL(nRet, RC_BAD_DATA);
            CVoFileEx* file = m_pieces[piece].Get();
            uint64_t reached = 0;
            VO_CHECK(nRet, file->Seek(LowPart(offset), HighPart(offset), VO_SEEK_BEGIN, &reached));
            if (reached != offset) VO_FAIL(nRet, RC_POSITION_MISMATCH);
            const uint64_t room = m_maxFileSize - offset;
            const uint32_t chunk = room < length - done ? static_cast<uint32_t>(room) : length - done;
            uint32_t read = 0;
            VO_CHECK(nRet, file->Read(buffer + done, chunk, &read));
            // A piece before the last that is shorter than m_maxFileSize shows up here: the total
            // size promised the bytes, but they are not where the division puts them.
            if (read != chunk) VO_FAIL(nRet, RC_READ_FAILED);
            done += chunk;
            ++piece;
            offset = 0;
        }
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::Flush() {
    Result nRet = RC_OK;
    do {
        if (!IsOpen()) VO_FAIL(nRet, RC_NOT_READY);
        // The index is flushed with every number it gets; of the pieces, those
        // written since their last flush.  Every one is tried, and the first
        // failure is the answer: data reported durable must be durable in
        // every piece it spans.
        for (const uint64_t k : m_dirtyPieces) {
            const auto it = m_pieces.find(k);
            if (it == m_pieces.end()) continue;
            const Result r = it->second->Flush();
            if (Failed(r) && Succeeded(nRet)) nRet = VO_TRACED(r);
            else if (Failed(r)) VO_TRACE_TEMP(r);
        }
        // After a failure the whole set is kept, so its pieces count as unflushed until one Flush
        // succeeds for all of them.
        if (Succeeded(nRet)) m_dirtyPieces.clear();
    } while (false);
    return nRet;
}

Result CSimpleFileSpliter::GetFileList(std::vector<std::u16string>* list) {
    Result nRet = RC_OK;
    do {
        if (!list) VO_FAIL(nRet, RC_INVALID_ARG);
        list->clear();
        // Sizes here are in bytes, not units. A file whose name cannot be had is skipped and the
        // rest are still listed, so after a failure the list can hold some names; the first
        // failure is returned. Without an index file the answer is RC_NOT_READY.
        auto add = [&](CVoFileEx* file) {
            char16_t name[kPathUnits] = {};
            uint32_t size = sizeof(name);
            Result r = file ? file->GetFileName(name, &size) : VO_MAKE(RC_NOT_READY);
            if (Succeeded(r) && size > sizeof(name)) r = VO_MAKE(RC_BUFFER_TOO_SMALL);
            if (Succeeded(r)) list->emplace_back(name);
            else if (Succeeded(nRet)) nRet = VO_TRACED(r);
        };
        add(m_indexFile.Get());
        for (auto& [number, piece] : m_pieces) add(piece.Get());
    } while (false);
    return nRet;
}

}  // namespace imgmerge
