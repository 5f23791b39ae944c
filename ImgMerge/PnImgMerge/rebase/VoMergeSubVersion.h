// CVoMergeSubVersion: rebases one later version onto the merged set.
//
// The version gets the next version number and file numbers of the merged
// set; its files are rewritten in place, oldest first, up to its end image
// (the file in which its last run of data indexes begins), where its data
// indexes, volume data exts and data entry are written again.  Files after the
// end image hold nothing but the old indexes and entry: they are superseded
// and go with the selected versions' files once the merge has committed.
// Afterwards the merge parameters describe the merged set up to this version,
// so that the next later version is rebased onto it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"
#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"
#include "ImgMerge/PnImgMerge/rebase/MergeImgWriterSet.h"
#include "frame/InterfaceImpl.h"

namespace imgmerge {

class CRebaseStreamMap;
class CVoImgUserEx;
struct MergeGlobalParams;

// What the controller shares with every version it rebases.
struct RebaseRunContext {
    CRebaseStreamMap* streamMap = nullptr;
    CVoImgUserEx* mergedAway = nullptr;  // the selected versions' files, opened
    MergeFileNamer namer;
    ImgRecordList* superseded = nullptr;  // files to delete once the merge committed
};

class CVoMergeSubVersion {
public:
    CVoMergeSubVersion() = default;
    ~CVoMergeSubVersion() { Uninit(); }
    CVoMergeSubVersion(const CVoMergeSubVersion&) = delete;
    CVoMergeSubVersion& operator=(const CVoMergeSubVersion&) = delete;

    // 0x009 for missing inputs or an empty group; reads the version's files.
    Result Init(MergeGlobalParams* params, const ImgRecordList& group, const RebaseRunContext& run);
    // 0x005 before Init.
    Result Merge();
    // Deletes the temporary files of the version's own data indexes.
    Result ReleaseDataIndex() { return ReleaseDataIndexManager(&m_dataIndex); }
    void Uninit();

    uint64_t CopiedBlocks() const { return m_copied; }

private:
    struct OldFile {
        const ImageRecord* record = nullptr;
        VoDataZone zone{};
    };

    Result InitOldImgInfo();
    Result InitOldImgInfoFromMainImg();
    Result InitOldFiles();
    Result CheckLastDataIndexRange(size_t* endImage);
    Result MergeSubImg(size_t endImage);
    Result MergeFinish();

    bool m_initialised = false;
    MergeGlobalParams* m_params = nullptr;
    ImgRecordList m_group;
    RebaseRunContext m_run{};
    ComPtr<CVoImgUserEx> m_user;      // the version's files under their temporary names
    DataIndexManagerPtr m_dataIndex;  // the version's own data indexes (old positions)
    ComPtr<CVoFileEx> m_mainFile;
    ComPtr<CVoImgReaderEx> m_main;  // the version's last file, with its data entry
    std::vector<OldFile> m_files;
    uint64_t m_ownBegin = 0;       // T
    uint64_t m_ownEnd = 0;         // E
    uint64_t m_cut = 0;            // where its last run of data indexes began
    uint64_t m_newBase = 0;        // B: where its first byte lies in the merged set
    uint32_t m_newFirstFile = 0;   // its first file number in the merged set
    VoVersionRecord m_lastCopy{};  // the version's own record of tail item 0x200100
    std::vector<std::u16string> m_names;
    uint64_t m_copied = 0;
};

}  // namespace imgmerge
