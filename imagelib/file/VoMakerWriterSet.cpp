/*
 * Spreads the data stream of an image version over a row of image files, each written by its own
 * CVoImgWriter in m_writers. The first WriteData fixes the version's identity and opens file 0; a
 * later one that would pass the size limit closes the current file and opens the next, taken from
 * AddImageFile or asked of the host. m_streamPosition runs on over files and versions, while
 * m_dataInFile starts again in each file. FinishVersion puts the records of the whole chain into
 * the last file's tail, and InitNext reads them back to continue with another version.
 */
#include "imagelib/file/VoMakerWriterSet.h"

#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgTail.h"
#include "imagelib/file/VoReaderItems.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

// Blob size of the items an item set would serialise to.
uint64_t BlobSizeOf(const CVoItemSet& items) {
    // The size check in FitsInCurrentFile rests on this, so it has to agree with the head the
    // writer builds from the same items.
    return kBlobHeaderSize + uint64_t{items.TableLength()} + items.TotalLength();
}

// The tail of a non-last file holds one item, the data zone: 32 bytes of payload, 8 of table entry
// and 44 of descriptor and trailer.
constexpr uint64_t kNonLastTailSize = 32 + kItemEntrySize + CVoImgTail::kFixedSize;  // 84

}  // namespace

CVoMakerWriterSet::~CVoMakerWriterSet() {
    // Failures while closing files here reach the trace alone; a caller that needs them calls
    // Uninit itself.
    if (m_initialised) VO_TRACE_TEMP(Uninit());
}

// The callback, the preset time and the write-ahead choice are not touched, so they hold for the
// next version too.
void CVoMakerWriterSet::ClearVersionState() {
    m_identityWritten = false;
    m_versionNumber = 0;
    m_firstFileNumber = 0;
    m_effectiveMaxFileSize = kUnlimitedFileSize;
    m_maxFileSize = kUnlimitedFileSize;
    m_hostValue = 0;
    m_fileIndex = 0;
    m_fileOpen = false;
    m_fileRequested = false;
    m_dataInFile = 0;
    m_streamPosition = 0;
    m_identity = VoVersionIdentity{};
    m_fileLengths.clear();
    m_versionRecords.clear();
    m_mediaRecords.clear();
    m_filePositions.clear();
    m_writers.clear();
    m_headItems.Uninit();
}

Result CVoMakerWriterSet::Init() {
    Result nRet = RC_OK;
    do {
        if (m_initialised) VO_FAIL(nRet, RC_FAILED);
        ClearVersionState();
        VO_CHECK(nRet, m_headItems.Init(true));
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CVoMakerWriterSet::InitNext(CVoImgReader* previous) {
    Result nRet = RC_OK;
    do {
        if (!previous) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, Init());
        std::vector<uint8_t> bytes;
        bool present = false;

        VO_CHECK(nRet, ReadReaderItem(previous, kItemVersionRecords, false, &bytes, &present));
        if (!present) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, CopyRecords(bytes, &m_versionRecords));
        const VoVersionRecord last = m_versionRecords.back();
        // Versions count from 0: two records, for versions 0 and 1, make this one version 2. File
        // numbers run on in the same way, so after a last file 4 the first new one is 5.
        m_versionNumber = static_cast<uint32_t>(m_versionRecords.size());
        m_firstFileNumber = last.lastFileNumber + 1;
        // Positions go on where the last version ended, so that each names one place in the whole
        // chain.
        m_streamPosition = last.streamEnd;

        VO_CHECK(nRet, ReadReaderItem(previous, kItemFileLengths, false, &bytes, &present));
        if (!present) VO_FAIL(nRet, RC_FAILED);
        // Holds the files of the earlier versions; FinishVersion writes the list out again with
        // the new files added.
        VO_CHECK(nRet, CopyRecords(bytes, &m_fileLengths));

        VO_CHECK(nRet, ReadReaderItem(previous, kItemFilePositions, false, &bytes, &present));
        // These records may be missing, since files handed in through AddImageFile leave none. The
        // host value of the last record goes into the next request.
        if (present) {
            VO_CHECK(nRet, CopyRecords(bytes, &m_filePositions));
            m_hostValue = m_filePositions.back().hostValue;
        }
        VO_CHECK(nRet, ReadReaderItem(previous, kItemMediaRecords, false, &bytes, &present));
        if (present) VO_CHECK(nRet, CopyRecords(bytes, &m_mediaRecords));

        VO_CHECK(nRet, ReadReaderItem(previous, kItemImageSet, true, &bytes, &present));
        // Carried over into the head of each file of the new version.
        if (present) VO_CHECK(nRet, m_headItems.Add(kItemImageSet, bytes.data(), static_cast<uint32_t>(bytes.size())));
    } while (false);
    if (Failed(nRet) && m_initialised) {
        ClearVersionState();
        m_initialised = false;
    }
    return nRet;
}

