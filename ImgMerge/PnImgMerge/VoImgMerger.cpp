#include "ImgMerge/PnImgMerge/VoImgMerger.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"
#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "ImgMerge/PnImgMerge/hostlink/MergeStepMessage.h"
#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogBatch.h"
#include "ImgMerge/PnImgMerge/merge/InPlaceMerge.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

constexpr uint32_t kStewardPathUnits = 260;  // what the image service may write of a path
constexpr uint32_t kSelectedWeight = 80;     // share of the selected-version merge with later versions

uint32_t GetU32(const uint8_t* block, size_t offset) {
    uint32_t value;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

bool IsTerminated(const char16_t* text, size_t units) { return std::find(text, text + units, u'\0') != text + units; }

// The separator the library writes where it joins paths.
constexpr const char16_t* kSeparator = u"/";

}  // namespace

CVoImgMerger::CVoImgMerger() {
    PutProgress(progress::kMagic, progress::kMagicValue);
    PutProgress(progress::kOne, 1);
    PutProgress(progress::kState, progress::STATE_IDLE);
    m_startTick = plat::GetTickCount();
}

CVoImgMerger::~CVoImgMerger() { Uninit(); }

namespace {

// The image path with its folder resolved (links, "." and ".." taken out);
// the path as given when its folder cannot be resolved (the analysis then
// reports the missing set).
std::u16string ResolvedImagePath(const char16_t* imagePath) {
    const std::u16string path(imagePath);
    const size_t slash = path.find_last_of(u'/');
    const std::u16string folder = slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : path.substr(0, slash);
    const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    std::u16string resolved;
    if (name.empty() || !plat::ResolveFolder(folder.c_str(), &resolved)) return path;
    return (resolved == u"/" ? u"" : resolved) + u"/" + name;
}

}  // namespace

// ---- the host's operations ---------------------------------------------------

