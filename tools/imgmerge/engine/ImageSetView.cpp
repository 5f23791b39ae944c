/*
 * Finds the files of an image set, reads its version records and head items from the newest
 * version's last file, and then reads volumes through an image user that shows one version at a
 * time. Open needs no password and fills the version list; OpenData selects from that list and
 * creates the user, which the volume calls then work on. A version is an index into that list,
 * oldest first, and is read through its own last file. During reads the image user calls back into
 * FileEvent, which gathers missing files and CRC mismatches in two lists that OpenData empties.
 */
#include "tools/imgmerge/engine/ImageSetView.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "platform/Platform.h"

namespace imgmerge::host {

const char* BackupKindName(BackupKind kind) {
    switch (kind) {
    case BackupKind::Incremental: return "incremental";
    case BackupKind::Differential: return "differential";
    default: return "full";
    }
}

std::string BackupKindWithArticle(BackupKind kind) {
    return std::string(kind == BackupKind::Incremental ? "an " : "a ") + BackupKindName(kind);
}

// The incremental bit is tested first, so a type carrying both bits (0xC000) counts as
// incremental; a type with neither bit is a full backup.
BackupKind KindOfBackupType(uint32_t backupType) {
    if (backupType & 0x4000u) return BackupKind::Incremental;
    if (backupType & 0x8000u) return BackupKind::Differential;
    return BackupKind::Full;
}

CImageSetView::~CImageSetView() { CloseData(); }

// Reads each item in two steps: a call without a buffer reports the length, a second call fetches
// the bytes. The length decides what happens next, not the result of the first call. The version
// records must be there; the other items are optional and leave their "none" value when absent.
Result CImageSetView::ReadNewestItems() {
    Result nRet = RC_OK;
    do {
        ComPtr<CVoFile> file(new (std::nothrow) CVoFile());
        ComPtr<CVoImgReader> reader(new (std::nothrow) CVoImgReader());
        if (!file || !reader) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, file->Open(NewestLastFile().path.c_str(), VO_OPEN_READ));
        VO_CHECK(nRet, reader->Init(file.Get()));
        uint32_t length = 0;
        reader->GetItem(kItemVersionRecords, nullptr, 0, &length, 0);
        // The length must be a whole number of records, because the vector is sized by the
        // quotient and then filled with exactly `length` bytes.
        if (length == 0 || length % sizeof(VoVersionRecord) != 0) VO_FAIL(nRet, RC_BAD_DATA);
        m_versions.resize(length / sizeof(VoVersionRecord));
        VO_CHECK(nRet, reader->GetItem(kItemVersionRecords, m_versions.data(), length, &length, 0));
        nRet = CheckVersionFileNumbers();
        if (Failed(nRet)) {
            m_versions.clear();  // nothing may go by numbers that cannot be trusted
            VO_TRACE_RET(nRet);
            break;
        }
        // The length goes back to 0 before each query, so that an absent item is not taken for
        // present by the length of the one before it.
        length = 0;
        reader->GetItem(kItemPasswordCheck, nullptr, 0, &length, 1);
        // The presence of the item alone marks the set as protected; no password is checked here.
        m_protected = length != 0;
        uint32_t compression[2] = {};
        length = 0;
        reader->GetItem(kItemCompression, nullptr, 0, &length, 1);
        m_compressionMethod = -1;
        // The item is two 32-bit words, of which the first is the method. Any other length leaves
        // -1, which HasCompression() reports as no compression.
        if (length == sizeof compression) {
            VO_CHECK(nRet, reader->GetItem(kItemCompression, compression, length, &length, 1));
            m_compressionMethod = static_cast<int32_t>(compression[0]);
        }
        length = 0;
        reader->GetItem(kItemMaxFileSize, nullptr, 0, &length, 1);
        m_maxFileSize = 0;
        if (length == sizeof m_maxFileSize)
            VO_CHECK(nRet, reader->GetItem(kItemMaxFileSize, &m_maxFileSize, length, &length, 1));
        VoFileRequest request{};
        length = 0;
        reader->GetItem(kItemFileRequest, nullptr, 0, &length, 1);
        m_fileSizeLimit = 0;
        if (length == sizeof request) {
            VO_CHECK(nRet, reader->GetItem(kItemFileRequest, &request, length, &length, 1));
            m_fileSizeLimit = request.sizeLimit;
        }
    } while (false);
    return nRet;
}

