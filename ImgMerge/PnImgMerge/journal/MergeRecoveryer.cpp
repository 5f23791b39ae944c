#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/journal/RecoveryScope.h"
#include "ImgMerge/PnImgMerge/journal/SimpleFileSpliter.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

struct CMergeRecoveryer::LogFiles {
    ComPtr<CVoFileEx> index;  // "TrackLog.itm", read-only
    CSimpleFileSpliter stream;
    std::unique_ptr<uint8_t[]> buffer;  // transfer buffer of the before-images
    uint32_t bufferBytes = 0;
};

namespace {

bool IsGoneError(uint32_t error) {
    return error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND ||
           error == plat::ERROR_BAD_NETPATH;
}

// Whether exactly this path names something; a missing one is a plain false.
Result PathExists(const char16_t* path, bool* exists) {
    if (plat::GetFileAttributes(path) != plat::INVALID_FILE_ATTRIBUTES) {
        *exists = true;
        return RC_OK;
    }
    const uint32_t error = plat::GetLastError();
    if (IsGoneError(error)) {
        *exists = false;
        return RC_OK;
    }
    const Result nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
    VO_TRACE_FILE(path, error, nRet);
    return nRet;
}

bool Join(char16_t* out, const std::u16string& a, const char16_t* b) {
    const std::u16string s = a + b;
    if (s.size() >= kPathUnits) return false;
    std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return true;
}

// A path field: NUL-terminated inside its 272 units and not empty.
bool ReadPathField(const uint8_t* field, char16_t* path) {
    for (uint32_t i = 0; i < kPathUnits; ++i) {
        path[i] = static_cast<char16_t>(field[2 * i] | field[2 * i + 1] << 8);
        if (path[i] == u'\0') return i != 0;
    }
    return false;
}

// host: asked when a write of the file meets a full disk (none for reads).
Result NewFile(ComPtr<CVoFileEx>* file, const IHostLink* host = nullptr) {
    file->Reset(new (std::nothrow) CVoFileEx(host));
    return *file ? RC_OK : VO_ERR(RC_NO_MEMORY);
}

// Opens a file that existed before the merge for the undo of a change.
Result OpenForUndo(const char16_t* path, const IHostLink* host, ComPtr<CVoFileEx>* file) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, NewFile(file, host));
        VO_CHECK(nRet, (*file)->OpenEx(path, VO_OPEN_READWRITE));
    } while (false);
    return nRet;
}

bool IsAllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// A journalled path as a key: the scope reads "//" as "/", so must the grouping.
std::u16string NameKey(const char16_t* path) {
    std::u16string key;
    for (const char16_t* p = path; *p; ++p)
        if (*p != u'/' || key.empty() || key.back() != u'/') key.push_back(*p);
    return key;
}

// The size of the file at `path` now; 0 when there is none.
Result SizeNow(const char16_t* path, uint64_t* size, bool* exists) {
    Result nRet = RC_OK;
    do {
        *size = 0;
        VO_CHECK(nRet, PathExists(path, exists));
        if (!*exists) break;
        ComPtr<CVoFileEx> file;
        VO_CHECK(nRet, NewFile(&file));
        VO_CHECK(nRet, file->Open(path, VO_OPEN_READ));
        VO_CHECK(nRet, file->GetSize(size));
    } while (false);
    return nRet;
}

}  // namespace

CMergeRecoveryer::CMergeRecoveryer(const IHostLink* host) : m_host(host) {}

CMergeRecoveryer::~CMergeRecoveryer() { Reset(); }

void CMergeRecoveryer::Reset() {
    m_groupFiles.clear();
    m_log.reset();
    m_items.clear();
    m_writeCuts.clear();
    m_currentItem = 0xFFFFFFFFu;
    m_initialised = false;
    std::memset(m_basePath, 0, sizeof(m_basePath));
    std::memset(m_recoveryFolder, 0, sizeof(m_recoveryFolder));
    std::memset(m_indexPath, 0, sizeof(m_indexPath));
    std::memset(m_tranPath, 0, sizeof(m_tranPath));
    std::memset(m_tranBackupPath, 0, sizeof(m_tranBackupPath));
}