Result CVoMakerWriterSet::Uninit() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) break;
        // A file still open here is closed as a non-last file: its writer
        // writes the data zone tail and the padding.
        for (ComPtr<CVoImgWriter>& writer : m_writers) {
            // Writers finished by FinishNonLastFile or FinishVersion are no longer initialised and
            // are passed over.
            if (writer && writer->IsInitialised()) {
                const Result r = writer->Uninit(true);
                if (Failed(r)) {
                    VO_TRACE_RET(r);
                    // The first failure is the one returned, but the remaining files are still
                    // closed and the host is still told.
                    if (Succeeded(nRet)) nRet = r;
                }
            }
        }
        ClearVersionState();
        // Comes after the writers are released, because they hold the disc files this component
        // created.
        if (m_kiln.IsInitialised()) VO_TRACE_TEMP(m_kiln.Uninit());
        // Cleared before the callback, so the set is already out of use when the host hears that
        // no more files follow.
        m_initialised = false;
        if (m_callback && !m_quiet) {
            VoFileRequest last{};
            last.fileNumber = kNoMoreFiles;
            const Result r = m_callback(m_callbackContext, kImgCallbackNextFile, &last);
            if (Failed(r)) {
                VO_TRACE_RET(r);
                if (Succeeded(nRet)) nRet = r;
            }
        }
    } while (false);
    return nRet;
}

void CVoMakerWriterSet::SetCallback(VoImgCallbackFn function, uintptr_t context) {
    m_callback = function;
    m_callbackContext = context;
}

// Files are used in the order they were added, the first as file 0. Once they are used up,
// OpenFile asks the host.
Result CVoMakerWriterSet::AddImageFile(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_FAILED);
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        ComPtr<IVoFile> file(new (std::nothrow) CVoFile());
        if (!file) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, file->Open(path, OpenMode()));
        ComPtr<CVoImgWriter> writer(new (std::nothrow) CVoImgWriter());
        if (!writer) VO_FAIL(nRet, RC_NO_MEMORY);
        writer->SetWriteAhead(m_writeAhead);
        // Init takes a reference of its own, so the file lives on with the writer when the local
        // one goes.
        VO_CHECK(nRet, writer->Init(file.Get()));
        try {
            m_writers.push_back(writer);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CVoMakerWriterSet::SetHeadItem(uint32_t identifier, const void* payload, uint32_t length) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !payload || length == 0) VO_FAIL(nRet, RC_FAILED);
        // PrepareWriter copies the items when a file is opened, so an item set later reaches the
        // following files alone.
        VO_CHECK(nRet, m_headItems.Add(identifier, payload, length));
        // An item of another length is stored all the same but leaves the limit as it was.
        if (identifier == kItemMaxFileSize && length == sizeof(uint64_t)) {
            m_maxFileSize = MaxFileSizeOfItem(LoadLe64(static_cast<const uint8_t*>(payload)));
            m_effectiveMaxFileSize = m_maxFileSize;
        }
    } while (false);
    return nRet;
}

bool CVoMakerWriterSet::HasHeadItem(uint32_t identifier) const {
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    return m_headItems.Find(identifier, &length, &payload);
}

void CVoMakerWriterSet::SetPresetTime(const uint8_t* time) {
    // A given time must have sizeof(m_time) bytes; null goes back to reading the clock in
    // BeginVersion.
    m_presetTime = time != nullptr;
    if (time) std::memcpy(m_time, time, sizeof(m_time));
    else std::memset(m_time, 0, sizeof(m_time));
}

