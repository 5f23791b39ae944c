#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "frame/DebugAssert.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

std::atomic<uint32_t> g_streamPieceSize{kTrackStreamPieceBytes};

std::u16string InFolder(const char16_t* folder, const char16_t* name) {
    std::u16string s(folder);
    if (s.empty() || s.back() != u'/') s.push_back(u'/');
    return s + name;
}

bool Exists(const char16_t* path) { return plat::GetFileAttributes(path) != plat::INVALID_FILE_ATTRIBUTES; }

// Each record lies after the one before it in the data stream, so entries
// written in this order name their records in the order they were made.
bool InStreamOrder(const TrackLogIndexEntry* previous, const TrackLogIndexEntry& next) {
    return !previous || previous->offset + previous->length <= next.offset;
}

// Copies a path into a zero-filled path field; a path that does not fit
// whole is refused, never cut.
Result PutPath(uint8_t* field, const char16_t* path) {
    if (!path || !path[0]) return VO_ERR(RC_INVALID_ARG);
    const size_t units = plat::U16Length(path);
    if (units >= kPathUnits) return VO_ERR(RC_BAD_PATH);
    std::memset(field, 0, kTrackPathBytes);
    for (size_t i = 0; i < units; ++i) {
        field[2 * i] = static_cast<uint8_t>(path[i]);
        field[2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
    }
    return RC_OK;
}

}  // namespace

CMergeTrackLog::CMergeTrackLog(const IHostLink* host) : CVoFileEx(host) { m_dataStream.SetHostLink(host); }

CMergeTrackLog::~CMergeTrackLog() { CloseFile(); }

void CMergeTrackLog::SetStreamPieceSize(uint32_t bytes) {
    g_streamPieceSize.store(bytes == 0 ? kTrackStreamPieceBytes : bytes, std::memory_order_relaxed);
}

uint32_t CMergeTrackLog::StreamPieceSize() { return g_streamPieceSize.load(std::memory_order_relaxed); }

Result CMergeTrackLog::Broke(Result failure) {
    if (Succeeded(m_broken)) m_broken = failure;
    return failure;
}

Result CMergeTrackLog::CheckWritable() {
    if (!IsOpen() || !m_dataStream.IsOpen()) return VO_ERR(RC_NOT_READY);
    // A write or flush failed earlier: what follows it could not be trusted.
    if (Failed(m_broken)) return VO_TRACED(m_broken);
    return RC_OK;
}

Result CMergeTrackLog::CreateFileW(const char16_t* folder) {
    Result nRet = RC_OK;
    do {
        if (!folder || !folder[0]) VO_FAIL(nRet, RC_INVALID_ARG);
        const std::u16string indexPath = InFolder(folder, kTrackLogIndexName);
        const std::u16string tranPath = InFolder(folder, kTrackLogTranName);
        const std::u16string backupPath = InFolder(folder, kTrackLogTranBackupName);
        if (indexPath.size() >= kPathUnits || tranPath.size() >= kPathUnits || backupPath.size() >= kPathUnits)
            VO_FAIL(nRet, RC_INVALID_ARG);

        if (Exists(indexPath.c_str())) {
            uint64_t size = 0;
            VO_CHECK(nRet, Open(indexPath.c_str(), VO_OPEN_READ));
            VO_CHECK(nRet, GetSize(&size));
            CVoFileEx::Close();
            // An interrupted run's log: only Recovery may end it.
            if (size != 0) VO_FAIL(nRet, RC_OPEN_FAILED);
            VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(indexPath.c_str()));
        }
        // Made as new: a second merge racing for the same folder is refused
        // here instead of sharing our log.  Its entry in the folder becomes
        // durable with the data stream's files, below.
        VO_CHECK(nRet, Open(indexPath.c_str(), VO_OPEN_READWRITE_NEW_DEFERRED));
        // The log is empty, so nothing beside it is worth keeping; stale
        // transaction files would make a later recovery start at a wrong entry.
        VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(tranPath.c_str()));
        VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(backupPath.c_str()));
        VO_CHECK(nRet, DeleteStreamFiles(folder));

        VO_CHECK(nRet, m_dataStream.SetMaxFileSize(StreamPieceSize(), nullptr));
        // The stream's creation syncs the folder: the index's entry with its own.
        VO_CHECK(nRet, m_dataStream.Create(folder, kTrackLogStreamPrefix, kTrackLogStreamExtension, 0));
        m_broken = RC_OK;
        AbandonBatch();
        m_newest.clear();
    } while (false);
    return nRet;
}