Result CVoImgMerger::Init(const char16_t* imagePath, const char16_t* password, uint32_t backupKind,
                          uint32_t beginVersion, uint32_t endVersion) {
    Result nRet = RC_OK;
    Uninit();                // a new request replaces the old one
    plat::CutSleeps(false);  // and waits out its write retries as designed
    do {
        if (!imagePath || beginVersion > endVersion) VO_FAIL(nRet, RC_INVALID_ARG);
        if (backupKind > BACKUP_DIFFERENTIAL) VO_FAIL(nRet, RC_INVALID_ARG);
        // Texts that do not fit their fields are refused, never cut.
        if (plat::U16Length(imagePath) >= kPathUnits) VO_FAIL(nRet, RC_INVALID_ARG);
        if (password && plat::U16Length(password) >= kPasswordUnits) VO_FAIL(nRet, RC_INVALID_ARG);
        // Every path the merge journals is built from this one: with its folder
        // resolved, Recovery finds each of them inside the folder it recovers.
        const std::u16string resolved = ResolvedImagePath(imagePath);
        if (resolved.size() >= kPathUnits) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, NewRun());
        MergeRequest& request = m_run->request;
        std::memcpy(request.imagePath, resolved.c_str(), (resolved.size() + 1) * sizeof(char16_t));
        if (password) std::memcpy(request.password, password, (plat::U16Length(password) + 1) * sizeof(char16_t));
        request.backupKind = backupKind;
        request.beginVersion = beginVersion;
        request.endVersion = endVersion;
        request.keepStoredRunsInPlace = CInPlaceMerge::IsEnabled();
        TraceAt(VO_HERE, u"%S %S %d Name:%s Type:%d Begin:%d End:%d\n", request.imagePath, request.backupKind,
                request.beginVersion, request.endVersion);
        try {
            VO_CHECK(nRet, RunAnalysis());
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    m_initialised = 1;
    VO_TRACE_END(nRet);
    if (Failed(nRet)) Uninit();  // left as after construction
    return nRet;
}

Result CVoImgMerger::NewRun() {
    Result nRet = RC_OK;
    do {
        // The host link reads the callback record live: the last SetCallback
        // of the process is the one each message goes to.
        const IHostLink* host = CImgMergeInitInfo::Instance();
        if (!host) VO_FAIL(nRet, RC_NO_OBJECT);
        // This merger's own journal: no other merger, and no Recovery, writes to it.
        std::unique_ptr<IJournal> journal = CImgMergeParts::CreateJournal(host);
        if (!journal) VO_FAIL(nRet, RC_NOT_READY);
        m_run.reset(new (std::nothrow) CMergeRun(std::move(journal), *host, m_stop));
        if (!m_run) VO_FAIL(nRet, RC_NO_MEMORY);
    } while (false);
    return nRet;
}

namespace {
const MergeRequest kNoRequest{};
const AnalysedSet kNoSet{};
const std::vector<VoFileRequest> kNoFiles{};
const uint8_t kNoBackupInfo[kBackupInfoSize] = {};
}  // namespace

const MergeRequest& CVoImgMerger::Request() const { return m_run ? m_run->request : kNoRequest; }
const AnalysedSet& CVoImgMerger::Set() const { return m_run ? m_run->set : kNoSet; }
const std::vector<VoFileRequest>& CVoImgMerger::CreatedFiles() const { return m_run ? m_run->createdFiles : kNoFiles; }
const uint8_t* CVoImgMerger::MergedBackupInfo() const { return m_run ? m_run->mergedBackupInfo : kNoBackupInfo; }

Result CVoImgMerger::Uninit() {
    if (!m_initialised) return RC_OK;
    m_stop.store(0, std::memory_order_relaxed);
    ResetGlobalParams();
    m_run.reset();  // its journal closes a log left open; the files stay for Recovery
    m_mergeStarted = false;
    m_prepared = false;
    m_inPlace = false;
    m_inPlaceMerge.reset();
    m_initialised = 0;
    return RC_OK;
}

Result CVoImgMerger::SetCallback(HostMessageFn fn, uintptr_t context, uint32_t quiet, const uint32_t* hostBlock) {
    Result nRet = RC_OK;
    do {
        if (!fn) VO_FAIL(nRet, RC_INVALID_ARG);
        CImgMergeInitInfo* info = CImgMergeInitInfo::Instance();
        if (!info) VO_FAIL(nRet, RC_NO_OBJECT);
        info->SetCallback(fn, context, quiet, hostBlock);
    } while (false);
    return nRet;
}

Result CVoImgMerger::GetProgressInfo(void* buffer) {
    Result nRet = RC_OK;
    do {
        if (!buffer) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t copy[progress::kSize];
        {
            std::lock_guard<std::mutex> lock(m_progressLock);
            PutProgress(progress::kElapsedMs, plat::GetTickCount() - m_startTick);
            std::memcpy(copy, m_progress, sizeof copy);
        }
        // A host treats 0 ms or 0 percent as "not started": show at least 1 s and 1 %.
        const uint32_t elapsed = std::max(GetU32(copy, progress::kElapsedMs), 1000u);
        const uint32_t percent = std::max(GetU32(copy, progress::kPercent), 1u);
        std::memcpy(copy + progress::kElapsedMs, &elapsed, sizeof elapsed);
        std::memcpy(copy + progress::kPercent, &percent, sizeof percent);
        std::memcpy(buffer, copy, sizeof copy);
    } while (false);
    return nRet;
}

bool CVoImgMerger::RecoveryProgress(uintptr_t context, uint64_t done, uint64_t total) {
    auto* self = reinterpret_cast<CVoImgMerger*>(context);
    const uint32_t percent = static_cast<uint32_t>(total ? done * 100 / total : 100);
    if (percent != self->m_recoveryPercent) {
        self->m_recoveryPercent = percent;
        std::lock_guard<std::mutex> lock(self->m_progressLock);
        self->PutProgress(progress::kPercent, percent);
        self->PutProgress(progress::kPercent2, percent);
    }
    return !self->IsStopRequested();
}

Result CVoImgMerger::Stop(uint32_t) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised && !m_recovering.load(std::memory_order_relaxed)) VO_FAIL(nRet, RC_NOT_READY);
        m_stop.store(1, std::memory_order_relaxed);  // seen at the next progress report
        // A write retry waiting out a failing disk is not waited out any more.
        plat::CutSleeps(true);
    } while (false);
    return nRet;
}

