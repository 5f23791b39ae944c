// CVoMergeSubController: rebases every version after the merged range onto
// the merged version, oldest first, one CVoMergeSubVersion each, and reports
// the versions done (80 to 100 percent of the merge).
//
// Before the first version it opens the selected versions' files (still
// under their temporary names) and builds the stream map that every later
// version resolves its references through.  Each version holds exactly the
// blocks its own data indexes hold; a copy that it names in the merged-away
// files and that the merged version does not hold as the same copy is copied
// into it, whatever the kinds of the versions and of the result.
#pragma once

#include <cstdint>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/rebase/ILaterPart.h"
#include "ImgMerge/PnImgMerge/model/MergeProgressCallback.h"
#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "ImgMerge/PnImgMerge/rebase/RebaseStreamMap.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

class CVoImgUserEx;
struct MergeGlobalParams;

class CVoMergeSubController : public ILaterPart {
public:
    // createSteward: where the image service that names new files comes from.
    explicit CVoMergeSubController(StewardFactory createSteward);
    ~CVoMergeSubController() override;

    // 0x009 for missing parameters or no records.
    Result Init(MergeGlobalParams* params, const ImgRecordList& later) override;
    Result SetProcessCallback(MergeProcessFn fn, uintptr_t context) override;
    // 0x005 before Init.
    Result Merge() override;

    static std::unique_ptr<ILaterPart> Create(StewardFactory createSteward);

private:
    StewardFactory m_createSteward;
    Result OpenMergedAway();
    Result InitImgHelp(const ImgRecordList& group);
    Result ProcessCallback(uint64_t done);
    void Release();

    bool m_initialised = false;
    MergeGlobalParams* m_params = nullptr;
    ImgRecordList m_later;
    CMergeProgressCallback m_progress;
    ComPtr<CVoImgUserEx> m_mergedAway;
    DataIndexManagerPtr m_source;  // the newest selected version's data indexes
    CRebaseStreamMap m_streamMap;
    ComPtr<ISteward> m_steward;
    ImgEventFn m_nameFn = nullptr;
    uintptr_t m_nameContext = 0;
};

}  // namespace imgmerge