Result CMergeTrackLog::CloseFile() {
    // Entries never written: their changes were never made.
    AbandonBatch();
    m_newest.clear();
    Result nRet = CVoFileEx::Close();
    if (Failed(nRet)) VO_TRACE_RET(nRet);
    const Result streamRet = m_dataStream.Close();
    if (Failed(streamRet)) {
        VO_TRACE_RET(streamRet);
        if (Succeeded(nRet)) nRet = streamRet;
    }
    m_broken = RC_OK;
    return nRet;
}

Result CMergeTrackLog::DeleteFileW(bool* committed) {
    Result nRet = RC_OK;
    if (committed) *committed = false;
    auto keep = [&nRet](Result r) {
        if (Failed(r) && Succeeded(nRet)) nRet = r;
    };
    char16_t indexPath[kPathUnits] = {};
    uint32_t bytes = sizeof(indexPath);
    Result r = IsOpen() ? GetFileName(indexPath, &bytes) : VO_MAKE(RC_NOT_READY);
    if (Succeeded(r) && bytes > sizeof(indexPath)) r = VO_MAKE(RC_BUFFER_TOO_SMALL);
    const bool indexKnown = Succeeded(r);
    keep(VO_TRACED(r));

    std::vector<std::u16string> streamFiles;
    keep(VO_TRACED(m_dataStream.GetFileList(&streamFiles)));

    // The empty index is the commit point of the end of the log: once it is
    // durable nothing is left to undo, whatever happens to the other files.
    // A log whose empty index is not known to be durable may still be needed
    // to undo the run: it is kept whole.
    Result cut = IsOpen() ? VO_TRACED(SetSize(0)) : VO_MAKE(RC_NOT_READY);
    const bool emptied = Succeeded(cut);
    if (emptied) cut = VO_TRACED(Flush());
    keep(cut);
    keep(CloseFile());
    bool voided = Succeeded(cut);
    if (!voided && emptied && indexKnown) voided = VoidByDeletion(indexPath);
    if (!voided) return nRet;
    if (committed) *committed = true;

    // Nothing relies on these deletions: a loss that brings the files back
    // leaves a log without entries, which Recovery clears.  Their folder is
    // synced with the caller's next deferred sync.
    constexpr plat::FolderSync kDeferred = plat::FolderSync::Deferred;
    if (indexKnown) keep(VO_TRACED(CMergerPublicFunc::DeleteFileEx(indexPath, kDeferred)));
    // The pieces first, the stream's own index last: while it exists it still
    // names every piece that is left.
    for (size_t i = streamFiles.size(); i > 1; --i)
        keep(VO_TRACED(CMergerPublicFunc::DeleteFileEx(streamFiles[i - 1].c_str(), kDeferred)));
    if (!streamFiles.empty()) keep(VO_TRACED(CMergerPublicFunc::DeleteFileEx(streamFiles[0].c_str(), kDeferred)));
    return nRet;
}

bool CMergeTrackLog::VoidByDeletion(const char16_t* indexPath) {
    // The emptied index is in the file system, but a failed flush says nothing
    // of what reached the disk, and is never retried.  Deleting the index is a
    // change of its own, durable with its folder: once it is gone the log is
    // void, whatever became of the flush.
    if (Succeeded(VO_TRACED(CMergerPublicFunc::DeleteFileEx(indexPath)))) {
        TraceAt(VO_HERE, u"%S %S %d The emptied index %s could not be flushed; it was deleted instead\n", indexPath);
        return true;
    }
    // Emptied but not known durable: the merge is done as the file system
    // stands, and rolled back should the machine stop before the index
    // reaches the disk.  Recovery finds nothing to undo until then.
    TraceAt(VO_HERE,
            u"%S %S %d The emptied index %s is not known to be durable: the merge stands unless the machine "
            u"stops first, and no roll-back can undo it\n",
            indexPath);
    return false;
}