Result CVoImgMerger::Merge() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || m_mergeStarted) VO_FAIL(nRet, RC_NOT_READY);
        VO_TRACE_ENTRY();
        SetState(progress::STATE_RUNNING);
        m_mergeStarted = true;
        try {
            VO_CHECK(nRet, RunMerge());
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    VO_TRACE_END(nRet);
    SetResult(nRet);
    SetState(ResultCode(nRet) == RC_STOPPED ? progress::STATE_STOPPED : progress::STATE_FINISHED);
    return nRet;
}

Result CVoImgMerger::Recovery(const char16_t* folder) {
    Result nRet = RC_OK;
    do {
        if (!folder) VO_FAIL(nRet, RC_INVALID_ARG);
        TraceAt(VO_HERE, u"%S %S %d Path:%s\n", folder);
        try {
            // A Recovery reads the log on disk; it writes nothing through a
            // merger's journal, so it may run beside another merger's merge.
            const IHostLink* host = CImgMergeInitInfo::Instance();
            if (!host) VO_FAIL(nRet, RC_NO_OBJECT);
            CMergeRecoveryer recoveryer(host);
            VO_CHECK(nRet, recoveryer.Init(folder));
            // A long roll-back shows how far it has come and can be stopped.
            m_stop.store(0, std::memory_order_relaxed);
            m_recoveryPercent = 0;
            m_recovering.store(true, std::memory_order_relaxed);
            recoveryer.SetProgress(&CVoImgMerger::RecoveryProgress, reinterpret_cast<uintptr_t>(this));
            bool need = false;
            VO_CHECK(nRet, recoveryer.NeedToRecovery(&need));
            if (need) {
                VO_CHECK(nRet, recoveryer.Recovery());
            }
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    m_recovering.store(false, std::memory_order_relaxed);
    VO_TRACE_END(nRet);
    return nRet;
}

// ---- progress record ---------------------------------------------------------

void CVoImgMerger::PutProgress(size_t offset, uint32_t value) {
    std::memcpy(m_progress + offset, &value, sizeof value);
}

Result CVoImgMerger::SetState(uint32_t state) {
    std::lock_guard<std::mutex> lock(m_progressLock);
    PutProgress(progress::kState, state);
    return RC_OK;
}

Result CVoImgMerger::SetResult(Result result) {
    std::lock_guard<std::mutex> lock(m_progressLock);
    PutProgress(progress::kResult, result);
    return RC_OK;
}

Result CVoImgMerger::SetPercent(uint32_t percent) {
    std::lock_guard<std::mutex> lock(m_progressLock);
    PutProgress(progress::kPercent, percent);
    PutProgress(progress::kPercent2, percent);
    PutProgress(progress::kState, progress::STATE_RUNNING);
    return RC_OK;
}

Result CVoImgMerger::SetPercentFromRelay(uint64_t percent, bool later) {
    Result nRet = RC_OK;
    do {
        if (IsStopRequested()) VO_FAIL(nRet, RC_STOPPED);
        const uint64_t p = std::min<uint64_t>(percent, 100);
        uint64_t value = 0;
        if (later) {
            value = kSelectedWeight + p * (100 - kSelectedWeight) / 100;
        } else {
            const uint64_t weight = m_run->set.laterImages.empty() ? 100 : kSelectedWeight;
            value = std::max<uint64_t>(p * weight / 100, 1);
        }
        VO_CHECK(nRet, SetPercent(static_cast<uint32_t>(value)));
    } while (false);
    return nRet;
}

Result CVoImgMerger::MergeSelImgProcessCallback(uintptr_t merger, uint64_t percent) {
    Result nRet = RC_OK;
    do {
        auto* self = reinterpret_cast<CVoImgMerger*>(merger);
        if (!self) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, self->SetPercentFromRelay(percent, false));
    } while (false);
    return nRet;
}

Result CVoImgMerger::MergeSubsequentImgProcessCallback(uintptr_t merger, uint64_t percent) {
    Result nRet = RC_OK;
    do {
        auto* self = reinterpret_cast<CVoImgMerger*>(merger);
        if (!self) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, self->SetPercentFromRelay(percent, true));
    } while (false);
    return nRet;
}

// ---- version chain analysis ----------------------------------------------------

