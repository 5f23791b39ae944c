/*
 * Runs the rebase of the later versions from start to end. Merge opens the renamed files of the
 * selected versions, measures where their data lay in the old stream and sets up the stream map;
 * it then groups the later records by version and hands each group to its own CVoMergeSubVersion.
 * One run context carries the same stream map and superseded list to each of them. Release drops
 * the opened objects after success and failure alike.
 */
#include "ImgMerge/PnImgMerge/rebase/VoMergeSubController.h"

#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "ImgMerge/PnImgMerge/rebase/VoMergeSubVersion.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

// The size is in bytes, not in units: five char16_t units give 10.
uint32_t PasswordBytes(const char16_t* password) {
    return static_cast<uint32_t>(plat::U16Length(password) * sizeof(char16_t));
}

}  // namespace

std::unique_ptr<ILaterPart> CVoMergeSubController::Create(StewardFactory createSteward) {
    // A failed allocation gives an empty pointer instead of an exception, so the caller has to
    // test the result.
    return std::unique_ptr<ILaterPart>(new (std::nothrow) CVoMergeSubController(createSteward));
}

CVoMergeSubController::CVoMergeSubController(StewardFactory createSteward) : m_createSteward(createSteward) {}

CVoMergeSubController::~CVoMergeSubController() { Release(); }

void CVoMergeSubController::Release() {
    // The index manager was built on the opened files, so it goes before they are closed.
    m_source.reset();
    if (m_mergedAway && m_mergedAway->IsOpen()) VO_TRACE_TEMP(m_mergedAway->Close());
    m_mergedAway.Reset();
    m_steward.Reset();
    m_nameFn = nullptr;
    m_nameContext = 0;
}

Result CVoMergeSubController::Init(MergeGlobalParams* params, const ImgRecordList& later) {
    Result nRet = RC_OK;
    do {
        m_initialised = false;
        Release();
        if (!params || !params->journal || later.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        // The parameters are borrowed, and Merge adds to them. The record list is copied, but the
        // records it points at are not, so both must outlive Merge.
        m_params = params;
        m_later = later;
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CVoMergeSubController::SetProcessCallback(MergeProcessFn fn, uintptr_t context) {
    return VO_TRACED(m_progress.SetProcessCallback(fn, context));
}

Result CVoMergeSubController::OpenMergedAway() {
    Result nRet = RC_OK;
    do {
        const ImgRecordList& selected = m_params->selectedRecords;
        if (selected.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        m_mergedAway.Reset(new (std::nothrow) CVoImgUserEx());
        if (!m_mergedAway) VO_FAIL(nRet, RC_NO_OBJECT);
        for (const ImageRecord* record : selected) {
            char16_t temporary[kPathUnits] = {};
            VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(record, temporary, kPathUnits));
            VO_CHECK(nRet, m_mergedAway->AddImageFile(temporary));
        }
        // A failing check in the loop leaves only the loop; this keeps Open from running on an
        // incomplete list of files.
        if (Failed(nRet)) break;
        VO_CHECK(nRet, m_mergedAway->Open(m_params->password, PasswordBytes(m_params->password)));
        // The newest selected version names, for every block, the copy the merge took.
        const std::u16string folder = std::u16string(m_params->imageFolder) + u"/" + CImgMergeTempDir::kFolderName;
        CDataIndexManager* source = nullptr;
        VO_CHECK(nRet, CDataIndexManager::GetImgUserDataIndexManager(folder.c_str(), *m_params->journal,
                                                                     m_params->hostLink, m_mergedAway.Get(), &source,
                                                                     CDataIndexManager::FileWhen::Needed));
        m_source.reset(source);
        // Where the merged range lay in the old stream.
        uint32_t count = 0;
        m_mergedAway->GetFileDataLen(nullptr, &count);
        const uint32_t first = selected.front()->fileNumber;
        const uint32_t last = selected.back()->fileNumber;
        // The length table is indexed by file number, so it has to reach past the last selected
        // file before the sums below may use first and last as offsets.
        if (count <= last || first > last) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<uint64_t> lengths(count);
        VO_CHECK(nRet, m_mergedAway->GetFileDataLen(lengths.data(), &count));
        const uint64_t begin = std::accumulate(lengths.begin(), lengths.begin() + first, uint64_t{0});
        // The end is exclusive, hence last + 1. Lengths 100, 200, 300 and 400 with files 1 to 2
        // selected give begin 100 and end 600.
        const uint64_t end = std::accumulate(lengths.begin(), lengths.begin() + last + 1, uint64_t{0});
        VO_CHECK(nRet, m_streamMap.Init(begin, end, m_params->mergeDataIndexManager.get(), m_source.get()));
    } while (false);
    return nRet;
}

Result CVoMergeSubController::InitImgHelp(const ImgRecordList& group) {
    Result nRet = RC_OK;
    do {
        // Created for the first group and reused for the others; only the naming is set up again
        // for each group.
        if (!m_steward && m_createSteward) m_steward.Reset(m_createSteward());
        if (!m_steward) VO_FAIL(nRet, RC_NO_OBJECT);
        // New files of a version are named in the set's way and keep the size
        // limit its own files were made with.
        char16_t temporary[kPathUnits] = {};
        VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(group.back(), temporary, kPathUnits));
        VO_CHECK(nRet, m_steward->InitImgHelp(temporary, m_params->mergedBackupInfo, 0));
        VO_CHECK(nRet, m_steward->GetImgHelpCallBack(&m_nameFn, &m_nameContext));
    } while (false);
    return nRet;
}

Result CVoMergeSubController::ProcessCallback(uint64_t done) { return VO_TRACED(m_progress.ExecProcessCallback(done)); }

Result CVoMergeSubController::Merge() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, OpenMergedAway());
        ImgGroupList groups;
        VO_CHECK(nRet, CMergerPublicFunc::GroupImgByVersion(&groups, m_later));
        // Progress counts versions, not bytes: with four groups the loop reports 1, 2, 3 and 4.
        VO_CHECK(nRet, m_progress.SetTotal(groups.size()));
        // Collected locally, so that a failed run adds nothing to the list in the parameters.
        ImgRecordList superseded;
        RebaseRunContext run;
        run.streamMap = &m_streamMap;
        run.mergedAway = m_mergedAway.Get();
        run.superseded = &superseded;
        for (size_t i = 0; i < groups.size(); ++i) {
            VO_CHECK(nRet, InitImgHelp(groups[i]));
            // Taken anew for each group, because InitImgHelp fetches the function and its context
            // again.
            run.namer = MergeFileNamer{m_nameFn, m_nameContext};
            CVoMergeSubVersion version;
            VO_CHECK(nRet, version.Init(m_params, groups[i], run));
            VO_CHECK(nRet, version.Merge());
            // Temporary files left now would outlive the log that names them.
            VO_CHECK(nRet, version.ReleaseDataIndex());
            VO_CHECK(nRet, ProcessCallback(i + 1));
        }
        if (Failed(nRet)) break;
        // Released as a checked step so that a failure is returned; the reset in Release has no
        // result to report.
        VO_CHECK(nRet, ReleaseDataIndexManager(&m_source));
        // Superseded files go with the selected versions' files once the merge has committed.
        m_params->supersededRecords.insert(m_params->supersededRecords.end(), superseded.begin(), superseded.end());
    } while (false);
    // Reached on failure as well, since a failing check only leaves the do block.
    Release();
    return nRet;
}

}  // namespace imgmerge
