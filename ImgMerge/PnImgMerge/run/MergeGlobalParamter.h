// CMergeGlobalParamter: fills a run's merge global parameters from the run
// and the new version just made, for the rebasing of the later versions: its file
// numbering and lengths, its version records, the merge's settings, and the
// data index, file index and file list managers.
#pragma once

#include <cstdint>

#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CMergeRun;
class CVoImgUserEx;

class CMergeGlobalParamter {
public:
    CMergeGlobalParamter();
    ~CMergeGlobalParamter();
    CMergeGlobalParamter(const CMergeGlobalParamter&) = delete;
    CMergeGlobalParamter& operator=(const CMergeGlobalParamter&) = delete;

    // Fills *params from the run; a failure leaves the record partly filled
    // (the merge run resets it).
    Result InitGlobalParamter(const CMergeRun* run, MergeGlobalParams* params);

    // The parts table's entry: one builder per call.
    static Result Build(const CMergeRun* run, MergeGlobalParams* params);

private:
    Result OpenMergedImage();
    Result InitImgNameNo();
    Result InitMediaInfo();
    Result InitFileDataLen();
    Result InitImgCopy();
    Result CopyMergeSettings();
    Result InitMergeDataIndexManager();
    Result InitFileIndexManager();
    Result AddPrevVerToFileIndexManager(CFileIndexManager* manager);
    Result AddMergedVerToFileIndexManager(CFileIndexManager* manager);
    Result InitFileListManager();
    Result AddPrevVerToFileListManager(CFileListManager* manager);
    Result InitLastFullBackupFile();
    Result InitSelectedRecords();
    // The groups of the whole set before the begin version, in order.
    Result GetPrevVerGroups(ImgGroupList* groups);

    const CMergeRun* m_run = nullptr;
    MergeGlobalParams* m_params = nullptr;
    ComPtr<CVoImgUserEx> m_user;  // the new image, open while the record is filled
};

}  // namespace imgmerge
