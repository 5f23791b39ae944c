#include "components/Steward/Steward.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "imagelib/image/ImageSetScan.h"
#include "frame/Trace.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

bool FileExists(const std::u16string& path) {
    std::error_code ec;
    // symlink_status: a dangling link is a name that is taken, too.
    const auto status = std::filesystem::symlink_status(std::filesystem::path(plat::Utf16ToUtf8(path)), ec);
    return !ec && std::filesystem::exists(status);
}

// The caller must have checked that the path is shorter than kPathUnits, as EnumImages does. The
// copy leaves out the terminator, which the zero fill supplies.
void FillRecord(const ImageSetFile& file, StewardImageRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->version = file.zone.versionNumber;
    record->fileNumber = file.zone.fileNumber;
    record->firstPosition = file.zone.firstPosition;
    record->dataLength = file.zone.dataLength;
    record->lastOfVersion = file.lastOfVersion ? 1 : 0;
    record->fileSize = file.fileSize;
    // Keeps just the bits 0x4000 and 0x8000, so 0x4001 would be reported as 0x4000.
    record->backupFlags = file.backupType & 0xC000u;
    std::memcpy(record->path, file.path.c_str(), file.path.size() * sizeof(char16_t));
}

}  // namespace

// The reserved methods refuse with RC_UNSUPPORTED and touch no state.
Result CSteward::Reserved4() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved8() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved9() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved10() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved11() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved12() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved13() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved14() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved15() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved16() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved17() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved18() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved19() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved20() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved21() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved22() { return VO_ERR(RC_UNSUPPORTED); }
Result CSteward::Reserved23() { return VO_ERR(RC_UNSUPPORTED); }

// May be called before or after InitImgHelp. A null fn removes the function again, and
// PassDiskEvent then answers RC_DISK_FULL.
Result CSteward::SetDiskImgCallBack(ImgEventFn fn, uintptr_t context) {
    m_diskFn = fn;
    m_diskContext = context;
    return RC_OK;
}

// The context is the bare address of this object and no reference is added here, so the object
// must outlive the last event. On failure neither output is written.
Result CSteward::GetImgHelpCallBack(ImgEventFn* fn, uintptr_t* context) {
    Result nRet = RC_OK;
    do {
        if (!fn || !context) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!m_helpReady) VO_FAIL(nRet, RC_NOT_READY);
        *fn = &CSteward::HelpEvent;
        *context = reinterpret_cast<uintptr_t>(this);
    } while (false);
    return nRet;
}