Result CVoImgMerger::RunAnalysis() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, InitImgSavePath());
        VO_CHECK(nRet, InitOrgImgInfo());
        VO_CHECK(nRet, InitMergeImg());
        VO_CHECK(nRet, InitPrevVerImg());
        VO_CHECK(nRet, InitDepenVerImg());
        VO_CHECK(nRet, InitLaterImg());
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitImgSavePath() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet,
                 CMergerPublicFunc::GetImgSavePath(m_run->request.saveFolder, kPathUnits, m_run->request.imagePath));
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitOrgImgInfo() {
    Result nRet = RC_OK;
    // Both are released on every path.
    ComPtr<IDiskImgInfo> info(CImgMergeParts::CreateDiskImgInfo());
    ComPtr<ISteward> steward(CImgMergeParts::CreateSteward());
    do {
        if (!info || !steward) VO_FAIL(nRet, RC_NOT_READY);
        char16_t openPath[kPathUnits] = {};
        VO_CHECK(nRet, steward->GetImagePath(m_run->request.imagePath, openPath, kStewardPathUnits, 0));
        VO_CHECK(nRet, info->Open(openPath));
        const uint32_t passwordBytes =
            static_cast<uint32_t>(plat::U16Length(m_run->request.password) * sizeof(char16_t));
        VO_CHECK(nRet, info->SetPassword(m_run->request.password, passwordBytes));
        uint8_t setInfo[imginfo::kSize] = {};
        VO_CHECK(nRet, info->GetImgInfo(setInfo));
        const uint32_t versionCount = GetU32(setInfo, imginfo::kVersionCount);
        VO_CHECK(nRet, InitAllVersionInfo(info.Get(), versionCount));
        VO_CHECK(nRet, InitExistedImg(steward.Get(), m_run->request.imagePath));
        VO_CHECK(nRet, CheckChain());
        VO_CHECK(nRet, InitExistedVer(versionCount));
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitAllVersionInfo(IDiskImgInfo* info, uint32_t versionCount) {
    Result nRet = RC_OK;
    do {
        if (versionCount == 0) VO_FAIL(nRet, RC_BAD_DATA);
        try {
            m_run->set.versionRecords.assign(versionCount, VersionRecord{});
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, info->GetVersionList(m_run->set.versionRecords.data(), versionCount));
        if (m_run->set.versionRecords.front().backupFlags & kBackupFlagMask) VO_FAIL(nRet, RC_NO_FULL_BACKUP);
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitExistedImg(ISteward* steward, const char16_t* imageSetName) {
    Result nRet = RC_OK;
    do {
        uint32_t count = 0;
        VO_CHECK(nRet, steward->EnumImages(imageSetName, nullptr, &count, 0));
        if (count == 0) VO_FAIL(nRet, RC_BAD_DATA);
        try {
            m_run->set.imageRecords.assign(count, ImageRecord{});
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t filled = count;
        VO_CHECK(nRet, steward->EnumImages(imageSetName, m_run->set.imageRecords.data(), &filled, 0));
        // The set changed between the two calls: the records cannot be trusted.
        if (filled != count) VO_FAIL(nRet, RC_BAD_DATA);
        for (ImageRecord& record : m_run->set.imageRecords) {
            if (!IsTerminated(record.path, kPathUnits)) {
                nRet = VO_ERR(RC_BAD_DATA);
                break;
            }
            m_run->set.allImages.push_back(&record);
        }
        if (Failed(nRet)) break;
        std::stable_sort(m_run->set.allImages.begin(), m_run->set.allImages.end(),
                         [](const ImageRecord* a, const ImageRecord* b) { return a->fileNumber < b->fileNumber; });
    } while (false);
    return nRet;
}

Result CVoImgMerger::CheckChain() const {
    return VO_TRACED(CImgMergeParts::CheckChain(m_run->set.allImages, m_run->set.versionRecords));
}

Result CVoImgMerger::InitExistedVer(uint32_t versionCount) {
    Result nRet = RC_OK;
    do {
        const size_t known = std::min<size_t>(versionCount, m_run->set.versionRecords.size());
        for (ImageRecord* image : m_run->set.allImages) {
            VersionRecord* version = nullptr;
            for (size_t i = 0; i < known; ++i) {
                if (m_run->set.versionRecords[i].version == image->version) {
                    version = &m_run->set.versionRecords[i];
                    break;
                }
            }
            if (!version) {
                nRet = VO_ERR(RC_VERSION_OUT_OF_RANGE);
                break;
            }
            if (std::find(m_run->set.presentVersions.begin(), m_run->set.presentVersions.end(), version) ==
                m_run->set.presentVersions.end())
                m_run->set.presentVersions.push_back(version);
            image->backupFlags = version->backupFlags;
        }
        if (Failed(nRet)) break;
        std::stable_sort(m_run->set.presentVersions.begin(), m_run->set.presentVersions.end(),
                         [](const VersionRecord* a, const VersionRecord* b) { return a->version < b->version; });
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitMergeImg() {
    Result nRet = RC_OK;
    do {
        for (ImageRecord* image : m_run->set.allImages) {
            if (image->version >= m_run->request.beginVersion && image->version <= m_run->request.endVersion)
                m_run->set.selectedImages.push_back(image);
        }
        if (m_run->set.selectedImages.empty()) VO_FAIL(nRet, RC_UNSUPPORTED);
        if (m_run->request.backupKind != BACKUP_FULL) break;
        // A full result needs a full backup inside the selection.
        ImgGroupList groups;
        VO_CHECK(nRet, CMergerPublicFunc::GroupImgByVersion(&groups, m_run->set.selectedImages));
        bool hasFull = false;
        for (const ImgRecordList& group : groups) {
            uint32_t type = 0;
            VO_CHECK(nRet, CMergerPublicFunc::GetBackupType(group, &type));
            if (type == BACKUP_FULL) {
                hasFull = true;
                break;
            }
        }
        if (Failed(nRet)) break;
        if (!hasFull) VO_FAIL(nRet, RC_UNSUPPORTED);
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitPrevVerImg() {
    Result nRet = RC_OK;
    do {
        for (ImageRecord* image : m_run->set.allImages) {
            if (image->version >= m_run->request.beginVersion) break;
            m_run->set.earlierImages.push_back(image);
        }
        // An incremental or differential result needs an earlier version to depend on.
        if (m_run->request.backupKind != BACKUP_FULL && m_run->set.earlierImages.empty()) VO_FAIL(nRet, RC_UNSUPPORTED);
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitDepenVerImg() {
    Result nRet = RC_OK;
    do {
        if (m_run->request.backupKind == BACKUP_FULL) break;
        if (m_run->set.earlierImages.empty()) VO_FAIL(nRet, RC_UNSUPPORTED);
        if (m_run->request.backupKind == BACKUP_INCREMENTAL) {
            // The version just before the range.
            const uint32_t version = m_run->set.earlierImages.back()->version;
            for (ImageRecord* image : m_run->set.earlierImages) {
                if (image->version == version) m_run->set.dependencyImages.push_back(image);
            }
            break;
        }
        // Differential: the last full backup before the range.
        ImgGroupList groups;
        VO_CHECK(nRet, CMergerPublicFunc::GroupImgByVersion(&groups, m_run->set.earlierImages));
        for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
            uint32_t type = 0;
            VO_CHECK(nRet, CMergerPublicFunc::GetBackupType(*group, &type));
            if (type == BACKUP_FULL) {
                m_run->set.dependencyImages.insert(m_run->set.dependencyImages.end(), group->begin(), group->end());
                break;
            }
        }
        if (Failed(nRet)) break;
        // Version 0 is a full backup, but its files may be gone from the set.
        if (m_run->set.dependencyImages.empty()) VO_FAIL(nRet, RC_UNSUPPORTED);
    } while (false);
    return nRet;
}

Result CVoImgMerger::InitLaterImg() {
    Result nRet = RC_OK;
    do {
        if (m_run->set.selectedImages.empty()) VO_FAIL(nRet, RC_UNSUPPORTED);
        const uint32_t lastSelected = m_run->set.selectedImages.back()->version;
        for (ImageRecord* image : m_run->set.allImages) {
            if (image->version > lastSelected) m_run->set.laterImages.push_back(image);
        }
    } while (false);
    return nRet;
}

// ---- the merge run -----------------------------------------------------------------

Result CVoImgMerger::RunMerge() {
    Result nRet = RC_OK;
    do {
        // Refusals come before the recovery folder is made: they change nothing.
        VO_CHECK(nRet, CheckMergeRequest());
        if (PlanInPlace()) {
            VO_CHECK(nRet, RunInPlace());
        } else {
            VO_CHECK(nRet, PrepareMerge());
            VO_CHECK(nRet, ExecMerge());
        }
        VO_CHECK(nRet, FinishMerge());
    } while (false);
    if (Failed(nRet) && m_prepared) {
        // The log and every file stay as they are for Recovery.
        VO_TRACE_TEMP(m_run->Journal().CloseLogFile(false));
        ResetGlobalParams();
    }
    return nRet;
}

// ---- the merge in place (merge/InPlaceMerge) ------------------------------------

bool CVoImgMerger::PlanInPlace() {
    m_inPlace = false;
    const MergeRequest& request = m_run->request;
    const AnalysedSet& set = m_run->set;
    if (!request.keepStoredRunsInPlace ||
        !CInPlaceMerge::Suits(request.backupKind, request.beginVersion, request.endVersion, set.versionRecords))
        return false;
    ImgRecordList files;
    for (ImageRecord* image : set.allImages) {
        if (image->version >= request.beginVersion) files.push_back(image);
    }
    m_inPlaceMerge.reset(new (std::nothrow) CInPlaceMerge(m_run->Journal(), &m_run->Host()));
    // A plan that does not fit changes nothing: the merge copies.
    m_inPlace =
        m_inPlaceMerge &&
        Succeeded(VO_TRACED(m_inPlaceMerge->Plan(request.backupKind, request.beginVersion, request.endVersion, files)));
    if (!m_inPlace) m_inPlaceMerge.reset();
    return m_inPlace;
}

Result CVoImgMerger::RunInPlace() {
    Result nRet = RC_OK;
    do {
        // the host's answer does not matter
        VO_TRACED(CMergeStepMessage::SendStepMessage(m_run->Host(), MergeStep::Merge));
        m_prepared = true;
        VO_CHECK(nRet, CreateTempDirectory());
        const std::u16string recoveryFolder =
            std::u16string(m_run->request.saveFolder) + kSeparator + CImgMergeTempDir::kFolderName;
        VO_CHECK(nRet, m_run->Journal().CreateLogFile(recoveryFolder.c_str()));
        VO_CHECK(nRet, m_inPlaceMerge->Run());
        VO_CHECK(nRet, SetPercent(100));
    } while (false);
    m_inPlaceMerge.reset();
    return nRet;
}

Result CVoImgMerger::CheckMergeRequest() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, CheckSelectedFiles());
        if (!m_run->set.laterImages.empty() && !CImgMergeParts::HasLaterController()) {
            // The later versions would be left referring to files the merge replaces.
            nRet = VO_MAKE(RC_UNSUPPORTED);
            TraceAt(VO_HERE,
                    u"%S %S %d nRet=0x%08X Versions after %d cannot be rebased by this build: "
                    u"merge a range that ends at the newest version\n",
                    nRet, m_run->request.endVersion);
            break;
        }
    } while (false);
    return nRet;
}

Result CVoImgMerger::CheckSelectedFiles() {
    Result nRet = RC_OK;
    // Every file of every selected version must be at hand: a block whose
    // newest copy lies in a missing file would be lost.
    for (uint32_t version = m_run->request.beginVersion; version <= m_run->request.endVersion && Succeeded(nRet);
         ++version) {
        if (version >= m_run->set.versionRecords.size()) {
            nRet = VO_ERR(RC_VERSION_OUT_OF_RANGE);
            break;
        }
        const VersionRecord& record = m_run->set.versionRecords[version];
        for (uint32_t n = 0; n < record.fileCount; ++n) {
            const uint32_t fileNumber = record.firstFile + n;
            const auto found =
                std::find_if(m_run->set.selectedImages.begin(), m_run->set.selectedImages.end(),
                             [fileNumber](const ImageRecord* image) { return image->fileNumber == fileNumber; });
            bool exists = false;
            if (found != m_run->set.selectedImages.end()) {
                VO_CHECK(nRet, CMergerPublicFunc::IsFileExist((*found)->path, &exists));
            }
            if (!exists) {
                nRet = VO_MAKE(RC_FILE_NOT_FOUND);
                TraceAt(VO_HERE, u"%S %S %d nRet=0x%08X Version %d lacks its image file number %d\n", nRet, version,
                        fileNumber);
                break;
            }
        }
    }
    return nRet;
}

Result CVoImgMerger::PrepareMerge() {
    Result nRet = RC_OK;
    do {
        m_prepared = true;
        VO_CHECK(nRet, CreateTempDirectory());
        const std::u16string recoveryFolder =
            std::u16string(m_run->request.saveFolder) + kSeparator + CImgMergeTempDir::kFolderName;
        VO_CHECK(nRet, m_run->Journal().CreateLogFile(recoveryFolder.c_str()));
        VO_CHECK(nRet, RenameImg());
    } while (false);
    return nRet;
}

Result CVoImgMerger::CreateTempDirectory() {
    Result nRet = RC_OK;
    do {
        const std::u16string base = std::u16string(m_run->request.saveFolder) + kSeparator;
        VO_CHECK(nRet, CImgMergeTempDir::Create(base.c_str()));
    } while (false);
    return nRet;
}

Result CVoImgMerger::DeleteTempDirectory() {
    Result nRet = RC_OK;
    do {
        const std::u16string base = std::u16string(m_run->request.saveFolder) + kSeparator;
        VO_CHECK(nRet, CImgMergeTempDir::Remove(base.c_str(), plat::FolderSync::Deferred));
    } while (false);
    return nRet;
}

Result CVoImgMerger::RenameImg() {
    Result nRet = RC_OK;
    do {
        // Every move of the pass is journalled before the first is made, in
        // one batch; the folder is synced once after the last: a later record
        // may rely on the names the moves freed.
        CTrackLogBatch batch(m_run->Journal());
        VO_CHECK(nRet, batch.Begin());
        VO_CHECK(nRet, JournalRenameList(m_run->set.selectedImages));
        VO_CHECK(nRet, JournalRenameList(m_run->set.laterImages));
        VO_CHECK(nRet, batch.Commit());
        VO_CHECK(nRet, RenameSelImg());
        VO_CHECK(nRet, RenameSubsequentImg());
        VO_CHECK(nRet, CMergerPublicFunc::SyncDeferredFolders());
    } while (false);
    return nRet;
}

Result CVoImgMerger::JournalRenameList(const ImgRecordList& records) {
    Result nRet = RC_OK;
    for (const ImageRecord* record : records) {
        char16_t temporary[kPathUnits] = {};
        VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(record, temporary, kPathUnits));
        bool exists = false;
        VO_CHECK(nRet, CMergerPublicFunc::IsFileExist(temporary, &exists));
        if (exists) {
            nRet = VO_MAKE(RC_OPEN_FAILED);
            VO_TRACE_FILE(temporary, plat::ERROR_FILE_EXISTS, nRet);  // a name the move would need
            break;
        }
        // Journal first: Recovery must know of the move before it happens.
        VO_CHECK(nRet, m_run->Journal().RecordMoveFileLog(record->path, temporary));
    }
    return nRet;
}

Result CVoImgMerger::RenameSelImg() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, RenameImgList(m_run->set.selectedImages));
    } while (false);
    return nRet;
}

Result CVoImgMerger::RenameSubsequentImg() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, RenameImgList(m_run->set.laterImages));
    } while (false);
    return nRet;
}