Result CImageSetView::Open(const std::string& setPath) {
    Result nRet = RC_OK;
    do {
        // The user and the versions of a set opened earlier go first, so that a failed scan does
        // not leave them beside the new set's files.
        CloseData();
        m_versions.clear();
        const std::u16string path = plat::Utf8ToUtf16(setPath);
        VO_CHECK(nRet, m_scan.Scan(path.c_str()));
        VO_CHECK(nRet, ReadNewestItems());
        VO_CHECK(nRet, CheckChain());
    } while (false);
    return nRet;
}

// RC_OK does not mean that the chain agrees: damage that was recorded still lets the open succeed,
// and callers must ask ChainDamaged() before they rely on the versions.
Result CImageSetView::CheckChain() {
    Result nRet = RC_OK;
    do {
        std::vector<std::u16string> paths;
        for (const ImageSetFile& f : m_scan.Files()) paths.push_back(f.path);
        const Result checked = m_chain.Check(paths);
        // Damage is kept for each command to judge; a file that cannot be read fails the open.
        if (Failed(checked) && m_chain.Damages().empty()) {
            nRet = checked;
            VO_TRACE_RET(nRet);
            break;
        }
    } while (false);
    return nRet;
}

std::vector<std::string> CImageSetView::ChainDamageTexts() const {
    std::vector<std::string> texts;
    for (const VoChainDamage& d : m_chain.Damages())
        texts.push_back("the file " + plat::Utf16ToUtf8(d.path) + " disagrees with the rest of the set in its " +
                        d.field + ": " + d.text);
    return texts;
}

// The pointer leads into the scan's own list, so it must not be kept across another Open.
const ImageSetFile* CImageSetView::FileByNumber(uint32_t fileNumber) const {
    for (const ImageSetFile& f : m_scan.Files())
        if (f.zone.fileNumber == fileNumber) return &f;
    return nullptr;
}

// `version` must be a valid index. For a missing file the path is built from the set's folder,
// name and file number, so the user learns which file to look for.
std::string CImageSetView::LastFileText(uint32_t version) const {
    const uint32_t number = m_versions[version].lastFileNumber;
    const ImageSetFile* file = FileByNumber(number);
    return file
               ? plat::Utf16ToUtf8(file->path)
               : plat::Utf16ToUtf8(CImageSetScan::ImageFilePath(m_scan.Folder(), m_scan.Name(), number)) + " (missing)";
}