Result CMergeRecoveryer::Init(const char16_t* basePath) {
    Result nRet = RC_OK;
    do {
        Reset();
        if (!basePath || !basePath[0]) VO_FAIL(nRet, RC_INVALID_ARG);
        // The folder is resolved once (its links, "." and ".."): a journal's
        // paths are compared with what it really is, and the merge wrote them
        // from the same resolved folder.
        std::u16string base;
        if (!plat::ResolveFolder(basePath, &base)) base = basePath;
        VO_TRACE_TEMP(m_scope.Init(base, CImgMergeTempDir::kFolderName));
        if (base.back() != u'/') base.push_back(u'/');
        const std::u16string folder = base + CImgMergeTempDir::kFolderName + u"/";
        // Every path must fit whole; a base too long for them is refused, not cut.
        if (!Join(m_basePath, base, u"") || !Join(m_recoveryFolder, folder, u"") ||
            !Join(m_indexPath, folder, kTrackLogIndexName) || !Join(m_tranPath, folder, kTrackLogTranName) ||
            !Join(m_tranBackupPath, folder, kTrackLogTranBackupName) || base.size() > CImgMergeTempDir::kMaxBaseUnits) {
            Reset();
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::GetFilePath(uint32_t fileNumber, char16_t* dest, uint32_t destUnits) const {
    Result nRet = RC_OK;
    do {
        const char16_t* path = fileNumber == FILE_INDEX         ? m_indexPath
                               : fileNumber == FILE_TRAN        ? m_tranPath
                               : fileNumber == FILE_TRAN_BACKUP ? m_tranBackupPath
                                                                : nullptr;
        if (!path) VO_FAIL(nRet, RC_BAD_DATA);
        if (!dest) VO_FAIL(nRet, RC_INVALID_ARG);
        const size_t units = plat::U16Length(path);
        if (destUnits <= units) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        std::memcpy(dest, path, (units + 1) * sizeof(char16_t));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::FileExisted(uint32_t fileNumber, bool* exists) const {
    Result nRet = RC_OK;
    do {
        char16_t path[kPathUnits];
        VO_CHECK(nRet, GetFilePath(fileNumber, path, kPathUnits));
        VO_CHECK(nRet, PathExists(path, exists));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::DeleteLogFile(uint32_t fileNumber, plat::FolderSync sync) {
    Result nRet = RC_OK;
    do {
        char16_t path[kPathUnits];
        VO_CHECK(nRet, GetFilePath(fileNumber, path, kPathUnits));
        bool exists = false;
        VO_CHECK(nRet, PathExists(path, &exists));
        if (exists) VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(path, sync));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::DeleteTempDirectory() {
    return VO_TRACED(CImgMergeTempDir::Remove(m_basePath, plat::FolderSync::Deferred));
}

Result CMergeRecoveryer::IndexSize(uint64_t* size) const {
    bool exists = false;
    return VO_TRACED(SizeNow(m_indexPath, size, &exists));
}

Result CMergeRecoveryer::NeedToRecovery(bool* need) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!need) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CheckOwnFiles());
        uint64_t size = 0;
        VO_CHECK(nRet, IndexSize(&size));
        // A recovery folder whose log holds nothing (a run stopped before its
        // first record, or a clean-up cut short) is still ours to clear.
        bool folder = false;
        if (size == 0) VO_CHECK(nRet, PathExists(m_recoveryFolder, &folder));
        *need = size != 0 || folder;
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::CheckOwnFiles() const {
    Result nRet = RC_OK;
    do {
        // A link where the recovery folder or one of the log's files should be
        // is refused before anything is opened through it.
        VO_CHECK(nRet, CRecoveryScope::CheckOwnFolder(m_recoveryFolder));
        for (const char16_t* path : {m_indexPath, m_tranPath, m_tranBackupPath})
            VO_CHECK(nRet, CRecoveryScope::CheckOwnFile(path));
        if (Failed(nRet)) break;
        char16_t streamIndex[kPathUnits];
        VO_CHECK(nRet, CSimpleFileSpliter::BuildIndexPath(m_recoveryFolder, kTrackLogStreamPrefix,
                                                          kTrackLogStreamExtension, streamIndex, kPathUnits));
        VO_CHECK(nRet, CRecoveryScope::CheckOwnFile(streamIndex));
        // A damaged stream index fails later, where the stream is opened; its
        // pieces are opened without following a link as well.
        std::vector<uint32_t> numbers;
        if (Failed(CSimpleFileSpliter::ReadIndexNumbers(streamIndex, &numbers))) numbers.clear();
        char16_t piece[kPathUnits];
        for (const uint32_t n : numbers) {
            VO_CHECK(nRet, CSimpleFileSpliter::BuildPiecePath(m_recoveryFolder, kTrackLogStreamPrefix,
                                                              kTrackLogStreamExtension, n, piece, kPathUnits));
            VO_CHECK(nRet, CRecoveryScope::CheckOwnFile(piece));
        }
    } while (false);
    return nRet;
}

bool CMergeRecoveryer::ReadEntryPath(const uint8_t* field, char16_t* path) const {
    if (!ReadPathField(field, path)) return false;
    const std::u16string here = m_scope.Here(path);
    if (here.size() >= kPathUnits) return false;
    std::memcpy(path, here.c_str(), (here.size() + 1) * sizeof(char16_t));
    return true;
}

Result CMergeRecoveryer::CheckRecordPaths(uint32_t entry, const TrackLogIndexEntry& item, const uint8_t* header) const {
    Result nRet = RC_OK;
    do {
        char16_t path[kPathUnits], other[kPathUnits];
        const bool move = item.type == TRACK_MOVE_FILE;
        if (!ReadEntryPath(header, path) || (move && !ReadEntryPath(header + kTrackPathBytes, other))) {
            nRet = VO_ERR(RC_BAD_DATA);
        } else {
            // The two names of a move cut short between its link and its unlink
            // are one file: each may be the other's second name.
            nRet = m_scope.CheckPath(path, move ? other : nullptr);
            if (Succeeded(nRet) && move) nRet = m_scope.CheckPath(other, path);
        }
        if (Failed(nRet))
            TraceAt(VO_HERE, u"%S %S %d Refused journal entry %d (type %d): nothing was changed\n", entry, item.type);
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::ForEachRecordHeader(
    const std::function<Result(uint32_t entry, const TrackLogIndexEntry&, const uint8_t* header)>& visit) const {
    Result nRet = RC_OK;
    do {
        const uint64_t streamSize = m_log->stream.GetLogicalSize();
        uint8_t header[kTrackMoveRecordBytes];
        for (uint32_t entry = 0; entry < m_items.size(); ++entry) {
            const TrackLogIndexEntry& item = m_items[entry];
            uint32_t headerBytes = 0;
            VO_CHECK(nRet, CheckRecordHeader(item, &headerBytes));
            if (headerBytes == 0) continue;
            if (item.offset > streamSize || item.length > streamSize - item.offset) VO_FAIL(nRet, RC_BAD_DATA);
            VO_CHECK(nRet, ReadRecord(item, header, headerBytes));
            VO_CHECK(nRet, visit(entry, item, header));
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::JournalFolders(std::set<std::u16string>* folders, bool* allHere, bool* setNames) const {
    *allHere = true;
    *setNames = true;
    folders->clear();
    return VO_TRACED(ForEachRecordHeader([&](uint32_t, const TrackLogIndexEntry& item, const uint8_t* header) {
        char16_t path[kPathUnits];
        const uint32_t paths = item.type == TRACK_MOVE_FILE ? 2 : 1;
        for (uint32_t i = 0; i < paths; ++i) {
            if (!ReadPathField(header + i * kTrackPathBytes, path)) return VO_ERR(RC_BAD_DATA);
            *allHere = *allHere && m_scope.InScope(path);
            *setNames = *setNames && m_scope.NamesASetFile(path);
            try {
                folders->insert(m_scope.SetFolderOf(path));
            } catch (const std::exception&) {
                return VO_ERR(RC_NO_MEMORY);
            }
        }
        return Result{RC_OK};
    }));
}

Result CMergeRecoveryer::ChooseRecordedFolder() {
    Result nRet = RC_OK;
    do {
        std::set<std::u16string> folders;
        bool allHere = true, setNames = true;
        VO_CHECK(nRet, JournalFolders(&folders, &allHere, &setNames));
        if (allHere) break;
        // The set's folder was moved since the journal was written: when every
        // entry names a file of the set in one other folder, the names are read here.
        if (folders.size() == 1 && setNames && !folders.begin()->empty() && *folders.begin() != m_scope.Folder()) {
            m_scope.SetRecordedFolder(*folders.begin());
            TraceAt(VO_HERE, u"%S %S %d The journal was written for the folder %s: its files are read in %s\n",
                    folders.begin()->c_str(), m_scope.Folder().c_str());
            break;
        }
        // Paths of several folders, or not of one set's folder at all: the
        // checks of every entry refuse them below, each naming its path.
        for (const std::u16string& folder : folders)
            TraceAt(VO_HERE, u"%S %S %d The journal names files of the folder %s\n",
                    folder.empty() ? u"(none)" : folder.c_str());
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::WrittenFor(std::vector<std::u16string>* folders) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!folders) VO_FAIL(nRet, RC_INVALID_ARG);
        folders->clear();
        VO_CHECK(nRet, CheckOwnFiles());
        uint64_t size = 0;
        VO_CHECK(nRet, IndexSize(&size));
        if (size == 0) break;
        VO_CHECK(nRet, OpenLogFile());
        VO_CHECK(nRet, ReadEntries(false));
        if (m_items.empty()) break;
        VO_CHECK(nRet, OpenDataStream());
        std::set<std::u16string> found;
        bool allHere = true, setNames = true;
        VO_CHECK(nRet, JournalFolders(&found, &allHere, &setNames));
        try {
            folders->assign(found.begin(), found.end());
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    m_log.reset();
    m_items.clear();
    return nRet;
}

Result CMergeRecoveryer::OpenLogFile() {
    Result nRet = RC_OK;
    do {
        m_log.reset(new (std::nothrow) LogFiles());
        if (!m_log) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, NewFile(&m_log->index));
        VO_CHECK(nRet, m_log->index->Open(m_indexPath, VO_OPEN_READ));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::OpenDataStream() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_log->stream.SetMaxFileSize(CMergeTrackLog::StreamPieceSize(), nullptr));
        VO_CHECK(nRet, m_log->stream.Open(m_recoveryFolder, kTrackLogStreamPrefix, kTrackLogStreamExtension));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::CloseLogFile(bool allUndone) {
    Result nRet = RC_OK;
    do {
        m_groupFiles.clear();
        m_log.reset();
        if (!allUndone) break;
        // The index goes first, durably: without it nothing is left to undo,
        // and the transaction files, which would name entries of a log that no
        // longer exists, are cleared with the rest (and by the next log's
        // creation).  A loss that brings the rest back leaves a recovery
        // folder without a log, which the next run clears: one sync at the
        // end will do for them.
        VO_CHECK(nRet, DeleteLogFile(FILE_INDEX));
        auto keep = [&nRet](Result r) {
            if (Failed(r) && Succeeded(nRet)) nRet = VO_TRACED(r);
        };
        constexpr plat::FolderSync kDeferred = plat::FolderSync::Deferred;
        keep(DeleteLogFile(FILE_TRAN, kDeferred));
        keep(DeleteLogFile(FILE_TRAN_BACKUP, kDeferred));
        keep(CMergeTrackLog::DeleteStreamFiles(m_recoveryFolder, kDeferred));
        keep(DeleteTempDirectory());
        keep(CMergerPublicFunc::SyncDeferredFolders());
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::ReadLogItem() { return VO_TRACED(ReadEntries(true)); }

Result CMergeRecoveryer::ReadEntries(bool forRecovery) {
    Result nRet = RC_OK;
    do {
        uint64_t size = 0;
        VO_CHECK(nRet, m_log->index->GetSize(&size));
        const uint64_t count = size / kTrackIndexEntryBytes;
        if (count > kTrackMaxEntries) VO_FAIL(nRet, RC_BAD_DATA);
        std::unique_ptr<uint8_t[]> bytes;
        try {
            m_items.assign(static_cast<size_t>(count), TrackLogIndexEntry{});
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        const uint32_t want = static_cast<uint32_t>(count * kTrackIndexEntryBytes);
        if (want == 0) break;
        bytes.reset(new (std::nothrow) uint8_t[want]);
        if (!bytes) VO_FAIL(nRet, RC_NO_MEMORY);
        uint32_t read = 0;
        VO_CHECK(nRet, m_log->index->Read(bytes.get(), want, &read));
        if (read != want) VO_FAIL(nRet, RC_READ_FAILED);
        // Only the newest entries, those of one batch, can be ones that never
        // became durable; where the loss left one as zeros (the file grew, its
        // bytes did not arrive), neither it nor any after it (of the same
        // batch) had its change started: the log ends there.
        uint64_t kept = 0;
        while (kept < count && !IsAllZero(bytes.get() + kept * kTrackIndexEntryBytes, kTrackIndexEntryBytes)) {
            m_items[kept] = DecodeTrackLogEntry(bytes.get() + kept * kTrackIndexEntryBytes);
            ++kept;
        }
        m_items.resize(static_cast<size_t>(kept));
        // What this recovery goes by must outlive a power loss in its middle,
        // or its transaction record could name an entry that is gone.
        if (forRecovery) VO_CHECK(nRet, m_log->index->Flush());
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::CheckRecordHeader(const TrackLogIndexEntry& item, uint32_t* headerBytes) const {
    Result nRet = RC_OK;
    do {
        switch (item.type) {
        case TRACK_CREATE_FILE:
            if (item.length != kTrackCreateRecordBytes) VO_FAIL(nRet, RC_BAD_DATA);
            *headerBytes = kTrackCreateRecordBytes;
            break;
        case TRACK_FILE_SIZE:
        case TRACK_FILE_TIME:
            if (item.length != kTrackSizeRecordBytes) VO_FAIL(nRet, RC_BAD_DATA);
            *headerBytes = kTrackSizeRecordBytes;
            break;
        case TRACK_MOVE_FILE:
            if (item.length != kTrackMoveRecordBytes) VO_FAIL(nRet, RC_BAD_DATA);
            *headerBytes = kTrackMoveRecordBytes;
            break;
        case TRACK_WRITE_FILE:
            if (item.length < kTrackWriteHeaderBytes) VO_FAIL(nRet, RC_BAD_DATA);
            *headerBytes = kTrackWriteHeaderBytes;
            break;
        default:
            *headerBytes = 0;  // not ours to undo: passed over
            break;
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::CheckLogItems() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, ChooseRecordedFolder());
        FileSizes sizes;
        std::vector<BeforeImage> images;
        VO_CHECK(nRet, ForEachRecordHeader([&](uint32_t entry, const TrackLogIndexEntry& item, const uint8_t* header) {
                     Result r = RC_OK;
                     do {
                         VO_CHECK(r, CheckRecordPaths(entry, item, header));
                         if (item.type == TRACK_WRITE_FILE &&
                             LoadLe32(header + kTrackPathBytes + 8) != item.length - kTrackWriteHeaderBytes)
                             VO_FAIL(r, RC_BAD_DATA);
                         VO_CHECK(r, NoteSizes(entry, item, header, &sizes, &images));
                     } while (false);
                     return r;
                 }));
        VO_CHECK(nRet, CheckBeforeImages(&sizes, images));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::NoteSizes(uint32_t entry, const TrackLogIndexEntry& item, const uint8_t* header,
                                   FileSizes* sizes, std::vector<BeforeImage>* images) const {
    Result nRet = RC_OK;
    do {
        if (item.type > TRACK_WRITE_FILE || item.type == TRACK_FILE_TIME) break;
        char16_t path[kPathUnits];
        if (!ReadEntryPath(header, path)) VO_FAIL(nRet, RC_BAD_DATA);
        try {
            // Entries come oldest first: a name stands for the file it has at
            // this entry; a creation or a name seen first is a file of its own.
            const std::u16string name = NameKey(path);
            auto at = sizes->fileAt.find(name);
            if (at == sizes->fileAt.end() || item.type == TRACK_CREATE_FILE) {
                sizes->files.emplace_back();
                at = sizes->fileAt.insert_or_assign(name, static_cast<uint32_t>(sizes->files.size() - 1)).first;
            }
            const uint32_t file = at->second;
            FileSizes::File& facts = sizes->files[file];
            if (item.type == TRACK_FILE_SIZE) {
                const uint64_t size = LoadLe64(header + kTrackPathBytes);
                facts.largest = std::max(facts.largest, size);
                if (!facts.sized) facts.firstSize = size;
                facts.sized = true;
            } else if (item.type == TRACK_MOVE_FILE) {
                if (!ReadEntryPath(header + kTrackPathBytes, path)) VO_FAIL(nRet, RC_BAD_DATA);
                sizes->fileAt.erase(at);
                sizes->fileAt.insert_or_assign(NameKey(path), file);
            } else if (item.type == TRACK_WRITE_FILE) {
                const uint64_t offset = LoadLe64(header + kTrackPathBytes);
                const uint32_t length = LoadLe32(header + kTrackPathBytes + 8);
                if (offset > UINT64_MAX - length) {
                    TraceAt(VO_HERE, u"%S %S %d Refused journal entry %d: its range ends past 2^64\n", entry);
                    VO_FAIL(nRet, RC_BAD_DATA);
                }
                images->push_back(BeforeImage{file, offset, offset + length, entry, facts.sized, facts.firstSize});
            }
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::CheckBeforeImages(FileSizes* sizes, const std::vector<BeforeImage>& images) {
    Result nRet = RC_OK;
    do {
        m_writeCuts.clear();
        if (images.empty()) break;
        // The size of each file now, under the name the last entry leaves it.
        for (const auto& [name, file] : sizes->fileAt) {
            uint64_t now = 0;
            VO_CHECK(nRet, SizeNow(name.c_str(), &now, &sizes->files[file].present));
            sizes->files[file].largest = std::max(sizes->files[file].largest, now);
        }
        if (Failed(nRet)) break;
        try {
            for (const BeforeImage& image : images) {
                const FileSizes::File& facts = sizes->files[image.file];
                // An older size record cuts the file back once this entry is
                // undone: what lies beyond that size is not written back.
                if (image.cut) {
                    if (image.end > image.cutAt) m_writeCuts[image.entry] = std::max(image.offset, image.cutAt);
                    continue;
                }
                // Otherwise a merge journals only bytes its file held: the range
                // lies within the largest size the file has now or had by the
                // journal's account.  A file that is not there fails its undo
                // at the open.
                if (image.end <= facts.largest || !facts.present) continue;
                TraceAt(VO_HERE,
                        u"%S %S %d Refused journal entry %d: a before-image up to byte %lld of a file "
                        u"that never held more than %lld bytes\n",
                        image.entry, static_cast<long long>(image.end), static_cast<long long>(facts.largest));
                VO_FAIL(nRet, RC_BAD_DATA);
            }
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::ReadTranIndex(bool fromBackup, uint32_t* entry, bool* present) {
    Result nRet = RC_OK;
    do {
        *present = false;
        const char16_t* path = fromBackup ? m_tranBackupPath : m_tranPath;
        bool exists = false;
        VO_CHECK(nRet, PathExists(path, &exists));
        if (!exists) break;
        ComPtr<CVoFileEx> file;
        VO_CHECK(nRet, NewFile(&file));
        VO_CHECK(nRet, file->Open(path, VO_OPEN_READ));
        uint64_t size = 0;
        VO_CHECK(nRet, file->GetSize(&size));
        if (size != kTranRecordBytes) break;  // damaged: no number
        uint8_t record[kTranRecordBytes];
        uint32_t read = 0;
        VO_CHECK(nRet, file->Read(record, sizeof(record), &read));
        if (read != sizeof(record)) VO_FAIL(nRet, RC_READ_FAILED);
        if (Failed(CMergerPublicFunc::CheckMd5Key(record, kTranDigestOffset, record + kTranDigestOffset))) break;
        if (std::memcmp(record, kTranSignature, sizeof(kTranSignature)) != 0) break;
        *entry = LoadLe32(record + 16);
        *present = true;
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::RecordTranIndex(bool toBackup, uint32_t entry) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTranRecordBytes] = {};
        std::memcpy(record, kTranSignature, sizeof(kTranSignature));
        StoreLe32(record + 16, entry);
        VO_CHECK(nRet, CMergerPublicFunc::GetMd5Key(record, kTranDigestOffset, record + kTranDigestOffset));
        const char16_t* path = toBackup ? m_tranBackupPath : m_tranPath;
        ComPtr<CVoFileEx> file;
        VO_CHECK(nRet, NewFile(&file, m_host));
        // Ours from an earlier step, or made as new: never a file someone
        // else put there in the meantime (nor one reached through a link).
        bool exists = false;
        VO_CHECK(nRet, PathExists(path, &exists));
        VO_CHECK(nRet, file->Open(path, exists ? VO_OPEN_READWRITE : VO_OPEN_READWRITE_NEW));
        uint32_t written = 0;
        VO_CHECK(nRet, file->Write(record, sizeof(record), &written));
        if (written != sizeof(record)) VO_FAIL(nRet, RC_WRITE_FAILED);
        uint64_t size = 0;
        VO_CHECK(nRet, file->GetSize(&size));
        if (size != written) VO_CHECK(nRet, file->SetSize(written));
        VO_CHECK(nRet, file->Flush());
        VO_CHECK(nRet, file->Close());
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::ReadItemIndex() {
    Result nRet = RC_OK;
    do {
        uint32_t t = 0, b = 0;
        bool hasT = false, hasB = false;
        VO_CHECK(nRet, ReadTranIndex(false, &t, &hasT));
        VO_CHECK(nRet, ReadTranIndex(true, &b, &hasB));
        if (hasT && hasB) m_currentItem = std::min(t, b);
        else if (hasB) m_currentItem = b;
        else if (hasT) m_currentItem = t;
        else m_currentItem = static_cast<uint32_t>(m_items.size()) - 1;
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::BackupTranFile(uint32_t entry) {
    Result nRet = RC_OK;
    do {
        uint32_t t = 0, b = 0;
        bool hasT = false, hasB = false;
        VO_CHECK(nRet, ReadTranIndex(false, &t, &hasT));
        VO_CHECK(nRet, ReadTranIndex(true, &b, &hasB));
        if (!hasT) break;
        if (hasB && (b == entry || b == t)) break;
        VO_CHECK(nRet, RecordTranIndex(true, t));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::RecordTran(uint32_t entry) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, BackupTranFile(entry));
        VO_CHECK(nRet, RecordTranIndex(false, entry));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::RecoveryAllItems() {
    Result nRet = RC_OK;
    do {
        if (m_currentItem >= m_items.size()) VO_FAIL(nRet, RC_BAD_DATA);
        const uint64_t total = uint64_t{m_currentItem} + 1;
        for (uint64_t next = total; next > 0 && Succeeded(nRet);) {
            const uint32_t top = static_cast<uint32_t>(next - 1);
            uint32_t bottom = top;
            VO_CHECK(nRet, FindGroupBottom(top, &bottom));
            VO_CHECK(nRet, RecoveryGroup(top, bottom, total));
            next = bottom;
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::EntryNames(const TrackLogIndexEntry& item, std::u16string* first, std::u16string* second,
                                    bool* renames) const {
    Result nRet = RC_OK;
    do {
        first->clear();
        second->clear();
        *renames = item.type == TRACK_CREATE_FILE || item.type == TRACK_MOVE_FILE;
        uint32_t headerBytes = 0;
        VO_CHECK(nRet, CheckRecordHeader(item, &headerBytes));
        if (headerBytes == 0) break;  // a type this library does not write: nothing to undo
        uint8_t header[kTrackMoveRecordBytes];
        VO_CHECK(nRet, ReadRecord(item, header, headerBytes));
        char16_t path[kPathUnits];
        if (!ReadEntryPath(header, path)) VO_FAIL(nRet, RC_BAD_DATA);
        *first = NameKey(path);
        if (item.type != TRACK_MOVE_FILE) break;
        if (!ReadEntryPath(header + kTrackPathBytes, path)) VO_FAIL(nRet, RC_BAD_DATA);
        *second = NameKey(path);
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::FindGroupBottom(uint32_t top, uint32_t* bottom) const {
    Result nRet = RC_OK;
    do {
        // Names some entry of the group touches, and those of them an entry
        // moves, creates or deletes: an entry that would rename a touched
        // name, or touch a renamed one, starts the next group.
        std::set<std::u16string> touched, renamed;
        std::u16string first, second;
        bool renames = false;
        *bottom = top;
        for (uint64_t k = uint64_t{top} + 1; k-- > 0;) {
            VO_CHECK(nRet, EntryNames(m_items[k], &first, &second, &renames));
            const auto clashes = [&](const std::u16string& name) {
                return !name.empty() && (renamed.count(name) || (renames && touched.count(name)));
            };
            if (k != top && (clashes(first) || clashes(second))) break;
            for (const std::u16string* name : {&first, &second}) {
                if (name->empty()) continue;
                touched.insert(*name);
                if (renames) renamed.insert(*name);
            }
            *bottom = static_cast<uint32_t>(k);
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::RecoveryGroup(uint32_t top, uint32_t bottom, uint64_t total) {
    Result nRet = RC_OK;
    bool recorded = false;
    do {
        for (uint64_t k = uint64_t{top} + 1; k-- > bottom;) {
            const uint32_t entry = static_cast<uint32_t>(k);
            m_currentItem = entry;
            // An entry whose change is not there to undo costs no transaction
            // record and no sync: a restart from the group's top meets the
            // same files and passes it over again.
            bool changes = true;
            VO_CHECK(nRet, ChangesSomething(m_items[entry], &changes));
            if (changes && !recorded) {
                VO_CHECK(nRet, RecordTran(top));
                recorded = true;
            }
            if (changes) VO_CHECK(nRet, RecoveryItem(entry));
            if (m_progress && !m_progress(m_progressContext, total - entry, total)) {
                // Stopped: the group ends here, durably, so that the next run
                // goes on below this entry rather than at the group's top.
                if (recorded) VO_CHECK(nRet, SyncGroup());
                if (entry > 0) VO_CHECK(nRet, RecordTran(entry - 1));
                VO_FAIL(nRet, RC_STOPPED);
            }
        }
        if (Failed(nRet)) break;
        if (recorded) VO_CHECK(nRet, SyncGroup());
    } while (false);
    // A group cut short is done again from its top by the next run.
    m_groupFiles.clear();
    return nRet;
}

Result CMergeRecoveryer::SyncGroup() {
    Result nRet = RC_OK;
    do {
        for (auto& [path, state] : m_groupFiles) {
            if (state.dirty) VO_CHECK(nRet, state.file->Flush());
            state.dirty = false;
            VO_CHECK(nRet, state.file->Close());
        }
        if (Failed(nRet)) break;
        m_groupFiles.clear();
        VO_CHECK(nRet, CMergerPublicFunc::SyncDeferredFolders());
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::GroupFile(const char16_t* path, CVoFileEx** file) {
    Result nRet = RC_OK;
    do {
        const std::u16string key = NameKey(path);
        auto found = m_groupFiles.find(key);
        if (found == m_groupFiles.end()) {
            GroupFileState state;
            VO_CHECK(nRet, OpenForUndo(path, m_host, &state.file));
            try {
                found = m_groupFiles.emplace(key, std::move(state)).first;
            } catch (const std::exception&) {
                VO_FAIL(nRet, RC_NO_MEMORY);
            }
        }
        *file = found->second.file.Get();
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::ChangesSomething(const TrackLogIndexEntry& item, bool* changes) const {
    Result nRet = RC_OK;
    do {
        *changes = true;
        uint8_t record[kTrackMoveRecordBytes];
        char16_t path[kPathUnits];
        bool exists = false;
        switch (item.type) {
        case TRACK_CREATE_FILE:
            VO_CHECK(nRet, ReadPathRecord(item, kTrackCreateRecordBytes, record, path));
            VO_CHECK(nRet, PathExists(path, changes));
            break;
        case TRACK_FILE_SIZE:
        case TRACK_FILE_TIME: {
            VO_CHECK(nRet, ReadPathRecord(item, kTrackSizeRecordBytes, record, path));
            VO_CHECK(nRet, PathExists(path, &exists));
            *changes = exists;
            if (!exists) break;
            // A value already back (a restarted recovery) needs no undo either.
            ComPtr<CVoFileEx> file;
            VO_CHECK(nRet, NewFile(&file));
            VO_CHECK(nRet, file->Open(path, VO_OPEN_READ));
            uint64_t now = 0;
            VO_CHECK(nRet, item.type == TRACK_FILE_SIZE ? file->GetSize(&now) : file->GetTime(&now));
            *changes = now != LoadLe64(record + kTrackPathBytes);
            break;
        }
        case TRACK_MOVE_FILE:
            VO_CHECK(nRet, ReadPathRecord(item, kTrackMoveRecordBytes, record, path));
            if (!ReadEntryPath(record + kTrackPathBytes, path)) VO_FAIL(nRet, RC_BAD_DATA);
            VO_CHECK(nRet, PathExists(path, changes));
            break;
        case TRACK_WRITE_FILE: break;
        default: *changes = false; break;
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::RecoveryItem(uint32_t entry) {
    Result nRet = RC_OK;
    do {
        // The group's transaction record is written; the group syncs what this changes.
        const TrackLogIndexEntry& item = m_items[entry];
        switch (item.type) {
        case TRACK_CREATE_FILE: VO_CHECK(nRet, CreateFileRecovery(item)); break;
        case TRACK_FILE_SIZE: VO_CHECK(nRet, FileSizeRecovery(item)); break;
        case TRACK_FILE_TIME: VO_CHECK(nRet, FileTimeRecovery(item)); break;
        case TRACK_MOVE_FILE: VO_CHECK(nRet, MoveFileRecovery(item)); break;
        case TRACK_WRITE_FILE: VO_CHECK(nRet, WriteFileRecovery(item)); break;
        default: break;  // a record type this library does not write
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::ReadRecord(const TrackLogIndexEntry& item, void* buffer, uint32_t length) const {
    Result nRet = RC_OK;
    do {
        uint64_t reached = 0;
        if (item.offset > static_cast<uint64_t>(INT64_MAX)) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, m_log->stream.Seek(static_cast<int64_t>(item.offset), VO_SEEK_BEGIN, &reached));
        if (reached != item.offset) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t read = 0;
        VO_CHECK(nRet, m_log->stream.Read(buffer, length, &read));
        if (read != length) VO_FAIL(nRet, RC_READ_FAILED);
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::ReadPathRecord(const TrackLogIndexEntry& item, uint32_t length, uint8_t* record,
                                        char16_t* path) const {
    Result nRet = RC_OK;
    do {
        if (item.length != length) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, ReadRecord(item, record, length));
        if (!ReadEntryPath(record, path)) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::CreateFileRecovery(const TrackLogIndexEntry& item) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackCreateRecordBytes];
        char16_t path[kPathUnits];
        VO_CHECK(nRet, ReadPathRecord(item, kTrackCreateRecordBytes, record, path));
        bool exists = false;
        VO_CHECK(nRet, PathExists(path, &exists));
        if (exists) VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(path, plat::FolderSync::Deferred));
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::FileSizeRecovery(const TrackLogIndexEntry& item) {
    return RestoreJournalledValue(item, kTrackSizeRecordBytes, &CVoFileEx::SetSize);
}

Result CMergeRecoveryer::FileTimeRecovery(const TrackLogIndexEntry& item) {
    return RestoreJournalledValue(item, kTrackTimeRecordBytes, &CVoFileEx::SetTime);
}

Result CMergeRecoveryer::RestoreJournalledValue(const TrackLogIndexEntry& item, uint32_t recordBytes,
                                                Result (CVoFileEx::*restore)(uint64_t)) {
    Result nRet = RC_OK;
    do {
        // Size and time records both hold the path and then the old u64 value.
        uint8_t record[kTrackSizeRecordBytes > kTrackTimeRecordBytes ? kTrackSizeRecordBytes : kTrackTimeRecordBytes];
        char16_t path[kPathUnits];
        VO_CHECK(nRet, ReadPathRecord(item, recordBytes, record, path));
        bool exists = false;
        VO_CHECK(nRet, PathExists(path, &exists));
        if (!exists) break;
        CVoFileEx* file = nullptr;
        VO_CHECK(nRet, GroupFile(path, &file));
        VO_CHECK(nRet, (file->*restore)(LoadLe64(record + kTrackPathBytes)));
        // Setting a time syncs the file, data and size with it.
        m_groupFiles[NameKey(path)].dirty = item.type != TRACK_FILE_TIME;
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::MoveFileRecovery(const TrackLogIndexEntry& item) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackMoveRecordBytes];
        char16_t oldPath[kPathUnits];
        char16_t newPath[kPathUnits];
        VO_CHECK(nRet, ReadPathRecord(item, kTrackMoveRecordBytes, record, oldPath));
        if (!ReadEntryPath(record + kTrackPathBytes, newPath)) VO_FAIL(nRet, RC_BAD_DATA);
        bool exists = false;
        VO_CHECK(nRet, PathExists(newPath, &exists));
        if (!exists) break;
        // A move by link and unlink (file systems without RENAME_NOREPLACE)
        // cut short leaves both names of one file: the old one is already
        // back, only the new one is left to go.
        if (plat::IsSameFile(newPath, oldPath)) {
            // Both names share the read-only attribute: the one that stays keeps it.
            const uint32_t attributes = plat::GetFileAttributes(oldPath);
            VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(newPath, plat::FolderSync::Deferred));
            if (attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_READONLY))
                VO_CHECK(nRet, CMergerPublicFunc::ChangeFileAttributes(oldPath, plat::FILE_ATTRIBUTE_READONLY, 0));
            break;
        }
        // A plain move that never replaces: a file that took the old name since
        // stops the recovery rather than being lost.
        if (plat::MoveFile(newPath, oldPath, plat::FolderSync::Deferred)) break;
        const uint32_t error = plat::GetLastError();
        nRet = VO_MAKE(error == plat::ERROR_SHARING_VIOLATION ? RC_FILE_IN_USE : RC_OPEN_FAILED);
        VO_TRACE_RENAME(nRet, newPath, oldPath, error);
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::WriteFileRecovery(const TrackLogIndexEntry& item) {
    Result nRet = RC_OK;
    do {
        if (item.length < kTrackWriteHeaderBytes) VO_FAIL(nRet, RC_BAD_DATA);
        uint8_t header[kTrackWriteHeaderBytes];
        char16_t path[kPathUnits];
        VO_CHECK(nRet, ReadRecord(item, header, sizeof(header)));
        if (!ReadEntryPath(header, path)) VO_FAIL(nRet, RC_BAD_DATA);
        const uint64_t offset = LoadLe64(header + kTrackPathBytes);
        uint32_t length = LoadLe32(header + kTrackPathBytes + 8);
        if (length != item.length - kTrackWriteHeaderBytes) VO_FAIL(nRet, RC_BAD_DATA);
        // Bytes an older size record cuts away are not written back.
        if (const auto cut = m_writeCuts.find(m_currentItem); cut != m_writeCuts.end())
            length = static_cast<uint32_t>(std::min<uint64_t>(length, cut->second - offset));
        if (length == 0) break;
        // One transfer buffer for the whole recovery: a full chunk, or the
        // largest range when that is smaller.
        const uint32_t want = std::min(length, kTrackCopyChunkBytes);
        if (m_log->bufferBytes < want) {
            m_log->buffer.reset(new (std::nothrow) uint8_t[want]);
            m_log->bufferBytes = m_log->buffer ? want : 0;
        }
        if (!m_log->buffer) VO_FAIL(nRet, RC_NO_MEMORY);
        uint8_t* buffer = m_log->buffer.get();

        // No existence test: the file held these bytes when they were
        // journalled, so a missing file means the log and the set disagree.
        CVoFileEx* file = nullptr;
        VO_CHECK(nRet, GroupFile(path, &file));
        m_groupFiles[NameKey(path)].dirty = true;
        uint64_t reached = 0;
        VO_CHECK(nRet, file->Seek(LowPart(offset), HighPart(offset), VO_SEEK_BEGIN, &reached));
        if (reached != offset) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t done = 0;
        while (done < length) {
            const uint32_t chunk = std::min(length - done, kTrackCopyChunkBytes);
            uint32_t moved = 0;
            VO_CHECK(nRet, m_log->stream.Read(buffer, chunk, &moved));
            if (moved != chunk) VO_FAIL(nRet, RC_READ_FAILED);
            VO_CHECK(nRet, file->Write(buffer, chunk, &moved));
            if (moved != chunk) VO_FAIL(nRet, RC_WRITE_FAILED);
            done += chunk;
        }
    } while (false);
    return nRet;
}

Result CMergeRecoveryer::Recovery() {
    Result nRet = RC_OK;
    bool allUndone = false;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        bool need = false;
        VO_CHECK(nRet, NeedToRecovery(&need));
        if (!need) break;
        uint64_t size = 0;
        VO_CHECK(nRet, IndexSize(&size));
        if (size != 0) {
            VO_CHECK(nRet, OpenLogFile());
            VO_CHECK(nRet, ReadLogItem());
        }
        if (!m_items.empty()) {
            // The whole log is checked before the first change: a log that
            // cannot be trusted leaves every file as it is.
            VO_CHECK(nRet, OpenDataStream());
            VO_CHECK(nRet, CheckLogItems());
            VO_CHECK(nRet, ReadItemIndex());
            VO_CHECK(nRet, RecoveryAllItems());
        }
        allUndone = true;
    } while (false);
    // A failed recovery keeps the log and the transaction files for the next
    // run; a successful one whose clean-up fails says so, so that the host
    // runs it again.
    const Result closeRet = CloseLogFile(allUndone);
    if (Failed(closeRet)) {
        if (Succeeded(nRet)) nRet = VO_TRACED(closeRet);
        else VO_TRACE_TEMP(closeRet);
    }
    m_items.clear();
    m_writeCuts.clear();
    m_currentItem = 0xFFFFFFFFu;
    return nRet;
}

}  // namespace imgmerge
