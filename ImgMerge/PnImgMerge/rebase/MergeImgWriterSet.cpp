/*
 * Writes a version's image file through a journalled file and a writer, and splits into further
 * files when the next write would pass the effective maximum. WriteHead builds the head from the
 * old file's items and sets that maximum; the data calls then append, and Uninit(true) adds the
 * tail and closes. Each closed file is entered in the shared merge parameters, whose
 * lastFileNumber supplies the next file's number. The reader, the parameters and the pointers in
 * the init record are borrowed and must outlive the object.
 */
#include "ImgMerge/PnImgMerge/rebase/MergeImgWriterSet.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"
#include "ImgMerge/PnImgMerge/rebase/MergeHead.h"
#include "ImgMerge/PnImgMerge/rebase/MergeTail.h"
#include "frame/Trace.h"
#include "imagelib/file/VoMakerWriterSet.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

// The typed zero makes the sum 64 bits wide; a plain 0 would add up in an int.
uint64_t TotalOf(const std::vector<uint64_t>& lengths) {
    return std::accumulate(lengths.begin(), lengths.end(), uint64_t{0});
}

// Stops at the first item that fails; the items before it have already been handed to the writer.
// toHead is 1 for the head and 0 for the tail.
Result AddItems(CVoImgWriterEx* writer, const CVoItemSet& items, uint32_t toHead) {
    Result nRet = RC_OK;
    for (uint32_t i = 0; i < items.Count(); ++i) {
        const VoItem item = items.GetAt(i);
        uint32_t written = 0;
        VO_CHECK(nRet, writer->AddItem(item.identifier, item.payload, item.length, &written, toHead));
    }
    return nRet;
}

}  // namespace

CMergeImgWriterSet::~CMergeImgWriterSet() { VO_TRACE_TEMP(Uninit(false)); }

// The request's limit can lower a local file's maximum but not raise it. With a set maximum of
// 1000 and a limit of 700, a local path gets 700 and a network path 1000; without a set maximum
// both get 700.
uint64_t CMergeImgWriterSet::GetMaxFileSize(const uint64_t* setMaximum, const VoFileRequest& request) {
    // A set without item 0x200003 has no maximum of its own, as the maker sees it.
    const uint64_t maximum = setMaximum ? MaxFileSizeOfItem(*setMaximum) : kUnlimitedFileSize;
    const uint64_t limit = request.sizeLimit;
    if (limit == 0) return maximum;
    // A network share keeps the set's maximum unless the set has none.
    if (plat::IsNetworkPath(request.path)) return maximum == kUnlimitedFileSize ? limit : maximum;
    return limit < maximum ? limit : maximum;
}

// Returns true when the bytes do not fit. With maximum 1000 and position 900, size 100 gives false
// and 101 gives true. The first test keeps the subtraction from wrapping, and no sum is formed
// that could overflow.
bool CMergeImgWriterSet::CheckMaxFileSize(uint64_t filePosition, uint64_t size, uint64_t maximum) {
    // A total equal to the maximum still fits.
    return filePosition > maximum || size > maximum - filePosition;
}

// The request is zeroed before the call, so a host that leaves the path alone is caught by the
// empty-path test. The file number is set again afterwards, because the host may have changed it,
// whereas its hostValue is kept and passed on at the next split.
Result CMergeImgWriterSet::GetNextFile(const MergeFileNamer& namer, uint32_t previousHostValue, uint32_t fileNumber,
                                       VoFileRequest* request) {
    Result nRet = RC_OK;
    do {
        if (!namer.function || !request) VO_FAIL(nRet, RC_INVALID_ARG);
        std::memset(request, 0, sizeof *request);
        request->fileNumber = fileNumber;
        request->hostValue = previousHostValue;
        VO_CHECK(nRet, namer.function(namer.context, kImgCallbackNextFile, request));
        // The reply names the file: it must be a terminated, non-empty path.
        const char16_t* end = std::find(std::begin(request->path), std::end(request->path), u'\0');
        if (end == std::end(request->path) || end == std::begin(request->path)) VO_FAIL(nRet, RC_BAD_PATH);
        request->fileNumber = fileNumber;
    } while (false);
    return nRet;
}