Result CMergeTrackLog::DeleteStreamFiles(const char16_t* folder, plat::FolderSync sync) {
    Result nRet = RC_OK;
    do {
        if (!folder) VO_FAIL(nRet, RC_INVALID_ARG);
        char16_t indexPath[kPathUnits];
        VO_CHECK(nRet, CSimpleFileSpliter::BuildIndexPath(folder, kTrackLogStreamPrefix, kTrackLogStreamExtension,
                                                          indexPath, kPathUnits));
        std::vector<uint32_t> numbers;
        VO_CHECK(nRet, CSimpleFileSpliter::ReadIndexNumbers(indexPath, &numbers));
        // Pieces take the lowest free numbers, so the pieces of a stream run on
        // from 0 and one created but not yet listed follows the last listed.
        uint32_t next = numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end()) + 1;
        char16_t piecePath[kPathUnits];
        for (uint32_t n = 0;; ++n) {
            VO_CHECK(nRet, CSimpleFileSpliter::BuildPiecePath(folder, kTrackLogStreamPrefix, kTrackLogStreamExtension,
                                                              n, piecePath, kPathUnits));
            if (!Exists(piecePath)) break;
            numbers.push_back(n);
        }
        if (Failed(nRet)) break;
        for (;; ++next) {
            VO_CHECK(nRet, CSimpleFileSpliter::BuildPiecePath(folder, kTrackLogStreamPrefix, kTrackLogStreamExtension,
                                                              next, piecePath, kPathUnits));
            if (!Exists(piecePath)) break;
            numbers.push_back(next);
        }
        if (Failed(nRet)) break;
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
            Result r = CSimpleFileSpliter::BuildPiecePath(folder, kTrackLogStreamPrefix, kTrackLogStreamExtension, *it,
                                                          piecePath, kPathUnits);
            if (Succeeded(r)) r = CMergerPublicFunc::DeleteFileEx(piecePath, sync);
            if (Failed(r) && Succeeded(nRet)) nRet = VO_TRACED(r);
        }
        // The stream's index goes last, and only when every piece is gone.
        if (Failed(nRet)) break;
        VO_CHECK(nRet, CMergerPublicFunc::DeleteFileEx(indexPath, sync));
    } while (false);
    return nRet;
}

Result CMergeTrackLog::QueueEntry(uint32_t type, uint64_t offset, uint32_t length, const uint8_t* record) {
    try {
        PendingEntry pending{TrackLogIndexEntry{type, offset, length}, {}};
        // A creation keeps its path: WithdrawCreationOfAnother looks at it.
        for (uint32_t i = 0; type == TRACK_CREATE_FILE && i + 1 < length && i < kTrackPathBytes; i += 2) {
            const char16_t c = static_cast<char16_t>(record[i] | record[i + 1] << 8);
            if (c == u'\0') break;
            pending.createdPath.push_back(c);
        }
        m_pending.push_back(std::move(pending));
    } catch (const std::bad_alloc&) {
        return VO_ERR(RC_NO_MEMORY);
    }
    return RC_OK;
}

Result CMergeTrackLog::AppendIndexEntries() {
    Result nRet = RC_OK;
    do {
        if (m_pending.empty()) break;
        // No entry follows a failed write or flush of the log.
        VO_ASSERT(Succeeded(m_broken));
        VO_ASSERT(InStreamOrder(m_newest.empty() ? nullptr : &m_newest.back().entry, m_pending.front().entry));
        // The data of every record first, then all their entries in one write.
        VO_CHECK(nRet, m_dataStream.Flush());
        std::vector<uint8_t> bytes;
        try {
            bytes.resize(m_pending.size() * kTrackIndexEntryBytes);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        if (bytes.size() > UINT32_MAX) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        for (size_t i = 0; i < m_pending.size(); ++i) {
            VO_ASSERT(i == 0 || InStreamOrder(&m_pending[i - 1].entry, m_pending[i].entry));
            EncodeTrackLogEntry(m_pending[i].entry, bytes.data() + i * kTrackIndexEntryBytes);
        }
        uint32_t written = 0;
        VO_CHECK(nRet, Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
        if (written != bytes.size()) VO_FAIL(nRet, RC_WRITE_FAILED);
        VO_CHECK(nRet, Flush());
        m_newest.swap(m_pending);
        m_pending.clear();
    } while (false);
    return nRet;
}

Result CMergeTrackLog::CommitRecord(uint32_t type, uint64_t offset, uint32_t length, const uint8_t* record) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, QueueEntry(type, offset, length, record));
        if (m_inBatch) break;
        VO_CHECK(nRet, AppendIndexEntries());
        // Outside a batch the entry is durable before the change it announces.
        VO_ASSERT(m_pending.empty());
    } while (false);
    return nRet;
}

Result CMergeTrackLog::BeginBatch() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, CheckWritable());
        m_inBatch = true;
    } while (false);
    return nRet;
}

