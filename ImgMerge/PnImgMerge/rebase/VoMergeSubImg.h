// CVoMergeSubImg: rebases one image file of a later version.
//
// The file is rewritten under its temporary name and then moved to the name
// the host gives its new file number: every change to it, the move last, is
// journalled in one batch before the first is made.  Its head is rewritten
// for the merged set, and its data area stays where it is.  A file that is not the version's end
// image gets a new tail (its data zone in the merged set); the end image is
// cut where the version's old data indexes began, and gets the copies the
// version still needs from the merged-away files, its data indexes rebased,
// its volume data exts and data entry, and the version's tail.  Every change
// to the file is journalled first (CJournalledImgFile), and the file is
// synced before it is closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"
#include "ImgMerge/PnImgMerge/rebase/MergeVolDataExt.h"
#include "ImgMerge/PnImgMerge/rebase/MergeImgWriterSet.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/image/DataOperatorManager.h"

namespace imgmerge {

class CMergeDataIndex;
class CRebaseStreamMap;
class CVoImgUserEx;
class CVoItemSet;
struct MergeGlobalParams;

// What every file of one version shares while it is rebased.
struct RebaseVersionContext {
    CMergeDataIndex* dataIndex = nullptr;  // the version's records, rebased per key
    CRebaseStreamMap* streamMap = nullptr;
    CVoImgUserEx* mergedAway = nullptr;  // the merged-away files, for copies
    MergeFileNamer namer;
    uint32_t versionNumber = 0;            // in the merged set
    uint32_t versionFirstFile = 0;         // in the merged set
    uint64_t ownBegin = 0;                 // old stream position of the version's first byte (T)
    uint64_t newBase = 0;                  // where that byte lies in the merged set (B)
    uint64_t cutPosition = 0;              // old stream position where the old data indexes began
    const CVoItemSet* lastTail = nullptr;  // tail items of the version's last file
    const CVoItemSet* volumes = nullptr;   // the version's volume data exts (its data entry)
};

struct LaterImgInit {
    const ImageRecord* record = nullptr;  // the file, under its temporary name
    bool endImage = false;
    const RebaseVersionContext* version = nullptr;
};

class CVoMergeSubImg {
public:
    CVoMergeSubImg() = default;
    ~CVoMergeSubImg() { Uninit(); }
    CVoMergeSubImg(const CVoMergeSubImg&) = delete;
    CVoMergeSubImg& operator=(const CVoMergeSubImg&) = delete;

    // 0x009 for missing inputs; moves the file and opens it for the rewrite.
    Result Init(MergeGlobalParams* params, const LaterImgInit& init);
    // 0x005 before Init.
    Result Merge();
    void Uninit();

    // Every file written: the moved file and new files after it.
    const std::vector<std::u16string>& WrittenNames() const { return m_names; }
    uint64_t CopiedBlocks() const { return m_copied; }

private:
    Result RenameImg();
    Result InitImgReader();
    Result InitDataOperator();
    Result InitImgWriterSet();
    Result MergeDataArea();
    Result SaveDataIndex();
    Result WriteDataIndex(const DataIndexKey& key, std::vector<VoDataIndexRecord>& records);
    Result SaveVolumeDataExt();
    Result MergeVolumeDataExt(CVoItemSet* entry, uint32_t volume, const uint8_t* ext, uint32_t length);
    Result SetConvertData(uint8_t* data, uint32_t size, uint8_t** out, uint32_t* outSize);
    Result MergeFinish();

    bool m_initialised = false;
    MergeGlobalParams* m_params = nullptr;
    LaterImgInit m_init{};
    VoFileRequest m_request{};
    std::u16string m_temporary;  // the file's name while it is rewritten
    std::u16string m_path;       // the file's new name
    ComPtr<CVoFileEx> m_file;
    ComPtr<CVoImgReaderEx> m_reader;
    CDataOperatorManager m_encoder;
    CMergeImgWriterSet m_writer;
    std::vector<DataIndexEntry> m_entries;
    std::vector<std::u16string> m_names;
    uint64_t m_copied = 0;
};

}  // namespace imgmerge