Result CSteward::InitImgHelp(const char16_t* imagePath, const void* backupInfo, uint32_t) {
    Result nRet = RC_OK;
    do {
        m_helpReady = false;
        if (!imagePath || !*imagePath || !backupInfo) VO_FAIL(nRet, RC_INVALID_ARG);
        if (plat::U16Length(imagePath) >= kPathUnits) VO_FAIL(nRet, RC_BAD_PATH);
        std::u16string leaf;
        CImageSetScan::SplitPath(imagePath, &m_folder, &leaf);
        m_name = CImageSetScan::RecordName(static_cast<const uint8_t*>(backupInfo));
        if (!CImageSetScan::IsUsableSetName(m_name)) {
            TraceAt(VO_HERE, u"%S %S %d image set name not usable in a file name: %s", m_name.c_str());
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        m_sizeLimit = SizeLimitOf(imagePath);
        m_helpReady = true;
    } while (false);
    return nRet;
}

uint64_t CSteward::SizeLimitOf(const char16_t* imagePath) {
    // The file a new version continues from tells how large the set's files
    // may grow; a path that is no image file (a new set) sets no limit.
    ComPtr<CVoFile> file(new (std::nothrow) CVoFile());
    ComPtr<CVoImgReader> reader(new (std::nothrow) CVoImgReader());
    VoFileRequest request{};
    uint32_t length = 0;
    // Failures are not passed on: a missing, foreign or damaged file gives 0, just like a file
    // made without a limit.
    if (!file || !reader || !FileExists(imagePath)) return 0;
    if (Failed(file->Open(imagePath, VO_OPEN_READ)) || Failed(reader->Init(file.Get()))) return 0;
    if (Failed(reader->GetItem(kItemFileRequest, &request, sizeof request, &length, 1))) return 0;
    return request.sizeLimit;
}

Result CSteward::HelpEvent(uintptr_t context, uint32_t event, void* data) {
    auto* self = reinterpret_cast<CSteward*>(context);
    Result nRet = RC_OK;
    do {
        if (!self || !data) VO_FAIL(nRet, RC_INVALID_ARG);
        switch (event) {
        case kImgCallbackNextFile: VO_CHECK(nRet, self->NameNextFile(static_cast<VoFileRequest*>(data))); break;
        case kImgCallbackDiskFull: VO_CHECK(nRet, self->PassDiskEvent(event, data)); break;
        case kImgCallbackWriteFailed:
            // Nobody can make a failed write succeed from here: it stands.
            VO_FAIL(nRet, RC_WRITE_FAILED);
        default: break;  // nothing to add: the caller handles the event itself
        }
    } while (false);
    return nRet;
}

Result CSteward::NameNextFile(VoFileRequest* request) {
    Result nRet = RC_OK;
    do {
        if (!m_helpReady) VO_FAIL(nRet, RC_NOT_READY);
        if (request->fileNumber == kNoMoreFiles) break;  // the last file is written
        const std::u16string path = CImageSetScan::ImageFilePath(m_folder, m_name, request->fileNumber);
        // The copy into request->path below has no length check of its own and depends on this
        // limit.
        if (path.size() > kMaxOpenPathChars) {
            nRet = VO_MAKE(RC_BAD_PATH);
            VO_TRACE_FILE(path.c_str(), 0, nRet);
            break;
        }
        if (FileExists(path)) {
            // A new image file never replaces or continues a file.
            nRet = VO_MAKE(RC_CANNOT_MAKE);
            VO_TRACE_FILE(path.c_str(), plat::ERROR_FILE_EXISTS, nRet);
            break;
        }
        // The zero fill supplies the terminator that the copy leaves out.
        std::memset(request->path, 0, sizeof request->path);
        std::memcpy(request->path, path.c_str(), path.size() * sizeof(char16_t));
        request->hostValue = request->fileNumber;
        request->sizeLimit = m_sizeLimit;
        request->mediaId = kNoMedia;
        std::memset(request->mediaDescription, 0, sizeof request->mediaDescription);
    } while (false);
    return nRet;
}

Result CSteward::PassDiskEvent(uint32_t event, void* data) {
    Result nRet = RC_OK;
    do {
        if (!m_diskFn) VO_FAIL(nRet, RC_DISK_FULL);  // nobody to ask: the failure stands
        // The event goes on unchanged, and a failure the host returns becomes the result.
        VO_CHECK(nRet, m_diskFn(m_diskContext, event, data));
    } while (false);
    return nRet;
}

Result CSteward::EnumImages(const char16_t* imageSetName, void* records, uint32_t* count, uint32_t) {
    Result nRet = RC_OK;
    do {
        if (!imageSetName || !count) VO_FAIL(nRet, RC_INVALID_ARG);
        CImageSetScan scan;
        VO_CHECK(nRet, scan.Scan(imageSetName));
        const auto& files = scan.Files();
        for (const ImageSetFile& f : files) {
            // Checked for the whole list before anything is written, so a path that does not fit
            // fails the size query too and leaves no partly filled array.
            if (f.path.size() >= kPathUnits) {
                nRet = VO_MAKE(RC_BAD_PATH);
                VO_TRACE_FILE(f.path.c_str(), 0, nRet);
                break;
            }
        }
        // The break above left only the inner loop; this one leaves the block.
        if (Failed(nRet)) break;
        const auto n = static_cast<uint32_t>(files.size());
        if (!records) {
            *count = n;
            break;
        }
        // With three files, a count of 2 fails and becomes 3, while a count of 5 fills the first
        // three records and becomes 3. A size asked for beforehand can be outdated, because each
        // call scans the folder anew.
        if (*count < n) {
            *count = n;
            VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        }
        auto* out = static_cast<StewardImageRecord*>(records);
        for (uint32_t i = 0; i < n; ++i) FillRecord(files[i], &out[i]);
        *count = n;
    } while (false);
    return nRet;
}

Result CSteward::GetImagePath(const char16_t* imageSetName, char16_t* buffer, uint32_t bufferUnits, uint32_t) {
    Result nRet = RC_OK;
    do {
        if (!imageSetName || !buffer || bufferUnits == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        CImageSetScan scan;
        VO_CHECK(nRet, scan.Scan(imageSetName));
        const ImageSetFile* newest = scan.NewestLastFile();
        if (!newest) VO_FAIL(nRet, RC_FILE_NOT_FOUND);
        // Leaves a unit for the terminator: a path of 20 units needs a buffer of 21. The needed
        // size is not reported on failure.
        if (newest->path.size() >= bufferUnits) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        std::memcpy(buffer, newest->path.c_str(), (newest->path.size() + 1) * sizeof(char16_t));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