// Unlike a restart, a second Init without Uninit is refused, as it would drop a file still being
// written. An end image needs the old tail, which WriteTail dereferences later.
Result CMergeImgWriterSet::Init(MergeGlobalParams* params, const MergeImgWriterInit& init) {
    Result nRet = RC_OK;
    do {
        if (m_initialised) VO_FAIL(nRet, RC_FAILED);
        if (!params || !params->journal || !init.path || !init.reader || !init.writtenNames)
            VO_FAIL(nRet, RC_INVALID_ARG);
        if (init.endImage && !init.lastTail) VO_FAIL(nRet, RC_INVALID_ARG);
        m_params = params;
        m_init = init;
        VO_CHECK(nRet, InitImgWrite(init.path, init.existing));
        // Set only once the file is open. If opening fails, Uninit still releases whatever
        // InitImgWrite had created, since its cleanup does not depend on this flag.
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CMergeImgWriterSet::InitImgWrite(const char16_t* path, bool existing) {
    Result nRet = RC_OK;
    do {
        m_file.Reset(new (std::nothrow) CJournalledImgFile(*m_params->journal, m_params->hostLink));
        m_writer.Reset(new (std::nothrow) CVoImgWriterEx());
        if (!m_file || !m_writer) VO_FAIL(nRet, RC_NO_OBJECT);
        if (existing) {
            VO_CHECK(nRet, m_file->OpenExisting(path));
        } else {
            VO_CHECK(nRet, m_file->CreateNew(path));
        }
        VO_CHECK(nRet, m_writer->InitEx(m_file.Get(), m_params->journal));
        m_existing = existing;
    } while (false);
    return nRet;
}

Result CMergeImgWriterSet::SetDataInfo(uint32_t fileNumber, uint64_t firstPosition) {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    return VO_TRACED(m_writer->SetDataInfo(fileNumber, m_init.versionNumber, firstPosition));
}

Result CMergeImgWriterSet::SetNextFile(const VoFileRequest& request) {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    m_request = request;
    return RC_OK;
}

// The source is the old file's head even for a file started by a split; what differs there is
// m_request, which must therefore be set before this runs.
Result CMergeImgWriterSet::BuildHead(CVoItemSet* head) {
    Result nRet = RC_OK;
    do {
        const CVoItemSet* oldHead = nullptr;
        VO_CHECK(nRet, m_init.reader->GetDataExt(&oldHead, 1));
        CMergeHead merger;
        VO_CHECK(nRet, merger.Init(m_params, &m_request));
        VO_CHECK(nRet, head->Init(true));
        VO_CHECK(nRet, merger.Merge(head, *oldHead));
    } while (false);
    return nRet;
}

Result CMergeImgWriterSet::WriteHead() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        CVoItemSet head;
        VO_CHECK(nRet, BuildHead(&head));
        VO_CHECK(nRet, AddItems(m_writer.Get(), head, 1));
        uint32_t size = 0;
        VO_CHECK(nRet, m_writer->GetHeadSize(&size));
        if (m_existing) {
            // The head is rewritten in place: the data area must not move.
            const VoDataZone* old = nullptr;
            VO_CHECK(nRet, m_init.reader->GetDataZone(&old));
            // The new head must end exactly where the old data area starts. A longer one would
            // overwrite data and a shorter one would leave a gap.
            if (size != old->dataOffset) VO_FAIL(nRet, RC_BAD_DATA);
            VO_CHECK(nRet, m_file->JournalTime());
            VO_CHECK(nRet, m_file->JournalRange(0, size));
        }
        VO_CHECK(nRet, m_writer->WriteHeadEx());
        uint32_t length = 0;
        const uint8_t* maximum = nullptr;
        uint64_t setMaximum = 0;
        // An item of any length other than eight bytes counts as absent. The maximum is worked out
        // again for each file, because the request and its path change with a split.
        const bool hasMaximum = head.Find(kItemMaxFileSize, &length, &maximum) && length == sizeof setMaximum;
        if (hasMaximum) std::memcpy(&setMaximum, maximum, sizeof setMaximum);
        m_effectiveMax = GetMaxFileSize(hasMaximum ? &setMaximum : nullptr, m_request);
    } while (false);
    return nRet;
}

// With first position 1000 and length 500, a cut at 1300 keeps 300 bytes and a cut at 1000 keeps
// none. A cut at 1500 or beyond, or below 1000, is bad data; the lower bound is tested first so
// that the subtraction cannot wrap.
Result CMergeImgWriterSet::KeptData(const VoDataZone& old, uint64_t* keep) const {
    Result nRet = RC_OK;
    do {
        *keep = old.dataLength;
        if (!m_init.endImage) break;
        // The old data indexes from the cut position on are written anew.
        const uint64_t x = m_init.cutPosition;
        if (x < old.firstPosition || x - old.firstPosition >= old.dataLength) VO_FAIL(nRet, RC_BAD_DATA);
        *keep = x - old.firstPosition;
    } while (false);
    return nRet;
}