// Runs once per version, from the first WriteData, so the backup type has to be among the head
// items by then.
Result CVoMakerWriterSet::BeginVersion() {
    Result nRet = RC_OK;
    do {
        VoVersionIdentity identity{};
        if (m_presetTime) {
            // The preset bytes cover the start of the identity. No UTC offset is added in this
            // case, as the clock is not read.
            std::memcpy(&identity, m_time, sizeof(m_time));
        } else {
            plat::SystemTime now{};
            int32_t utcOffset = 0;
            plat::GetLocalTime(&now, &utcOffset);
            // The offset from the same reading of the clock, so that the
            // version's time names one instant even across a change of
            // summer time; a creator that gave its own keeps it.
            if (!HasHeadItem(kItemUtcOffset))
                VO_CHECK(nRet, m_headItems.Add(kItemUtcOffset, &utcOffset, sizeof(utcOffset)));
            identity.year = now.year;
            identity.month = static_cast<uint8_t>(now.month);
            identity.day = static_cast<uint8_t>(now.day);
            identity.hour = static_cast<uint8_t>(now.hour);
            identity.minute = static_cast<uint8_t>(now.minute);
            identity.second = static_cast<uint8_t>(now.second);
        }
        identity.zero = 0;
        uint32_t length = 0;
        const uint8_t* payload = nullptr;
        // Without this item, or with one of another length, the type stays 0.
        if (m_headItems.Find(kItemBackupType, &length, &payload) && length == sizeof(uint32_t)) {
            identity.backupType = LoadLe32(payload);
        }
        identity.reserved = 0;
        // Added before OpenFile, so that each file of the version carries the same identity in its
        // head.
        VO_CHECK(nRet, m_headItems.Add(kItemVersionIdentity, &identity, sizeof(identity)));
        m_identity = identity;
        // Set before the file is opened: when OpenFile fails, later writes do not add the identity
        // again but stop at the open-file check in WriteData.
        m_identityWritten = true;
        VO_CHECK(nRet, OpenFile(0));
    } while (false);
    return nRet;
}

uint64_t CVoMakerWriterSet::EffectiveMaxOf(const VoFileRequest& request) const {
    // With a set maximum of 4 GiB and a request of 2 GiB, a local path gets 2 GiB and a network
    // path 4 GiB. A request of 0 sets no limit of its own.
    if (request.sizeLimit == 0) return m_maxFileSize;
    if (plat::IsNetworkPath(request.path)) {
        // A network share keeps the set's maximum unless the set has none.
        return m_maxFileSize == kUnlimitedFileSize ? request.sizeLimit : m_maxFileSize;
    }
    return request.sizeLimit < m_maxFileSize ? request.sizeLimit : m_maxFileSize;
}

Result CVoMakerWriterSet::RequestFile(uint32_t index, VoFileRequest* request) {
    Result nRet = RC_OK;
    do {
        if (!m_callback) VO_FAIL(nRet, RC_NOT_READY);
        // The file number and the last host value go in; the path, the size limit and a new host
        // value are taken from what the callback leaves here.
        std::memset(request, 0, sizeof(*request));
        request->fileNumber = m_firstFileNumber + index;
        request->hostValue = m_hostValue;
        VO_CHECK(nRet, m_callback(m_callbackContext, kImgCallbackNextFile, request));
        // Ends the path whatever the callback wrote, before it is read as a string.
        request->path[sizeof(request->path) / sizeof(char16_t) - 1] = 0;
        if (request->path[0] == 0) VO_FAIL(nRet, RC_INVALID_ARG);
    } while (false);
    return nRet;
}

Result CVoMakerWriterSet::CreateOpticalFile(const char16_t* path, uint32_t recorder, ComPtr<IVoFile>* file) {
    Result nRet = RC_OK;
    do {
        // Set up for the first disc file and kept until Uninit. The drive is selected for each
        // file, since the next one may name another recorder.
        if (!m_kiln.IsInitialised()) VO_CHECK(nRet, m_kiln.Init());
        VO_CHECK(nRet, m_kiln.SelectDrive(recorder));
        VO_CHECK(nRet, m_kiln.CreateFile(path, file->Out()));
    } while (false);
    return nRet;
}

Result CVoMakerWriterSet::CreateFileWriter(const VoFileRequest& request, ComPtr<CVoImgWriter>* writer) {
    Result nRet = RC_OK;
    do {
        ComPtr<IVoFile> file;
        uint32_t recorder = 0;
        const bool optical = plat::IsOpticalPath(request.path, &recorder);
        if (optical) {
            VO_CHECK(nRet, CreateOpticalFile(request.path, recorder, &file));
        } else {
            file.Reset(new (std::nothrow) CVoFile());
            if (!file) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, file->Open(request.path, OpenMode()));
        }
        writer->Reset(new (std::nothrow) CVoImgWriter());
        if (!*writer) VO_FAIL(nRet, RC_NO_MEMORY);
        // A disc file is written by the recorder's component, one call at a time.
        (*writer)->SetWriteAhead(m_writeAhead && !optical);
        VO_CHECK(nRet, (*writer)->Init(file.Get()));
    } while (false);
    // The caller gets a writer ready for use or none at all.
    if (Failed(nRet)) writer->Reset();
    return nRet;
}

