// The merge global parameters: what the rebasing of later versions needs to
// know about the new version, gathered after the selected versions are merged.
// The merger owns the record; it is reset when a merge run ends or fails.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/FileIndexManager.h"
#include "ImgMerge/PnImgMerge/setinfo/FileListManager.h"
#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "imagelib/file/VoImgCallback.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

struct MergeGlobalParams {
    // The run's journal and host link: every change of the rebase is recorded
    // in the one, disk-full questions go to the other.
    IJournal* journal = nullptr;
    const IHostLink* hostLink = nullptr;
    uint32_t lastFileNumber = 0;                       // last image file of the new image
    std::vector<VoFilePositionRecord> imgNameRecords;  // item 0x600006, one per image file
    std::vector<VoMediaRecord> mediaRecords;           // item 0x600005 of the files numbered so far
    std::vector<uint64_t> fileDataLengths;             // one per image file of the new image
    uint32_t versionNumber = 0;                        // the new image's version number
    std::vector<VersionRecord> versionRecords;         // versions 0 to versionNumber
    uint32_t resultType = 0;                           // 0 full, 1 incremental, 2 differential
    char16_t password[kPasswordUnits] = {};
    char16_t imageFolder[kPathUnits] = {};
    char16_t imageSetName[kPathUnits] = {};
    uint8_t mergedBackupInfo[kBackupInfoSize] = {};
    // Data indexes of the new image, kept in the recovery folder.
    DataIndexManagerPtr mergeDataIndexManager;
    // Last file number of a version before the merge -> the number that reaches it now.
    std::unique_ptr<CFileIndexManager> fileIndexManager;
    // Paths of each earlier version and of the new one, by last file number.
    std::unique_ptr<CFileListManager> fileListManager;
    ImgRecordList lastFullBackupRecords;  // full result only: newest full backup of the selection
    ImgRecordList selectedRecords;        // every image record of the selected versions
    // Files of later versions whose content the rebase wrote anew in another
    // file; deleted with the selected versions' files once the merge committed.
    ImgRecordList supersededRecords;

    // Empties the record; the managers are released (the data index
    // manager's temporary files deleted).
    void Reset() { *this = MergeGlobalParams(); }
};

}  // namespace imgmerge
