#include "ImgMerge/PnImgMerge/merge/VoMergeSelImg.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "frame/Trace.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

constexpr uint32_t kCompressionItemSize = 8;
constexpr uint32_t kVersionIdentitySize = 16;
constexpr size_t kSetNameOffset = 16;  // UTF-16 set name inside the backup information
constexpr uint32_t kSetNameUnits = (kBackupInfoSize - kSetNameOffset) / sizeof(char16_t);
constexpr const char16_t* kImageExtension = u".kzi";

// Head items copied unchanged from the merge view, each only if present.  The
// UTC offset goes with the version time, which the merged version takes from
// the same view.
constexpr uint32_t kCopiedHeadItems[] = {0x600001,         0x600002,        0x600003,      0x600017,
                                         kItemMaxFileSize, kItemBackupFlag, kItemUtcOffset};
// Volume information items copied per volume, each only if present.  The
// block zone records are rebuilt by the creator; FAT and NTFS maps are not
// carried over, a merged volume is always a plain one.
constexpr uint32_t kCopiedVolumeItems[] = {kItemVolumeInfo,      0x400101, 0x400102,
                                           kItemDynamicVolumeId, 0x400100, 0x400105};

uint32_t PasswordBytes(const char16_t* password) {
    return static_cast<uint32_t>(plat::U16Length(password) * sizeof(char16_t));
}

// The path of a (packed) file request block.
void RequestPath(const VoFileRequest* request, char16_t* path) {
    std::memcpy(path, reinterpret_cast<const uint8_t*>(request) + offsetof(VoFileRequest, path),
                kPathUnits * sizeof(char16_t));
    path[kPathUnits - 1] = u'\0';
}

// The creator behind the object GetVolCreator hands out (no reference of its own).
Result AsCreator(IVOCommon* object, IVoVolNorCreator** creator) {
    void* found = nullptr;
    if (!object || Failed(object->QueryInterface(kIidVolNorCreator, &found)) || !found) return VO_ERR(RC_NO_OBJECT);
    *creator = static_cast<IVoVolNorCreator*>(found);
    return RC_OK;
}