Result CMergeTrackLog::CommitBatch() {
    Result nRet = RC_OK;
    do {
        if (!m_inBatch) break;
        m_inBatch = false;
        VO_CHECK(nRet, CheckWritable());
        const Result r = AppendIndexEntries();
        if (Failed(r)) {
            nRet = Broke(VO_TRACED(r));
            break;
        }
    } while (false);
    if (Failed(nRet)) m_pending.clear();
    return nRet;
}

void CMergeTrackLog::AbandonBatch() {
    m_inBatch = false;
    m_pending.clear();
}

Result CMergeTrackLog::WithdrawCreationOfAnother() {
    Result nRet = RC_OK;
    do {
        // Only the newest entries can announce a creation that never
        // happened: their caller stops at the first failure.  When a name is
        // now taken by a file this process did not make, another creator won
        // the race, and Recovery must not delete their file: the newest
        // creations from there on go (those after it were never attempted).
        if (!IsOpen()) break;
        size_t keep = m_newest.size();
        bool another = false;
        for (size_t i = m_newest.size(); i-- > 0;) {
            const std::u16string& path = m_newest[i].createdPath;
            if (m_newest[i].entry.type != TRACK_CREATE_FILE || path.empty()) break;
            plat::NodeKind kind = plat::NodeKind::Missing;
            if (!plat::GetNodeKind(path.c_str(), &kind)) break;
            if (kind != plat::NodeKind::Missing && plat::WasCreatedHere(path.c_str())) break;
            keep = i;
            if (kind != plat::NodeKind::Missing) another = true;
        }
        if (!another) break;
        uint64_t size = 0;
        VO_CHECK(nRet, GetSize(&size));
        const uint64_t cut = (m_newest.size() - keep) * uint64_t{kTrackIndexEntryBytes};
        if (size < cut) VO_FAIL(nRet, RC_BAD_DATA);
        for (size_t i = keep; i < m_newest.size(); ++i)
            TraceAt(VO_HERE, u"%S %S %d Withdrawn: the creation of %s, made by another or not at all\n",
                    m_newest[i].createdPath.c_str());
        VO_CHECK(nRet, SetSize(size - cut));
        VO_CHECK(nRet, Flush());
        m_newest.clear();
    } while (false);
    return nRet;
}

Result CMergeTrackLog::RecordLog(uint32_t type, const void* data, uint32_t size) {
    Result nRet = RC_OK;
    do {
        if (!data || size == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CheckWritable());
        uint64_t offset = 0;
        VO_CHECK(nRet, m_dataStream.Seek(0, VO_SEEK_CURRENT, &offset));
        uint32_t written = 0;
        Result r = m_dataStream.Write(data, size, &written);
        if (Succeeded(r) && written != size) r = VO_MAKE(RC_WRITE_FAILED);
        if (Succeeded(r)) r = CommitRecord(type, offset, size, static_cast<const uint8_t*>(data));
        if (Failed(r)) {
            nRet = Broke(VO_TRACED(r));
            break;
        }
    } while (false);
    return nRet;
}

Result CMergeTrackLog::CopyRange(IVoFile* file, uint64_t offset, uint32_t length, uint8_t* buffer) {
    Result nRet = RC_OK;
    do {
        uint64_t reached = 0;
        VO_CHECK(nRet, file->Seek(LowPart(offset), HighPart(offset), VO_SEEK_BEGIN, &reached));
        if (reached != offset) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t done = 0;
        while (done < length) {
            // Every chunk but the last is a full buffer; the last is what remains.
            const uint32_t chunk = std::min(length - done, kTrackCopyChunkBytes);
            uint32_t read = 0;
            VO_CHECK(nRet, file->Read(buffer, chunk, &read));
            if (read != chunk) VO_FAIL(nRet, RC_READ_FAILED);
            uint32_t written = 0;
            const Result r = m_dataStream.Write(buffer, chunk, &written);
            if (Failed(r)) {
                nRet = Broke(VO_TRACED(r));
                break;
            }
            if (written != chunk) {
                nRet = Broke(VO_ERR(RC_WRITE_FAILED));
                break;
            }
            done += chunk;
        }
    } while (false);
    return nRet;
}

