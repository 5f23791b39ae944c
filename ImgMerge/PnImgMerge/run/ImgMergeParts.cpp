#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"

#include <mutex>
#include <new>

#include "ImgMerge/PnImgMerge/setinfo/DiskImgInfo.h"
#include "ImgMerge/PnImgMerge/run/MergeGlobalParamter.h"
#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "ImgMerge/PnImgMerge/merge/VoMergeSelImg.h"
#include "ImgMerge/PnImgMerge/rebase/VoMergeSubController.h"
#include "frame/ComponentLoader.h"
#include "frame/Trace.h"
#include "imagelib/image/VoChainCheck.h"

namespace imgmerge {

namespace {

IDiskImgInfo* NewDiskImgInfo() { return new (std::nothrow) CDiskImgInfo(); }

ISteward* NewSteward() { return CreateComponent<ISteward>("Steward", kTypeIdSteward); }

std::unique_ptr<IMergeSelImgPart> NewMergeSelImg(IJournal& journal, const IHostLink* host) {
    return std::unique_ptr<IMergeSelImgPart>(new (std::nothrow)
                                                 CVoMergeSelImg(journal, host, &CImgMergeParts::CreateSteward));
}

std::unique_ptr<ILaterPart> NewLaterController() {
    return CVoMergeSubController::Create(&CImgMergeParts::CreateSteward);
}

std::unique_ptr<IJournal> NewTrackLog(const IHostLink* host) {
    return std::unique_ptr<IJournal>(new (std::nothrow) CMergeTrackLog(host));
}

// Nothing of a set whose files disagree about its chain is merged: the merge
// would group files by one version number and rewrite records from another.
// The version list and every image record must be what the checked chain says.
Result CheckChainOfFiles(const ImgRecordList& images, const std::vector<VersionRecord>& versionList) {
    Result nRet = RC_OK;
    do {
        std::vector<std::u16string> paths;
        for (const ImageRecord* image : images) paths.emplace_back(image->path);
        CVoChainCheck chain;
        VO_CHECK(nRet, chain.Check(paths));
        const std::vector<VoVersionRecord>& versions = chain.Versions();
        if (versions.size() != versionList.size()) VO_FAIL(nRet, RC_BAD_DATA);
        for (size_t v = 0; v < versions.size() && Succeeded(nRet); ++v) {
            const VersionRecord& listed = versionList[v];
            if (listed.firstFile != versions[v].firstFileNumber ||
                uint64_t{listed.firstFile} + listed.fileCount - 1 != versions[v].lastFileNumber)
                nRet = VO_ERR(RC_BAD_DATA);
        }
        if (Failed(nRet)) break;
        for (const ImageRecord* image : images)
            if (image->version != chain.VersionOfFile(image->fileNumber)) {
                nRet = VO_ERR(RC_BAD_DATA);
                break;
            }
    } while (false);
    return nRet;
}

std::mutex g_tableLock;

// Made on first use, whatever the order in which static objects are built.
ImgMergePartsTable& Table() {
    static ImgMergePartsTable s_table = CImgMergeParts::Defaults();
    return s_table;
}

ImgMergePartsTable Current() {
    std::lock_guard<std::mutex> lock(g_tableLock);
    return Table();
}

}  // namespace

ImgMergePartsTable CImgMergeParts::Defaults() {
    ImgMergePartsTable table;
    table.createDiskImgInfo = &NewDiskImgInfo;
    table.createSteward = &NewSteward;
    table.createMergeSelImg = &NewMergeSelImg;
    table.createJournal = &NewTrackLog;
    table.initGlobalParamter = &CMergeGlobalParamter::Build;
    table.createLaterController = &NewLaterController;
    table.checkChain = &CheckChainOfFiles;
    return table;
}

ImgMergePartsTable CImgMergeParts::Replace(const ImgMergePartsTable& table) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    const ImgMergePartsTable previous = Table();
    Table() = table;
    return previous;
}

IDiskImgInfo* CImgMergeParts::CreateDiskImgInfo() {
    const ImgMergePartsTable table = Current();
    return table.createDiskImgInfo ? table.createDiskImgInfo() : nullptr;
}

ISteward* CImgMergeParts::CreateSteward() {
    const ImgMergePartsTable table = Current();
    return table.createSteward ? table.createSteward() : nullptr;
}

std::unique_ptr<IMergeSelImgPart> CImgMergeParts::CreateMergeSelImg(IJournal& journal, const IHostLink* host) {
    const ImgMergePartsTable table = Current();
    return table.createMergeSelImg ? table.createMergeSelImg(journal, host) : nullptr;
}

std::unique_ptr<IJournal> CImgMergeParts::CreateJournal(const IHostLink* host) {
    const ImgMergePartsTable table = Current();
    return table.createJournal ? table.createJournal(host) : nullptr;
}

std::unique_ptr<ILaterPart> CImgMergeParts::CreateLaterController() {
    const ImgMergePartsTable table = Current();
    return table.createLaterController ? table.createLaterController() : nullptr;
}

bool CImgMergeParts::HasLaterController() { return Current().createLaterController != nullptr; }

Result CImgMergeParts::InitGlobalParamter(const CMergeRun* run, MergeGlobalParams* params) {
    const ImgMergePartsTable table = Current();
    if (!table.initGlobalParamter) return VO_ERR(RC_NOT_READY);
    return table.initGlobalParamter(run, params);
}

Result CImgMergeParts::CheckChain(const ImgRecordList& images, const std::vector<VersionRecord>& versions) {
    const ImgMergePartsTable table = Current();
    if (!table.checkChain) return VO_ERR(RC_NOT_READY);
    return VO_TRACED(table.checkChain(images, versions));
}

}  // namespace imgmerge