// Copies one item: the size first (0: absent, nothing to copy), then the
// bytes; a size that changes between the calls or a short write is bad data.
template <class Get, class Set>
Result CopyItem(Get get, Set set) {
    Result nRet = RC_OK;
    do {
        uint32_t size = 0;
        (void)get(nullptr, 0, &size);
        if (size == 0) break;
        std::vector<uint8_t> item;
        try {
            item.resize(size);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t length = 0;
        VO_CHECK(nRet, get(item.data(), size, &length));
        if (length != size) VO_FAIL(nRet, RC_BAD_DATA);
        uint32_t written = 0;
        VO_CHECK(nRet, set(item.data(), size, &written));
        if (written != size) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

}  // namespace

CVoMergeSelImg::CVoMergeSelImg(IJournal& journal, const IHostLink* host, StewardFactory createSteward)
    : m_journal(journal), m_host(host), m_createSteward(createSteward) {}

CVoMergeSelImg::~CVoMergeSelImg() { Release(); }

void CVoMergeSelImg::Release() {
    if (m_user) {
        if (m_user->IsOpen()) VO_TRACE_TEMP(m_user->Close());
        m_user.Reset();
    }
    m_stewardA.Reset();
    // Releasing the maker finishes what it made; its events still reach the image service.
    m_maker.Reset();
    m_stewardB.Reset();
    m_dependency.clear();
    m_earlier.clear();
    m_selected.clear();
    std::memset(m_saveFolder, 0, sizeof m_saveFolder);
    std::memset(m_password, 0, sizeof m_password);
    std::memset(m_compression, 0, sizeof m_compression);
    std::memset(m_backupInfo, 0, sizeof m_backupInfo);
    std::memset(m_versionIdentity, 0, sizeof m_versionIdentity);
    m_resultType = 0;
    m_volumeCount = 0;
    m_firstViewFile = 0;
    m_viewStart = 0;
    m_createdFiles.clear();
    m_stewardFn = nullptr;
    m_stewardContext = 0;
    m_progress.Reset();
    m_blocksDone = 0;
    m_merged = false;
    m_initialised = false;
}

// ---- Init ---------------------------------------------------------------------

Result CVoMergeSelImg::Init(const ImgRecordList& dependency, const ImgRecordList& earlier,
                            const ImgRecordList& selected, const char16_t* password, uint32_t resultType) {
    Result nRet = RC_OK;
    Release();
    do {
        if (selected.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        if (resultType > BACKUP_DIFFERENTIAL) VO_FAIL(nRet, RC_INVALID_ARG);
        // An incremental or differential result names the version it depends on.
        if (resultType != BACKUP_FULL && dependency.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        if (password && plat::U16Length(password) >= kPasswordUnits) VO_FAIL(nRet, RC_INVALID_ARG);
        try {
            m_dependency = dependency;
            m_earlier = earlier;
            m_selected = selected;
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        if (password) std::memcpy(m_password, password, (plat::U16Length(password) + 1) * sizeof(char16_t));
        m_resultType = resultType;
        VO_CHECK(nRet, InitImgSavePath());
        VO_CHECK(nRet, InitUser());
        VO_CHECK(nRet, InitMaker());
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) Release();
    return nRet;
}

Result CVoMergeSelImg::InitImgSavePath() {
    return VO_TRACED(CMergerPublicFunc::GetImgSavePath(m_saveFolder, kPathUnits, m_selected.front()->path));
}

Result CVoMergeSelImg::InitUser() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, OpenMergeImg());
        VO_CHECK(nRet, GetImgBackupInfo());
        VO_CHECK(nRet, GetVolumeCount());
        VO_CHECK(nRet, InitViewStart());
        VO_CHECK(nRet, InitProgressEstimate());
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::AddViewFile(const char16_t* path, uint32_t fileNumber) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_user->AddImageFile(path));
        m_firstViewFile = std::min(m_firstViewFile, fileNumber);
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::OpenMergeImg() {
    Result nRet = RC_OK;
    do {
        m_user.Reset(new (std::nothrow) CVoImgUserEx());
        m_stewardA.Reset(m_createSteward ? m_createSteward() : nullptr);
        if (!m_user || !m_stewardA) VO_FAIL(nRet, RC_NOT_READY);
        m_firstViewFile = UINT32_MAX;
        bool hasDifferential = false;
        for (const ImageRecord* record : m_selected) {
            // The selected files are under their temporary names while the merge runs.
            char16_t temporary[kPathUnits] = {};
            VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(record, temporary, kPathUnits));
            VO_CHECK(nRet, AddViewFile(temporary, record->fileNumber));
            if (record->backupFlags == kBackupFlagDifferential) hasDifferential = true;
        }
        if (Failed(nRet)) break;
        if (m_resultType == BACKUP_DIFFERENTIAL && !hasDifferential) VO_CHECK(nRet, ExpandDifferenceImg());
        VO_CHECK(nRet, m_user->Open(m_password, PasswordBytes(m_password)));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::ExpandDifferenceImg() {
    Result nRet = RC_OK;
    do {
        // Every block changed since the full backup must be readable: add the
        // earlier versions back to the newest differential, or to (not
        // including) the full backup.
        ImgGroupList groups;
        VO_CHECK(nRet, CMergerPublicFunc::GroupImgByVersion(&groups, m_earlier));
        for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
            if (group->empty()) VO_FAIL(nRet, RC_BAD_DATA);
            const uint32_t flags = group->back()->backupFlags;
            if ((flags & kBackupFlagMask) == 0) break;  // the full backup
            for (const ImageRecord* record : *group) VO_CHECK(nRet, AddViewFile(record->path, record->fileNumber));
            if (Failed(nRet) || flags == kBackupFlagDifferential) break;
        }
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::GetHeadItem(uint32_t identifier, void* buffer, uint32_t size) {
    Result nRet = RC_OK;
    do {
        uint32_t length = 0;
        (void)m_user->GetItem(identifier, nullptr, 0, &length);  // the size query fails by design
        if (length != size) VO_FAIL(nRet, RC_BAD_DATA);
        VO_CHECK(nRet, m_user->GetItem(identifier, buffer, size, &length));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::GetImgBackupInfo() {
    Result nRet = RC_OK;
    do {
        // An uncompressed set has no compression item: its setting is 0.
        uint32_t length = 0;
        (void)m_user->GetItem(kItemCompression, nullptr, 0, &length);
        if (length != 0) VO_CHECK(nRet, GetHeadItem(kItemCompression, m_compression, kCompressionItemSize));
        VO_CHECK(nRet, GetHeadItem(kItemImageSet, m_backupInfo, kBackupInfoSize));
        VO_CHECK(nRet, GetHeadItem(kItemVersionIdentity, m_versionIdentity, kVersionIdentitySize));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::GetVolumeCount() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_user->GetVolumeCount(&m_volumeCount));
        if (m_volumeCount == 0) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::InitViewStart() {
    Result nRet = RC_OK;
    do {
        m_viewStart = 0;
        if (m_firstViewFile == 0) break;
        uint32_t count = 0;
        VO_CHECK(nRet, m_user->GetFileDataLen(nullptr, &count));
        std::vector<uint64_t> lengths;
        try {
            lengths.resize(count);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, m_user->GetFileDataLen(lengths.data(), &count));
        VO_CHECK(nRet, CMergerPublicFunc::GetFileDataSize(lengths, m_firstViewFile, &m_viewStart));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::GetZoneInfos(IVoVolNorAccessor* accessor, std::vector<VoBlockZoneInfo>* zones) {
    Result nRet = RC_OK;
    do {
        uint32_t count = 0;
        (void)accessor->GetBlockZones(nullptr, 0, &count);  // reports the count; fails unless there are none
        if (count == 0) VO_FAIL(nRet, RC_BAD_DATA);
        try {
            zones->assign(count, VoBlockZoneInfo{});
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, accessor->GetBlockZones(zones->data(), count, &count));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::InitProgressEstimate() {
    Result nRet = RC_OK;
    uint64_t total = 0;
    for (uint32_t volume = 0; volume < m_volumeCount; ++volume) {
        ComPtr<IVoVolNorAccessor> accessor;
        VO_CHECK(nRet, m_user->GetVolAccessor(volume, kVolKindNor, accessor.Out()));
        std::vector<VoBlockZoneInfo> zones;
        VO_CHECK(nRet, GetZoneInfos(accessor.Get(), &zones));
        for (const VoBlockZoneInfo& zone : zones) total += zone.blockCount;
    }
    if (Succeeded(nRet)) {
        m_progress.SetTotal(total);
        m_blocksDone = 0;
    }
    return nRet;
}

Result CVoMergeSelImg::GetNewImagePath(char16_t* path) {
    Result nRet = RC_OK;
    do {
        if (!m_earlier.empty()) {
            // The next version of the set: named after the file it continues.
            std::memcpy(path, m_earlier.back()->path, kPathUnits * sizeof(char16_t));
            break;
        }
        // A new set: the folder, the set's name from the backup information, the extension.
        char16_t name[kSetNameUnits + 1] = {};
        std::memcpy(name, m_backupInfo + kSetNameOffset, kSetNameUnits * sizeof(char16_t));
        const size_t nameUnits = plat::U16Length(name);
        if (nameUnits == 0 || nameUnits == kSetNameUnits) VO_FAIL(nRet, RC_BAD_DATA);
        const size_t folderUnits = plat::U16Length(m_saveFolder);
        const size_t extensionUnits = plat::U16Length(kImageExtension);
        if (folderUnits + 1 + nameUnits + extensionUnits >= kPathUnits) VO_FAIL(nRet, RC_BAD_PATH);
        char16_t* out = path;
        out = std::copy(m_saveFolder, m_saveFolder + folderUnits, out);
        *out++ = u'/';
        out = std::copy(name, name + nameUnits, out);
        out = std::copy(kImageExtension, kImageExtension + extensionUnits, out);
        *out = u'\0';
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::InitImgHelp(const char16_t* imagePath) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_stewardB->InitImgHelp(imagePath, m_backupInfo, 0));
        VO_CHECK(nRet, m_stewardB->GetImgHelpCallBack(&m_stewardFn, &m_stewardContext));
        if (!m_stewardFn) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_stewardB->SetDiskImgCallBack(&DiskImgCallBack, reinterpret_cast<uintptr_t>(this)));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::InitMaker() {
    Result nRet = RC_OK;
    do {
        m_maker.Reset(new (std::nothrow) CVoImgMaker());
        m_stewardB.Reset(m_createSteward ? m_createSteward() : nullptr);
        if (!m_maker || !m_stewardB) VO_FAIL(nRet, RC_NOT_READY);
        char16_t imagePath[kPathUnits] = {};
        VO_CHECK(nRet, GetNewImagePath(imagePath));
        // A new set has no file to continue from, but its files keep the size
        // limit the set was made with: the image service reads it from the
        // newest merged file (under its temporary name, in the same folder).
        if (m_earlier.empty())
            VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(m_selected.back(), imagePath, kPathUnits));
        VO_CHECK(nRet, InitImgHelp(imagePath));
        m_createdFiles.clear();
        // Installed first: the maker asks for its files from the start.
        VO_CHECK(nRet, m_maker->SetCallback(&ImgHelpCallBack, reinterpret_cast<uintptr_t>(this)));
        // The merge reads the selected versions while it writes the new one:
        // through the page cache the kernel writes back behind the reads
        // instead of every write waiting for the disk.  The files are synced
        // before the journal goes on, as unbuffered ones are.
        m_maker->SetBufferedFiles(true);
        if (m_earlier.empty()) {
            const uint32_t setting = LoadLe32(m_compression + 4);
            VO_CHECK(nRet, m_maker->CreateImage(setting, m_password, PasswordBytes(m_password), 0));
        } else {
            VO_CHECK(nRet, m_maker->CreateNextImage(m_earlier.back()->path, m_password, PasswordBytes(m_password)));
        }
        // The new version keeps the time of the newest merged version.
        VO_CHECK(nRet, m_maker->SetImgTime(m_versionIdentity));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::SetProcessCallback(MergeProcessFn fn, uintptr_t context) {
    return VO_TRACED(m_progress.SetProcessCallback(fn, context));
}

// ---- event callbacks ----------------------------------------------------------

Result CVoMergeSelImg::ImgHelpCallBack(uintptr_t context, uint32_t event, void* data) {
    Result nRet = RC_OK;
    do {
        auto* self = reinterpret_cast<CVoMergeSelImg*>(context);
        if (!self || !data) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, self->OnImgHelpEvent(event, data));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::OnImgHelpEvent(uint32_t event, void* data) {
    Result nRet = RC_OK;
    do {
        if (!m_stewardFn) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_stewardFn(m_stewardContext, event, data));
        if (event != kImgCallbackNextFile) break;
        const auto* request = static_cast<const VoFileRequest*>(data);
        uint32_t fileNumber = 0;
        std::memcpy(&fileNumber, request, sizeof fileNumber);
        if (fileNumber == kNoMoreFiles) break;  // the final notification
        // Journal the file before the maker creates it: Recovery deletes it.
        char16_t path[kPathUnits];
        RequestPath(request, path);
        VO_CHECK(nRet, m_journal.RecordCreateFileLog(path));
        try {
            m_createdFiles.push_back(*request);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::DiskImgCallBack(uintptr_t context, uint32_t event, void* data) {
    Result nRet = RC_OK;
    do {
        if (event != kImgCallbackDiskFull) VO_FAIL(nRet, RC_EVENT_NOT_HANDLED);
        auto* self = reinterpret_cast<CVoMergeSelImg*>(context);
        if (!self) VO_FAIL(nRet, RC_INVALID_ARG);
        // The host decides about a full disk.
        VO_CHECK(nRet, CVoFileEx::AskHost(self->m_host, event, data));
    } while (false);
    return nRet;
}

// ---- Merge --------------------------------------------------------------------

Result CVoMergeSelImg::Merge() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || m_merged) VO_FAIL(nRet, RC_NOT_READY);
        m_merged = true;
        VO_CHECK(nRet, MergeAllData());
        // Finishing writes the data entry and the tails and makes every file durable.
        VO_CHECK(nRet, m_maker->Finish());
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::MergeAllData() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, MergeAllBackupInfo());
        for (uint32_t volume = 0; volume < m_volumeCount; ++volume) VO_CHECK(nRet, MergeVolume(volume));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::MergeAllBackupInfo() {
    Result nRet = RC_OK;
    do {
        for (const uint32_t identifier : kCopiedHeadItems) VO_CHECK(nRet, MergeBackupInfo(identifier));
        if (Failed(nRet)) break;
        // A new set takes the image set record; the next version of a set has it from the file it continues.
        if (m_earlier.empty()) VO_CHECK(nRet, MergeBackupInfo(kItemImageSet));
        if (m_resultType == BACKUP_FULL) break;
        VO_CHECK(nRet, SetU32Item(kItemBackupType, m_resultType == BACKUP_INCREMENTAL ? kBackupFlagIncremental
                                                                                      : kBackupFlagDifferential));
        VO_CHECK(nRet, SetU32Item(kItemBaseVersion, m_dependency.back()->fileNumber));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::MergeBackupInfo(uint32_t identifier) {
    return CopyItem([&](void* buffer, uint32_t size,
                        uint32_t* length) { return m_user->GetItem(identifier, buffer, size, length); },
                    [&](const void* data, uint32_t size, uint32_t* written) {
                        return m_maker->SetImgItem(identifier, data, size, written);
                    });
}

Result CVoMergeSelImg::SetU32Item(uint32_t identifier, uint32_t value) {
    Result nRet = RC_OK;
    do {
        uint32_t written = 0;
        VO_CHECK(nRet, m_maker->SetImgItem(identifier, &value, sizeof value, &written));
        if (written != sizeof value) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::MergeVolume(uint32_t volume) {
    Result nRet = RC_OK;
    ComPtr<IVoVolNorAccessor> accessor;
    ComPtr<IVOCommon> creatorObject;
    IVoVolNorCreator* creator = nullptr;
    do {
        VO_CHECK(nRet, m_user->GetVolAccessor(volume, kVolKindNor, accessor.Out()));
        uint32_t index = 0;
        VO_CHECK(nRet, m_maker->AddVolume(&index));
        if (index != volume) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        VO_CHECK(nRet, m_maker->GetVolCreator(index, kVolKindNor, creatorObject.Out()));
        VO_CHECK(nRet, AsCreator(creatorObject.Get(), &creator));
        // A result that refers to earlier versions starts from every record of the view.
        if (m_resultType != BACKUP_FULL) VO_CHECK(nRet, creator->InheritBlockZones(accessor.Get()));
        VO_CHECK(nRet, MergeAllVolumeInfo(accessor.Get(), creator));
        VO_CHECK(nRet, MergeAllBlockZone(accessor.Get(), creator));
        // A full result took nothing of the view's tables: they are dropped
        // before the new index is written, so the two are not held at once.
        if (m_resultType == BACKUP_FULL) accessor.Reset();
        VO_CHECK(nRet, creator->Finish());
    } while (false);
    return nRet;  // the creator and the accessor are released on every path
}

Result CVoMergeSelImg::MergeAllVolumeInfo(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator) {
    Result nRet = RC_OK;
    for (const uint32_t identifier : kCopiedVolumeItems) VO_CHECK(nRet, MergeVolumeInfo(accessor, creator, identifier));
    return nRet;
}

Result CVoMergeSelImg::MergeVolumeInfo(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator, uint32_t identifier) {
    return CopyItem([&](void* buffer, uint32_t size,
                        uint32_t* length) { return accessor->GetInfo(identifier, buffer, size, length); },
                    [&](const void* data, uint32_t size, uint32_t* written) {
                        return creator->SetInfo(identifier, data, size, written);
                    });
}

Result CVoMergeSelImg::MergeAllBlockZone(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator) {
    Result nRet = RC_OK;
    do {
        std::vector<VoBlockZoneInfo> zones;
        VO_CHECK(nRet, GetZoneInfos(accessor, &zones));
        for (uint32_t zone = 0; zone < zones.size(); ++zone)
            VO_CHECK(nRet, MergeBlockZone(accessor, creator, zone, zones[zone]));
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::MergeBlockZone(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator, uint32_t zone,
                                      const VoBlockZoneInfo& info) {
    Result nRet = RC_OK;
    do {
        auto* plain = dynamic_cast<CVoVolNorAccessor*>(accessor);
        if (!plain) VO_FAIL(nRet, RC_NO_OBJECT);
        // Twice the largest plain block: a stored block may come out larger than its plain form.
        const uint64_t blockLimit = (static_cast<uint64_t>(info.blockSize) + info.headerSize) * 2;
        if (blockLimit == 0 || blockLimit > UINT32_MAX) VO_FAIL(nRet, RC_BAD_DATA);
        uint32_t target = zone;  // the inherited zone
        if (m_resultType == BACKUP_FULL) VO_CHECK(nRet, creator->AddBlockZone(&info, &target));
        VoBlockZoneInfo zoneInfo{};
        const CDataIndexTable* table = nullptr;
        VO_CHECK(nRet, plain->GetZoneTable(zone, &zoneInfo, &table));
        if (!table) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, m_copier.Begin(plain, creator, zone, target, static_cast<uint32_t>(blockLimit), &OnBlockDone,
                                      reinterpret_cast<uintptr_t>(this)));
        uint32_t block = 0;
        nRet = plain->GetFirstBlock(zone, kWalkByBlock, &block);
        if (ResultCode(nRet) == RC_NOT_FOUND) {
            nRet = RC_OK;  // no stored block
            break;
        }
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            break;
        }
        while (Succeeded(nRet)) {
            // The walk stands on the block: its record is the cursor's.
            const VoDataIndexRecord* record = table->CursorRecord();
            if (!record || record->blockNumber != block) VO_FAIL(nRet, RC_BAD_DATA);
            if (IsLeftToInheritedRecord(*record)) {
                // The view's files are known: a block whose newest copy lies
                // before them is not read to learn that it cannot be.
                VO_CHECK(nRet, BlockDone(*record, RC_OK));
            } else {
                VO_CHECK(nRet, m_copier.Add(*record));
            }
            nRet = plain->GetNextBlock(zone, block, &block);
            if (ResultCode(nRet) == RC_NOT_FOUND) {
                nRet = RC_OK;  // the end of the zone
                break;
            }
            if (Failed(nRet)) VO_TRACE_RET(nRet);
        }
        if (Failed(nRet)) break;
        VO_CHECK(nRet, m_copier.Flush());
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::OnBlockDone(uintptr_t context, const VoDataIndexRecord& record, Result readResult) {
    return reinterpret_cast<CVoMergeSelImg*>(context)->BlockDone(record, readResult);
}

bool CVoMergeSelImg::IsLeftToInheritedRecord(const VoDataIndexRecord& record) const {
    // A full result inherits nothing: such a block fails its read as before.
    return m_resultType != BACKUP_FULL && record.position < m_viewStart;
}

Result CVoMergeSelImg::BlockDone(const VoDataIndexRecord& record, Result readResult) {
    Result nRet = RC_OK;
    do {
        if (Failed(readResult)) {
            // Only a block whose newest copy lies before the view is left to its
            // inherited record; one that lies in a file of the view that is
            // missing cannot be dropped.
            const bool beforeView = ResultCode(readResult) == RC_NOT_PRESENT && record.position < m_viewStart;
            if (m_resultType == BACKUP_FULL || !beforeView) {
                nRet = readResult;
                VO_TRACE_RET(nRet);
                break;
            }
        }
        ++m_blocksDone;
        VO_CHECK(nRet, ProcessCallback());
    } while (false);
    return nRet;
}

Result CVoMergeSelImg::ProcessCallback() { return VO_TRACED(m_progress.ExecProcessCallback(m_blocksDone)); }

}  // namespace imgmerge