void CVoMakerWriterSet::NoteRequestedFile(const VoFileRequest& request) {
    // OpenFile has reserved the room, so this push_back does not allocate. At this point
    // m_streamPosition is the position of the file's first data byte.
    m_filePositions.push_back(VoFilePositionRecord{request.fileNumber, request.hostValue, m_streamPosition});
    NoteMediaOfFile(&m_mediaRecords, request.fileNumber, request);
    // Handed back to the host with the next request.
    m_hostValue = request.hostValue;
}

Result CVoMakerWriterSet::PrepareWriter(CVoImgWriter* writer, uint32_t index, const VoFileRequest* request) {
    Result nRet = RC_OK;
    do {
        writer->SetCallback(m_callback, m_callbackContext);
        // Has to come before the file's first data, while m_streamPosition still marks where its
        // slice begins.
        VO_CHECK(nRet, writer->SetDataInfo(m_firstFileNumber + index, m_versionNumber, m_streamPosition));
        uint32_t written = 0;
        for (uint32_t i = 0; i < m_headItems.Count(); ++i) {
            const VoItem item = m_headItems.GetAt(i);
            VO_CHECK(nRet, writer->AddItem(item.identifier, item.payload, item.length, &written, 1));
        }
        // A failed VO_CHECK in the loop leaves just the loop, so the result is tested again here.
        if (Failed(nRet)) break;
        // HeadSizeOfCurrentFile counts this item through m_fileRequested; the two have to change
        // together.
        if (request) VO_CHECK(nRet, writer->AddItem(kItemFileRequest, request, sizeof(*request), &written, 1));
    } while (false);
    return nRet;
}

Result CVoMakerWriterSet::OpenFile(uint32_t index) {
    Result nRet = RC_OK;
    do {
        // A limit that came with the previous file's request must not carry over to this one.
        m_effectiveMaxFileSize = m_maxFileSize;
        // With two files added beforehand, indices 0 and 1 use them and index 2 is the first to be
        // requested.
        if (index < m_writers.size()) {
            VO_CHECK(nRet, PrepareWriter(m_writers[index].Get(), index, nullptr));
            m_fileRequested = false;
        } else {
            VoFileRequest request{};
            VO_CHECK(nRet, RequestFile(index, &request));
            ComPtr<CVoImgWriter> writer;
            VO_CHECK(nRet, CreateFileWriter(request, &writer));
            try {
                // One writer per file keeps the place in m_writers equal to the file index, by
                // which WriteData and FinishVersion look it up.
                m_writers.push_back(writer);
                // Room is made here, where a lack of memory is caught, because NoteRequestedFile
                // catches nothing.
                m_filePositions.reserve(m_filePositions.size() + 1);
                m_mediaRecords.reserve(m_mediaRecords.size() + 1);
            } catch (const std::bad_alloc&) {
                VO_FAIL(nRet, RC_NO_MEMORY);
            }
            m_effectiveMaxFileSize = EffectiveMaxOf(request);
            NoteRequestedFile(request);
            VO_CHECK(nRet, PrepareWriter(writer.Get(), index, &request));
            m_fileRequested = true;
        }
        // Changed last: after a failure above no file counts as open, and WriteData refuses
        // further data.
        m_fileIndex = index;
        m_dataInFile = 0;
        m_fileOpen = true;
    } while (false);
    return nRet;
}

