/*
 * Hands out the merger's working objects through a replaceable table of factory functions.
 * Defaults fills the table with this library's own classes and a steward loaded as a component;
 * each Create method takes a copy of the table, then calls the matching entry or answers nullptr
 * when it is null. g_tableLock guards the one shared table.
 */
#include "ImgMerge/PnImgMerge/ImgMergeParts.h"

#include <mutex>
#include <new>

#include "ImgMerge/PnImgMerge/DiskImgInfo.h"
#include "ImgMerge/PnImgMerge/MergeGlobalParamter.h"
#include "ImgMerge/PnImgMerge/merge/VoMergeSelImg.h"
#include "ImgMerge/PnImgMerge/rebase/VoMergeSubController.h"
#include "frame/ComponentLoader.h"
#include "frame/Trace.h"

namespace imgmerge {

namespace {

// nothrow turns a failed allocation into nullptr, the same answer as a missing entry, so callers
// have one case to check.
IDiskImgInfo* NewDiskImgInfo() { return new (std::nothrow) CDiskImgInfo(); }

ISteward* NewSteward() { return CreateComponent<ISteward>("Steward", kTypeIdSteward); }

std::unique_ptr<IMergeSelImgPart> NewMergeSelImg() {
    return std::unique_ptr<IMergeSelImgPart>(new (std::nothrow) CVoMergeSelImg());
}

std::mutex g_tableLock;

// Made on first use, whatever the order in which static objects are built.
ImgMergePartsTable& Table() {
    static ImgMergePartsTable s_table = CImgMergeParts::Defaults();
    return s_table;
}

// Returns a copy so the lock is free again before a factory runs; a factory that came back into
// CImgMergeParts with the std::mutex still held would deadlock.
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
    table.initGlobalParamter = &CMergeGlobalParamter::Build;
    table.createMergeSubController = &CVoMergeSubController::Create;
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

std::unique_ptr<IMergeSelImgPart> CImgMergeParts::CreateMergeSelImg() {
    const ImgMergePartsTable table = Current();
    return table.createMergeSelImg ? table.createMergeSelImg() : nullptr;
}

std::unique_ptr<IMergeSubPart> CImgMergeParts::CreateMergeSubController() {
    const ImgMergePartsTable table = Current();
    return table.createMergeSubController ? table.createMergeSubController() : nullptr;
}

bool CImgMergeParts::HasMergeSubController() { return Current().createMergeSubController != nullptr; }

Result CImgMergeParts::InitGlobalParamter(CVoImgMerger* merger) {
    const ImgMergePartsTable table = Current();
    // A missing builder is reported as an error code, since there is no pointer here whose nullptr
    // could say so.
    if (!table.initGlobalParamter) return VO_ERR(RC_NOT_READY);
    return table.initGlobalParamter(merger);
}

}  // namespace imgmerge