// With a newest file number of 5, a version of files 3 to 5 passes, while 3 to 6 and 4 to 3 fail
// with RC_BAD_DATA. First and last may be equal, for a version held in one file.
Result CImageSetView::CheckVersionFileNumbers() const {
    Result nRet = RC_OK;
    do {
        // The numbers come from a file: no version may name a file beyond the
        // one they were read from, nor end before it begins.
        const uint32_t newest = NewestLastFile().zone.fileNumber;
        for (const VoVersionRecord& v : m_versions)
            if (v.firstFileNumber > v.lastFileNumber || v.lastFileNumber > newest) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

// Walks the sorted numbers and lists what lies between them. With files 0, 1 and 4 present and 5
// as the last number named, `end` is 6 and the result is 2, 3, 5.
std::vector<uint32_t> CImageSetView::MissingFiles() const {
    std::vector<uint32_t> missing;
    if (m_versions.empty()) return missing;
    // The gaps between the numbers found, so that the work follows the files
    // there are, not a number read from one of them.
    std::vector<uint32_t> present;
    for (const ImageSetFile& f : m_scan.Files()) present.push_back(f.zone.fileNumber);
    std::sort(present.begin(), present.end());
    // Counted in 64 bits, since one past the highest 32-bit file number would wrap to 0 and end
    // the walk at once.
    const uint64_t end = uint64_t{m_versions.back().lastFileNumber} + 1;
    uint64_t next = 0;
    auto addGap = [&](uint64_t to) {
        for (; next < to && missing.size() < kMaxListedMissingFiles; ++next)
            missing.push_back(static_cast<uint32_t>(next));
    };
    for (const uint32_t n : present) {
        // The numbers are sorted, so everything from here on lies beyond the files the versions
        // name.
        if (n >= end) break;
        addGap(n);
        next = uint64_t{n} + 1;
    }
    addGap(end);
    return missing;
}

// `streamEnd` is a running total over the versions: with ends of 100 and 250, version 0 has 100
// bytes and version 1 has 150.
uint64_t CImageSetView::VersionDataSize(uint32_t version) const {
    const uint64_t begin = version == 0 ? 0 : m_versions[version - 1].streamEnd;
    return m_versions[version].streamEnd - begin;
}

BackupKind CImageSetView::VersionKind(uint32_t version) const {
    return KindOfBackupType(m_versions[version].identity.backupType);
}

uint32_t CImageSetView::LastFullAtOrBefore(uint32_t version) const {
    // The test comes before the decrement, so version 2 visits 2, 1, 0 and the unsigned counter
    // stops there without wrapping. A result of 0 is also what a list without any full backup
    // gives.
    for (uint32_t v = version + 1; v-- > 0;)
        if (VersionKind(v) == BackupKind::Full) return v;
    return 0;
}

// The range excludes its end: a file starting at 100 with 50 bytes holds 100 to 149, and 150
// belongs to the next one. A file without data never matches.
const ImageSetFile* CImageSetView::FileAtPosition(uint64_t position) const {
    for (const ImageSetFile& f : m_scan.Files())
        if (position >= f.zone.firstPosition && position < f.zone.firstPosition + f.zone.dataLength) return &f;
    return nullptr;
}

// Callback of the image user, set by OpenData with `checkCrc`; `context` is the view itself. For a
// file request it writes the path into the caller's block, for a CRC mismatch it reads the path
// from there. Other kinds return RC_OK and change nothing.
Result CImageSetView::FileEvent(uintptr_t context, uint32_t kind, void* data) {
    auto* self = reinterpret_cast<CImageSetView*>(context);
    Result nRet = RC_OK;
    do {
        if (!self || !data) VO_FAIL(nRet, RC_INVALID_ARG);
        auto* block = static_cast<uint8_t*>(data);
        if (kind == kImgCallbackSupplyFile) {
            uint32_t number = 0;
            std::memcpy(&number, block + 4, sizeof number);
            // The path must be shorter than the field, to leave room for its closing zero. One
            // that is too long is reported as missing, like a file that is not there.
            const ImageSetFile* file = self->FileByNumber(number);
            // A file the folder does not hold cannot be supplied.
            if (!file || file->path.size() >= kImgRequestPathUnits) {
                // Running out of memory for the report must not throw through the image user that
                // called us.
                try {
                    self->m_missingReports.push_back(number);
                } catch (const std::bad_alloc&) {
                    // The report is lost, the read still fails below.
                }
                VO_FAIL(nRet, RC_NOT_PRESENT);
            }
            std::memcpy(block + kImgRequestPathOffset, file->path.c_str(), (file->path.size() + 1) * sizeof(char16_t));
        } else if (kind == kImgCallbackCrcMismatch) {
            std::u16string path;
            // Bounded by the field's size, so a path that fills it without a closing zero still
            // ends.
            for (uint32_t i = 0; i < kImgRequestPathUnits; ++i) {
                char16_t unit = 0;
                std::memcpy(&unit, block + kImgRequestPathOffset + i * 2, 2);
                if (!unit) break;
                path += unit;
            }
            try {
                self->m_crcReports.push_back(path);
            } catch (const std::bad_alloc&) {
                // The report is lost, the read still fails below.
            }
            VO_FAIL(nRet, RC_BAD_DATA);  // a block that does not match its CRC is not used
        }
    } while (false);
    return nRet;
}

// Replaces any user opened before and starts both report lists afresh. On failure no user is left,
// so the volume calls answer RC_NOT_READY.
Result CImageSetView::OpenData(const std::u16string& password, bool checkCrc, uint32_t version) {
    Result nRet = RC_OK;
    do {
        CloseData();
        m_crcReports.clear();
        m_missingReports.clear();
        m_user.Reset(new (std::nothrow) CVoImgUser());
        if (!m_user) VO_FAIL(nRet, RC_NO_MEMORY);
        for (const ImageSetFile& f : m_scan.Files()) VO_CHECK(nRet, m_user->AddImageFile(f.path.c_str()));
        // VO_CHECK in the loop above leaves only that loop, so the failure has to be tested again
        // here.
        if (Failed(nRet)) break;
        // Without the callback FileEvent does not run, and both report lists stay empty whatever
        // the read meets.
        if (checkCrc)
            VO_CHECK(nRet, m_user->SetFileCallback(&CImageSetView::FileEvent, reinterpret_cast<uintptr_t>(this)));
        if (version >= m_versions.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        // Selected before Open, so that the user opens on this version's last file.
        VO_CHECK(nRet, m_user->SelectLastFile(m_versions[version].lastFileNumber));
        // An empty password is passed as a null pointer. The length counts bytes, not characters:
        // 8 UTF-16 units are 16.
        const char16_t* pw = password.empty() ? nullptr : password.c_str();
        VO_CHECK(nRet, m_user->Open(pw, static_cast<uint32_t>(password.size() * sizeof(char16_t))));
    } while (false);
    if (Failed(nRet)) m_user.Reset();
    return nRet;
}

// Can be called when nothing is open. A failing Close is only traced, as the user is dropped
// either way and the destructor has no one to tell. The reports stay readable until the next
// OpenData.
void CImageSetView::CloseData() {
    if (m_user && m_user->IsOpen()) VO_TRACE_TEMP(m_user->Close());
    m_user.Reset();
}

// Switches the user already open to another last file, so the password is not needed again.
Result CImageSetView::ShowVersion(uint32_t version) {
    Result nRet = RC_OK;
    do {
        if (!m_user || version >= m_versions.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, m_user->SelectLastFile(m_versions[version].lastFileNumber));
    } while (false);
    return nRet;
}

Result CImageSetView::InitBlockDecoder(const std::u16string& password, CVoBlockDecoder* decoder) const {
    Result nRet = RC_OK;
    do {
        if (!m_user || !decoder) VO_FAIL(nRet, RC_NOT_READY);
        // The compression of the version shown, as the image user took it when it opened.
        uint8_t item[8] = {};
        uint32_t length = 0;
        // A failure that leaves the length at 0 means the version has no compression item, and the
        // decoder is then given none.
        const bool compressed = Succeeded(m_user->GetItem(kItemCompression, item, sizeof item, &length));
        if (!compressed && length != 0) VO_FAIL(nRet, RC_BAD_DATA);  // present, but not in a form we can read
        const char16_t* pw = password.empty() ? nullptr : password.c_str();
        const auto bytes = static_cast<uint32_t>(password.size() * sizeof(char16_t));
        VO_CHECK(nRet, decoder->Init(compressed ? item : nullptr, pw, bytes));
    } while (false);
    return nRet;
}

Result CImageSetView::VolumeCount(uint32_t* count) {
    Result nRet = RC_OK;
    do {
        if (!m_user) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_user->GetVolumeCount(count));
    } while (false);
    return nRet;
}

Result CImageSetView::VolumeAccessor(uint32_t volume, ComPtr<IVoVolNorAccessor>* accessor) {
    Result nRet = RC_OK;
    do {
        if (!m_user) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_user->GetVolAccessor(volume, kVolKindNor, accessor->Out()));
    } while (false);
    return nRet;
}

Result CImageSetView::VolumeZones(IVoVolNorAccessor* accessor, std::vector<VoBlockZoneInfo>* zones) {
    Result nRet = RC_OK;
    do {
        uint32_t count = 0;
        // The size query answers with a failure once it has reported the count.
        const Result query = accessor->GetBlockZones(nullptr, 0, &count);
        // The count decides, not the query's result: with no zones the query's own failure is
        // passed on if there is one, else RC_BAD_DATA.
        if (count == 0) {
            nRet = Failed(query) ? query : VO_MAKE(RC_BAD_DATA);
            VO_TRACE_RET(nRet);
            break;
        }
        zones->resize(count);
        VO_CHECK(nRet, accessor->GetBlockZones(zones->data(), count, &count));
    } while (false);
    return nRet;
}

Result CImageSetView::VolumeGeometry(IVoVolNorAccessor* accessor, std::vector<VoBlockZoneInfo>* zones) {
    Result nRet = RC_OK;
    do {
        // GetZoneGeometry is called on the concrete class, so an accessor of another kind, or a
        // null one, ends in RC_INVALID_ARG.
        auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor);
        if (!plain || !zones) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, plain->GetZoneGeometry(zones));
        if (zones->empty()) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

// Adds up one index record per block: zones of 1000 and 500 blocks count as 1500 records. The
// first volume that fails ends the walk, and `bytes` then holds only the sum so far.
Result CImageSetView::IndexBytes(uint64_t* bytes) {
    *bytes = 0;
    return ForEachVolume([bytes](uint32_t, IVoVolNorAccessor* accessor) -> Result {
        std::vector<VoBlockZoneInfo> zones;
        const Result nRet = VO_TRACED(VolumeGeometry(accessor, &zones));
        for (const VoBlockZoneInfo& zone : zones) *bytes += uint64_t{zone.blockCount} * sizeof(VoDataIndexRecord);
        return nRet;
    });
}

}  // namespace imgmerge::host