Result CMergeTrackLog::RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (!file || length == 0 || length > UINT32_MAX - kTrackWriteHeaderBytes) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CheckWritable());
        // One transfer buffer of a full chunk, or of the range when it is smaller.
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[std::min(length, kTrackCopyChunkBytes)]);
        if (!buffer) VO_FAIL(nRet, RC_NO_MEMORY);

        uint8_t header[kTrackWriteHeaderBytes] = {};
        uint32_t pathBytes = kTrackPathBytes;
        VO_CHECK(nRet, file->GetFileName(reinterpret_cast<char16_t*>(header), &pathBytes));
        // The path with its terminator must fit the path field whole.
        if (pathBytes > kTrackPathBytes || pathBytes < 4) VO_FAIL(nRet, RC_BAD_PATH);
        const uint64_t rangeOffset = static_cast<uint64_t>(offsetHigh) << 32 | offsetLow;
        StoreLe64(header + kTrackPathBytes, rangeOffset);
        StoreLe32(header + kTrackPathBytes + 8, length);

        uint64_t offset = 0;
        VO_CHECK(nRet, m_dataStream.Seek(0, VO_SEEK_CURRENT, &offset));
        uint32_t written = 0;
        Result r = m_dataStream.Write(header, sizeof(header), &written);
        if (Succeeded(r) && written != sizeof(header)) r = VO_MAKE(RC_WRITE_FAILED);
        if (Failed(r)) {
            nRet = Broke(VO_TRACED(r));
            break;
        }

        // A range beyond the file's end fails here; the header stays in the
        // stream without an entry, which no recovery ever reads.
        VO_CHECK(nRet, CopyRange(file, rangeOffset, length, buffer.get()));

        r = CommitRecord(TRACK_WRITE_FILE, offset, length + kTrackWriteHeaderBytes, header);
        if (Failed(r)) {
            nRet = Broke(VO_TRACED(r));
            break;
        }
    } while (false);
    return nRet;
}

// ---- the journal of a run -------------------------------------------------------

Result CMergeTrackLog::CreateLogFile(const char16_t* folder) {
    Result nRet = RC_OK;
    do {
        VO_TRACE_TEMP(CloseFile());
        VO_CHECK(nRet, CreateFileW(folder));
    } while (false);
    return nRet;
}

Result CMergeTrackLog::CloseLogFile(bool del, bool* committed) {
    Result nRet = RC_OK;
    if (committed) *committed = false;
    do {
        if (del) VO_CHECK(nRet, DeleteFileW(committed));
        if (!del) {
            VO_TRACE_TEMP(WithdrawCreationOfAnother());
            VO_CHECK(nRet, CloseFile());
        }
    } while (false);
    return nRet;
}

Result CMergeTrackLog::RecordPathAndValue(uint32_t type, const char16_t* path, uint64_t value) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackPathBytes + 8];
        VO_CHECK(nRet, PutPath(record, path));
        StoreLe64(record + kTrackPathBytes, value);
        VO_CHECK(nRet, RecordLog(type, record, sizeof(record)));
    } while (false);
    return nRet;
}

Result CMergeTrackLog::RecordCreateFileLog(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackCreateRecordBytes];
        VO_CHECK(nRet, PutPath(record, path));
        // Recovery deletes what a creation record names: it may only ever name
        // a file this run is about to make, never one that is there already.
        plat::NodeKind kind = plat::NodeKind::Missing;
        if (!plat::GetNodeKind(path, &kind)) {
            nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
            VO_TRACE_FILE(path, plat::GetLastError(), nRet);
            break;
        }
        if (kind != plat::NodeKind::Missing) {
            nRet = VO_MAKE(RC_OPEN_FAILED);
            VO_TRACE_FILE(path, plat::ERROR_FILE_EXISTS, nRet);
            break;
        }
        VO_CHECK(nRet, RecordLog(TRACK_CREATE_FILE, record, sizeof(record)));
    } while (false);
    return nRet;
}

Result CMergeTrackLog::RecordFileSizeLog(const char16_t* path, uint32_t sizeLow, uint32_t sizeHigh) {
    return VO_TRACED(RecordPathAndValue(TRACK_FILE_SIZE, path, static_cast<uint64_t>(sizeHigh) << 32 | sizeLow));
}

Result CMergeTrackLog::RecordFileTimeLog(const char16_t* path, const uint64_t* lastWriteTime) {
    if (!lastWriteTime) return VO_ERR(RC_INVALID_ARG);
    return VO_TRACED(RecordPathAndValue(TRACK_FILE_TIME, path, *lastWriteTime));
}

Result CMergeTrackLog::RecordMoveFileLog(const char16_t* path, const char16_t* newPath) {
    Result nRet = RC_OK;
    do {
        uint8_t record[kTrackMoveRecordBytes];
        VO_CHECK(nRet, PutPath(record, path));
        VO_CHECK(nRet, PutPath(record + kTrackPathBytes, newPath));
        VO_CHECK(nRet, RecordLog(TRACK_MOVE_FILE, record, sizeof(record)));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