Result CVoImgMerger::RenameImgList(const ImgRecordList& records) {
    Result nRet = RC_OK;
    for (const ImageRecord* record : records) {
        char16_t temporary[kPathUnits] = {};
        VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(record, temporary, kPathUnits));
        // Journalled already (JournalRenameList); the caller syncs the folder.
        if (!plat::MoveFile(record->path, temporary, plat::FolderSync::Deferred)) {
            const uint32_t error = plat::GetLastError();
            nRet = VO_MAKE(error == plat::ERROR_SHARING_VIOLATION ? RC_FILE_IN_USE : RC_OPEN_FAILED);
            VO_TRACE_RENAME(nRet, record->path, temporary, error);
            break;
        }
    }
    return nRet;
}

Result CVoImgMerger::ExecMerge() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, MergeSelImg());
        VO_CHECK(nRet, MergeSubsequentImg());
    } while (false);
    return nRet;
}

Result CVoImgMerger::MergeSelImg() {
    Result nRet = RC_OK;
    VO_TRACED(
        CMergeStepMessage::SendStepMessage(m_run->Host(), MergeStep::Merge));  // the host's answer does not matter
    std::unique_ptr<IMergeSelImgPart> merger = CImgMergeParts::CreateMergeSelImg(m_run->Journal(), &m_run->Host());
    do {
        if (!merger) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, merger->Init(m_run->set.dependencyImages, m_run->set.earlierImages, m_run->set.selectedImages,
                                    m_run->request.password, m_run->request.backupKind));
        VO_CHECK(nRet, merger->SetProcessCallback(&MergeSelImgProcessCallback, reinterpret_cast<uintptr_t>(this)));
        VO_CHECK(nRet, merger->Merge());
        const std::vector<VoFileRequest>& created = merger->GetCreatedFileList();
        m_run->createdFiles.insert(m_run->createdFiles.end(), created.begin(), created.end());
        if (const uint8_t* backupInfo = merger->GetMergedBackupInfo())
            std::memcpy(m_run->mergedBackupInfo, backupInfo, sizeof m_run->mergedBackupInfo);
        // The merger's buffers (the encoded index among them) go before the
        // merged image's index is read back for the later versions.
        merger.reset();
        VO_CHECK(nRet, CImgMergeParts::InitGlobalParamter(m_run.get(), &m_globalParams));
    } while (false);
    return nRet;
}