Result CMergeImgWriterSet::MeasureKept(KeptExtent* kept) const {
    Result nRet = RC_OK;
    do {
        const VoDataZone* old = nullptr;
        VO_CHECK(nRet, m_init.reader->GetDataZone(&old));
        kept->dataOffset = old->dataOffset;
        VO_CHECK(nRet, KeptData(*old, &kept->keep));
        // A file offset, not a stream position: with the data area at offset 200 and 300 bytes
        // kept, the end is 500.
        kept->end = old->dataOffset + kept->keep;
        VO_CHECK(nRet, m_file->GetSize(&kept->fileSize));
    } while (false);
    return nRet;
}

// Has to run before WriteHead, while the file still has its old content and size. Empty ranges are
// skipped.
Result CMergeImgWriterSet::JournalRewrite() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!m_existing) break;
        KeptExtent kept;
        VO_CHECK(nRet, MeasureKept(&kept));
        // All that WriteHead and SeekToDataAreaEnd change, known before either
        // runs: the time, the head (it keeps its size), the size and what
        // follows the kept data.
        VO_CHECK(nRet, m_file->JournalTime());
        if (kept.dataOffset > 0) VO_CHECK(nRet, m_file->JournalRange(0, kept.dataOffset));
        VO_CHECK(nRet, m_file->JournalSize());
        if (kept.fileSize > kept.end) VO_CHECK(nRet, m_file->JournalRange(kept.end, kept.fileSize - kept.end));
    } while (false);
    return nRet;
}

Result CMergeImgWriterSet::SeekToDataAreaEnd(uint64_t* kept) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!kept) VO_FAIL(nRet, RC_INVALID_ARG);
        KeptExtent extent;
        VO_CHECK(nRet, MeasureKept(&extent));
        // Everything from the end of the kept data to the end of the file may change.
        VO_CHECK(nRet, m_file->JournalTime());
        VO_CHECK(nRet, m_file->JournalSize());
        if (extent.fileSize > extent.end)
            VO_CHECK(nRet, m_file->JournalRange(extent.end, extent.fileSize - extent.end));
        // Comes after the journal calls, because the old size and the bytes behind the kept data
        // can be recorded only while they are still there.
        VO_CHECK(nRet, m_writer->SetEndOfFile(extent.end));
        *kept = extent.keep;
    } while (false);
    return nRet;
}

// A file that starts at 1000 and holds 300 bytes gives 1300. The value carries on across a split,
// as the next file's first position is the end of the one before.
uint64_t CMergeImgWriterSet::StreamPosition() const {
    if (!m_initialised) return 0;
    const VoDataZone& zone = m_writer->DataZone();
    return zone.firstPosition + zone.dataLength;
}

Result CMergeImgWriterSet::WriteDataArea(const void* data, uint32_t size) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!data || size == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        uint64_t position = 0;
        // This is the offset in the file, so the head counts towards the maximum as well as the
        // data. At position 900 with maximum 1000, a write of 200 bytes goes whole into the next
        // file.
        VO_CHECK(nRet, m_writer->GetFilePos(&position));
        // One write never spans two files; a file that holds no data yet takes it whole.
        if (m_writer->DataZone().dataLength > 0 && CheckMaxFileSize(position, size, m_effectiveMax))
            VO_CHECK(nRet, SplitImgFile());
        uint32_t written = 0;
        VO_CHECK(nRet, m_writer->WriteData(data, size, &written));
        if (written != size) VO_FAIL(nRet, RC_WRITE_FAILED);
    } while (false);
    return nRet;
}

// Splits here if needed, so that WriteDataArea then finds a file without data and does not split
// again. Without a successful call, WriteTail fails for an end image.
Result CMergeImgWriterSet::WriteDataEntry(const void* data, uint32_t size, uint32_t plainSize) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        uint64_t position = 0;
        VO_CHECK(nRet, m_writer->GetFilePos(&position));
        // The data entry lies in the version's last file, which carries the tail.
        if (m_writer->DataZone().dataLength > 0 && CheckMaxFileSize(position, size, m_effectiveMax))
            VO_CHECK(nRet, SplitImgFile());
        // Taken before the write, which moves the stream position on by the size of the blob.
        const uint64_t at = StreamPosition();
        VO_CHECK(nRet, WriteDataArea(data, size));
        m_dataEntry = VoDataEntry{at, plainSize, size};
        m_hasEntry = true;
    } while (false);
    return nRet;
}