Result CVoMakerWriterSet::FinishNonLastFile() {
    Result nRet = RC_OK;
    do {
        CVoImgWriter* writer = m_writers[m_fileIndex].Get();
        // Cleared first, so that no more data is taken when closing the file fails.
        m_fileOpen = false;
        VO_CHECK(nRet, writer->Uninit(true));
        try {
            // Counts data bytes alone, without head, tail and padding.
            m_fileLengths.push_back(m_dataInFile);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        m_dataInFile = 0;
    } while (false);
    return nRet;
}

uint64_t CVoMakerWriterSet::HeadSizeOfCurrentFile() const {
    uint64_t size = BlobSizeOf(m_headItems);
    if (m_fileRequested) size += kItemEntrySize + sizeof(VoFileRequest);
    return size;
}

uint64_t CVoMakerWriterSet::LastTailSize() const {
    // The tail FinishVersion gives the last file, item by item.
    uint64_t items = 4;  // data entry, version records, file lengths, data zone
    // The + 1 stands for the entry FinishVersion is about to add to each list. Positions and media
    // records need none, as they were noted when the file was opened.
    uint64_t payload = sizeof(VoDataEntry) + sizeof(VoVersionRecord) * (m_versionRecords.size() + 1) +
                       sizeof(uint64_t) * (m_fileLengths.size() + 1) + sizeof(VoDataZone);
    if (!m_filePositions.empty()) {
        ++items;
        payload += sizeof(VoFilePositionRecord) * m_filePositions.size();
    }
    if (!m_mediaRecords.empty()) {
        ++items;
        payload += sizeof(VoMediaRecord) * m_mediaRecords.size();
    }
    // With all six items the table takes 48 bytes, and descriptor and trailer 44 more.
    return payload + kItemEntrySize * items + CVoImgTail::kFixedSize;
}

bool CVoMakerWriterSet::FitsInCurrentFile(uint32_t length, bool dataEntry) const {
    // With dataEntry, room is kept for the full tail FinishVersion writes, otherwise for the data
    // zone alone.
    const uint64_t tail = dataEntry ? LastTailSize() : kNonLastTailSize;
    // With a limit of 1,048,576, a head of 1,000 and 1,040,000 data bytes, 7,492 more fit beside
    // the 84-byte tail. Padding is not counted; a limit that is a multiple of 4096 holds for the
    // padded file as well.
    const uint64_t need = HeadSizeOfCurrentFile() + tail + m_dataInFile + length;
    return need <= m_effectiveMaxFileSize;
}

Result CVoMakerWriterSet::WriteData(const void* buffer, uint32_t length, bool dataEntry, uint64_t* position,
                                    uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer || length == 0 || !position || !written) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!m_identityWritten) VO_CHECK(nRet, BeginVersion());
        if (!m_fileOpen) VO_FAIL(nRet, RC_NOT_READY);
        // A file that holds no data yet takes the write whatever its size:
        // another file would not hold it either.
        if (m_dataInFile > 0 && !FitsInCurrentFile(length, dataEntry)) {
            // The write then goes to the new file as a whole; one call is never split over two
            // files.
            VO_CHECK(nRet, FinishNonLastFile());
            VO_CHECK(nRet, OpenFile(m_fileIndex + 1));
        }
        uint32_t done = 0;
        VO_CHECK(nRet, m_writers[m_fileIndex]->WriteData(buffer, length, &done));
        *position = m_streamPosition;
        *written = done;
        // The position returned was taken before this step, so it names the first byte of this
        // write in the stream, counted over all files.
        m_dataInFile += done;
        m_streamPosition += done;
    } while (false);
    return nRet;
}

Result CVoMakerWriterSet::FinishVersion(const VoDataEntry& entry) {
    Result nRet = RC_OK;
    do {
        // Needs an earlier WriteData, since that is what opens a file.
        if (!m_initialised || !m_fileOpen) VO_FAIL(nRet, RC_NOT_READY);
        CVoImgWriter* writer = m_writers[m_fileIndex].Get();
        // Built as copies and swapped in after the file is closed, so a failure on the way leaves
        // the set's own lists as they were.
        std::vector<VoVersionRecord> versions;
        std::vector<uint64_t> lengths;
        try {
            versions = m_versionRecords;
            // InitNext takes the next version's first file number and stream position from the
            // last two fields of this record.
            versions.push_back(
                VoVersionRecord{m_identity, m_firstFileNumber, m_firstFileNumber + m_fileIndex, m_streamPosition});
            lengths = m_fileLengths;
            lengths.push_back(m_dataInFile);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t written = 0;
        // The items added from here on have to match LastTailSize, which decided whether they fit.
        // The data zone is the writer's own addition in WriteTail.
        VO_CHECK(nRet, writer->AddItem(kItemDataEntry, &entry, sizeof(entry), &written, 0));
        VO_CHECK(nRet, writer->AddItem(kItemVersionRecords, versions.data(),
                                       static_cast<uint32_t>(versions.size() * sizeof(VoVersionRecord)), &written, 0));
        if (!m_filePositions.empty())
            VO_CHECK(nRet, writer->AddItem(kItemFilePositions, m_filePositions.data(),
                                           static_cast<uint32_t>(m_filePositions.size() * sizeof(VoFilePositionRecord)),
                                           &written, 0));
        if (!m_mediaRecords.empty())
            VO_CHECK(nRet, writer->AddItem(kItemMediaRecords, m_mediaRecords.data(),
                                           static_cast<uint32_t>(m_mediaRecords.size() * sizeof(VoMediaRecord)),
                                           &written, 0));
        VO_CHECK(nRet, writer->AddItem(kItemFileLengths, lengths.data(),
                                       static_cast<uint32_t>(lengths.size() * sizeof(uint64_t)), &written, 0));
        // WriteData refuses from here on; a further version needs Uninit and then InitNext.
        m_fileOpen = false;
        VO_CHECK(nRet, writer->Uninit(true));
        m_fileLengths.swap(lengths);
        m_versionRecords.swap(versions);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