Result CVoImgMerger::MergeSubsequentImg() {
    Result nRet = RC_OK;
    do {
        if (m_run->set.laterImages.empty()) break;  // nothing to rebase, no step to announce
        VO_TRACED(CMergeStepMessage::SendStepMessage(m_run->Host(), MergeStep::Modify));
        std::unique_ptr<ILaterPart> controller = CImgMergeParts::CreateLaterController();
        if (!controller) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, controller->Init(&m_globalParams, m_run->set.laterImages));
        VO_CHECK(nRet,
                 controller->SetProcessCallback(&MergeSubsequentImgProcessCallback, reinterpret_cast<uintptr_t>(this)));
        VO_CHECK(nRet, controller->Merge());
    } while (false);
    return nRet;
}

Result CVoImgMerger::FinishMerge() {
    Result nRet = RC_OK;
    // Deleting the track log commits the merge: until its index is durably
    // empty a crash rolls the merge back, so the merge succeeds only once it
    // is, and the superseded files are deleted only after it (a crash in
    // between leaves stray ".T" files, never a set with neither its old nor
    // its new version).  Every failure after the commit is traced and ignored.
    VO_TRACED(CMergeStepMessage::SendStepMessage(m_run->Host(), MergeStep::Delete));
    const ImgRecordList superseded = m_globalParams.supersededRecords;
    // The data index manager's temporary files go before the log.  One that
    // cannot be deleted fails the merge before its commit: once the log is
    // gone nothing says the file is the run's, and the recovery folder could
    // never be removed; the log still holds its creation, so Recovery deletes it.
    const Result released = VO_TRACED(ReleaseDataIndexManager(&m_globalParams.mergeDataIndexManager));
    ResetGlobalParams();
    if (Failed(released)) return released;
    // Every change of the run is durable before the commit, the entries its
    // deferred creations, moves and deletions left in their folders too.
    const Result synced = VO_TRACED(CMergerPublicFunc::SyncDeferredFolders());
    if (Failed(synced)) return synced;
    bool committed = false;
    const Result closed = VO_TRACED(m_run->Journal().CloseLogFile(true, &committed));
    if (committed) {
        // What is left after a loss from here on is the finished merge with
        // superseded files and the rest of the log (Recovery clears that):
        // one sync at the end makes the clean-up durable.
        if (!m_inPlace) DeleteImg(m_run->set.selectedImages);  // kept in place: they are the merged version
        DeleteImg(superseded);
        VO_TRACED(DeleteTempDirectory());
        VO_TRACED(CMergerPublicFunc::SyncDeferredFolders());
    } else {
        nRet = Failed(closed) ? closed : VO_ERR(RC_FAILED);
        VO_TRACE_RET(nRet);
    }
    return nRet;
}

void CVoImgMerger::DeleteImg(const ImgRecordList& records) {
    for (const ImageRecord* record : records) {
        char16_t temporary[kPathUnits] = {};
        if (Failed(VO_TRACED(CMergerPublicFunc::GetImgRenamedFileName(record, temporary, kPathUnits)))) continue;
        VO_TRACED(CMergerPublicFunc::DeleteFileEx(temporary, plat::FolderSync::Deferred));
    }
}

void CVoImgMerger::ResetGlobalParams() { m_globalParams.Reset(); }

}  // namespace imgmerge