// Adds nothing for a file closed by a split or for one that is not the end image. In the end image
// it must run after the data entry is written, so that the data zone handed to the tail merger
// includes it.
Result CMergeImgWriterSet::WriteTail(bool final) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!final || !m_init.endImage) break;
        if (!m_hasEntry) VO_FAIL(nRet, RC_BAD_DATA);
        MergeTailInput input;
        input.dataEntry = m_dataEntry;
        input.dataZone = m_writer->DataZone();
        input.request = m_request;
        input.versionFirstFile = m_init.versionFirstFile;
        CMergeTail merger;
        CVoItemSet tail;
        VO_CHECK(nRet, merger.Init(m_params, &input));
        VO_CHECK(nRet, tail.Init(true));
        VO_CHECK(nRet, merger.Merge(&tail, *m_init.lastTail));
        VO_CHECK(nRet, AddItems(m_writer.Get(), tail, 0));
    } while (false);
    return nRet;
}

// The start is the sum of the lengths recorded so far, so it is taken before this file's length is
// added, and files must be closed in order. With lengths 100 and 200 and last number 2, this file
// becomes number 3 with start 300.
void CMergeImgWriterSet::UpdateGlobalParamter(uint64_t dataLength) {
    const uint64_t start = TotalOf(m_params->fileDataLengths);
    m_params->imgNameRecords.push_back(VoFilePositionRecord{m_params->lastFileNumber + 1, m_request.hostValue, start});
    NoteMediaOfFile(&m_params->mediaRecords, m_params->lastFileNumber + 1, m_request);
    m_params->fileDataLengths.push_back(dataLength);
    ++m_params->lastFileNumber;
}

// The parameters are updated only after the file is flushed and closed, so a failed file never
// appears in them. On failure the writer and file stay set, and Uninit abandons them.
Result CMergeImgWriterSet::CloseFile(bool final) {
    Result nRet = RC_OK;
    do {
        // Read first, because the writer is shut down and released further down.
        const uint64_t dataLength = m_writer->DataZone().dataLength;
        VO_CHECK(nRet, WriteTail(final));
        VO_CHECK(nRet, m_writer->UninitEx(true));
        // Durable before the merge can commit.
        VO_CHECK(nRet, m_file->Flush());
        VO_CHECK(nRet, m_file->Close());
        UpdateGlobalParamter(dataLength);
        m_writer.Reset();
        m_file.Reset();
    } while (false);
    return nRet;
}

// Order matters: CloseFile advances lastFileNumber, on which the new number rests, and the old
// request supplies the host value before it is replaced. The new file is not an existing one, so
// WriteHead skips the size comparison and the journalling of old bytes.
Result CMergeImgWriterSet::SplitImgFile() {
    Result nRet = RC_OK;
    do {
        // A copy, not a reference: CloseFile releases the writer that owns the zone, and the new
        // file's first position is computed from it.
        const VoDataZone zone = m_writer->DataZone();
        VO_CHECK(nRet, CloseFile(false));
        VoFileRequest request;
        VO_CHECK(nRet, GetNextFile(m_init.namer, m_request.hostValue, m_params->lastFileNumber + 1, &request));
        // Listed before the file is created, so the name is there even if a later step fails.
        m_init.writtenNames->push_back(request.path);
        VO_CHECK(nRet, InitImgWrite(request.path, false));
        m_request = request;
        VO_CHECK(nRet, SetDataInfo(m_params->lastFileNumber + 1, zone.firstPosition + zone.dataLength));
        VO_CHECK(nRet, WriteHead());
    } while (false);
    return nRet;
}

// Returns only the result of the final close; errors while abandoning are traced and do not
// replace it. After a successful close both pointers are empty and the cleanup does nothing, while
// a failed one falls through to it. The destructor passes false, so a file not closed explicitly
// is abandoned.
Result CMergeImgWriterSet::Uninit(bool final) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) break;
        if (final) {
            VO_CHECK(nRet, CloseFile(true));
        }
    } while (false);
    // An abandoned file stays as it is: the track log undoes what was changed.
    if (m_writer) VO_TRACE_TEMP(m_writer->UninitEx(false));
    // The writer works on this file, so it is shut down before the file is closed.
    if (m_file) VO_TRACE_TEMP(m_file->Close());
    m_writer.Reset();
    m_file.Reset();
    m_initialised = false;
    m_hasEntry = false;
    return nRet;
}

}  // namespace imgmerge
