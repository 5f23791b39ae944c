// CVoMergeSelImg: turns the selected range of versions of an image set into
// one new version.
//
// The image user opened on the selected versions' files (the merge view)
// shows every volume as of the newest selected version, and its data indexes
// hold for every stored block where the block's newest copy lies.  The merger
// walks those data indexes and copies every block whose newest copy lies in a
// file of the view into the new image, byte for byte in stored form, each run
// of blocks stored back to back in one file read at once.  For an
// incremental or differential result the new volume first inherits every
// data index record of the view, so a block whose newest copy lies in a file
// before the view keeps its record and goes on referring to that file.
//
// Invariants:
//  1. The creation of every new image file is journalled before the maker
//     creates it (the image service names the file, then the journal records
//     it, then the maker opens it).
//  2. A block is skipped only when its newest copy lies in a file before the
//     view and the result inherits records; any other block that cannot be
//     read fails the merge (the run rolls back, nothing is lost).
//  3. Blocks done counts every block of the view's data indexes, skipped ones
//     included, and ends equal to the progress total.
//
// Sequence: Init -> SetProcessCallback -> Merge -> GetCreatedFileList and
// GetMergedBackupInfo -> destruction.  Merge runs once per Init.
#pragma once

#include <cstdint>
#include <vector>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "ImgMerge/PnImgMerge/merge/IMergeSelImgPart.h"
#include "ImgMerge/PnImgMerge/model/MergeProgressCallback.h"
#include "ImgMerge/PnImgMerge/merge/StoredRunCopier.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

class CVoImgUserEx;
class CVoImgMaker;
class CVoVolNorAccessor;
struct IVoVolNorAccessor;
struct IVoVolNorCreator;

class CVoMergeSelImg : public IMergeSelImgPart {
public:
    // journal: where every file the merge creates is recorded first; host:
    // asked about a full disk (both outlive the object); createSteward: where
    // the image services that read the set and name the new files come from.
    CVoMergeSelImg(IJournal& journal, const IHostLink* host, StewardFactory createSteward);
    ~CVoMergeSelImg() override;
    CVoMergeSelImg(const CVoMergeSelImg&) = delete;
    CVoMergeSelImg& operator=(const CVoMergeSelImg&) = delete;

    // resultType: 0 full, 1 incremental, 2 differential.  On failure the
    // object is released as by the destructor.
    Result Init(const ImgRecordList& dependency, const ImgRecordList& earlier, const ImgRecordList& selected,
                const char16_t* password, uint32_t resultType) override;
    Result SetProcessCallback(MergeProcessFn fn, uintptr_t context) override;
    Result Merge() override;
    const std::vector<VoFileRequest>& GetCreatedFileList() const override { return m_createdFiles; }
    const uint8_t* GetMergedBackupInfo() const override { return m_backupInfo; }

    // The two event callbacks the merger installs (context: the merger).
    static Result ImgHelpCallBack(uintptr_t context, uint32_t event, void* data);
    static Result DiskImgCallBack(uintptr_t context, uint32_t event, void* data);

    // Progress as counted: the blocks the view stores, and the blocks walked.
    uint64_t ProgressTotal() const { return m_progress.Total(); }
    uint64_t BlocksDone() const { return m_blocksDone; }
    // The largest read of a run of blocks stored back to back (4 MiB); 0
    // copies block by block, one read each, as the tests compare against.
    void SetCopyRunLimit(uint32_t bytes) { m_copier.SetRunLimit(bytes); }

private:
    IJournal& m_journal;
    const IHostLink* m_host;
    StewardFactory m_createSteward;

    Result InitImgSavePath();
    Result InitUser();
    Result OpenMergeImg();
    Result ExpandDifferenceImg();
    Result AddViewFile(const char16_t* path, uint32_t fileNumber);
    Result GetImgBackupInfo();
    Result GetHeadItem(uint32_t identifier, void* buffer, uint32_t size);
    Result GetVolumeCount();
    Result InitViewStart();
    Result InitProgressEstimate();
    Result GetZoneInfos(IVoVolNorAccessor* accessor, std::vector<VoBlockZoneInfo>* zones);
    Result InitMaker();
    Result GetNewImagePath(char16_t* path);
    Result InitImgHelp(const char16_t* imagePath);
    Result OnImgHelpEvent(uint32_t event, void* data);

    Result MergeAllData();
    Result MergeAllBackupInfo();
    Result MergeBackupInfo(uint32_t identifier);
    Result SetU32Item(uint32_t identifier, uint32_t value);
    Result MergeVolume(uint32_t volume);
    Result MergeAllVolumeInfo(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator);
    Result MergeVolumeInfo(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator, uint32_t identifier);
    Result MergeAllBlockZone(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator);
    Result MergeBlockZone(IVoVolNorAccessor* accessor, IVoVolNorCreator* creator, uint32_t zone,
                          const VoBlockZoneInfo& info);
    static Result OnBlockDone(uintptr_t context, const VoDataIndexRecord& record, Result readResult);
    // Whether a block keeps its inherited record without being read: its
    // newest copy lies in a file before the view.
    bool IsLeftToInheritedRecord(const VoDataIndexRecord& record) const;
    Result BlockDone(const VoDataIndexRecord& record, Result readResult);
    Result ProcessCallback();
    void Release();

    bool m_initialised = false;
    bool m_merged = false;
    ImgRecordList m_dependency;
    ImgRecordList m_earlier;
    ImgRecordList m_selected;
    char16_t m_saveFolder[kPathUnits] = {};
    char16_t m_password[kPasswordUnits] = {};
    uint8_t m_compression[8] = {};               // item 0x200001
    uint8_t m_backupInfo[kBackupInfoSize] = {};  // item 0x200000
    uint8_t m_versionIdentity[16] = {};          // item 0x200004
    uint32_t m_resultType = 0;
    ComPtr<CVoImgUserEx> m_user;  // the merge view
    ComPtr<ISteward> m_stewardA;  // held, not called
    ComPtr<CVoImgMaker> m_maker;
    ComPtr<ISteward> m_stewardB;  // names the new files
    uint32_t m_volumeCount = 0;
    uint32_t m_firstViewFile = 0;  // lowest file number of the view
    uint64_t m_viewStart = 0;      // stream position where the view's data begins
    std::vector<VoFileRequest> m_createdFiles;
    ImgEventFn m_stewardFn = nullptr;
    uintptr_t m_stewardContext = 0;
    CMergeProgressCallback m_progress;
    uint64_t m_blocksDone = 0;
    CStoredRunCopier m_copier;  // its buffer serves every zone
};

}  // namespace imgmerge
