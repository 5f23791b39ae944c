// The merger object a host drives: Init analyses the image set and the range
// of versions to merge, Merge runs the merge on the caller's thread, and
// Recovery rolls an interrupted merge back.  GetProgressInfo and Stop may come
// from another thread while Merge runs.
//
// Lifecycle:
//   uninitialised --Init ok--> initialised --Merge--> merged --Uninit/Init--> ...
//   A failed Init leaves the object uninitialised; Init on an initialised
//   object first empties it (as Uninit does) and then takes the new request.
//   One Merge per Init: the lists it ran on describe files that the run has
//   moved or deleted, so a second Merge is refused with 0x005 until Init.
//
// Merge run invariants:
//   1. Every selected and later image file is under its temporary ".T" name,
//      each move journalled before it was made, before anything is written.
//   2. A failed preparation or execution keeps the track log, the recovery
//      folder and every file as they are, for Recovery.
//   3. The superseded files are deleted only after the new version exists and
//      every later version was rebased; the track log is deleted after them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/IDiskImgInfo.h"
#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"
#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/run/MergeRun.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/VoImgMerger.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

class CInPlaceMerge;

class CVoImgMerger : public CInterfaceImpl<IVoImgMerger> {
public:
    CVoImgMerger();

    // IVoImgMerger
    Result Init(const char16_t* imagePath, const char16_t* password, uint32_t backupKind, uint32_t beginVersion,
                uint32_t endVersion) override;
    Result Uninit() override;
    Result SetCallback(HostMessageFn fn, uintptr_t context, uint32_t quiet, const uint32_t* hostBlock) override;
    Result GetProgressInfo(void* buffer) override;
    Result Stop(uint32_t unused) override;
    Result Merge() override;
    Result Recovery(const char16_t* folder) override;

    // The progress record, each under the progress lock.
    Result SetState(uint32_t state);
    Result SetResult(Result result);
    // Stores the percent and sets the state to running.
    Result SetPercent(uint32_t percent);
    // The roll-back's progress: percent of the entries gone through; false once a stop is asked for.
    static bool RecoveryProgress(uintptr_t context, uint64_t done, uint64_t total);

    // Progress relays of the two mergers (context: the merger).  Scale the
    // merger's percent into the host's and end the run after Stop (0x01A).
    static Result MergeSelImgProcessCallback(uintptr_t merger, uint64_t percent);
    static Result MergeSubsequentImgProcessCallback(uintptr_t merger, uint64_t percent);

    // What a test reads of the request and its analysis; empty while no run is there.
    bool IsInitialised() const { return m_initialised != 0; }
    const char16_t* ImagePath() const { return Request().imagePath; }
    const char16_t* SaveFolder() const { return Request().saveFolder; }
    const char16_t* Password() const { return Request().password; }
    uint32_t BackupKind() const { return Request().backupKind; }
    uint32_t BeginVersion() const { return Request().beginVersion; }
    uint32_t EndVersion() const { return Request().endVersion; }
    bool IsStopRequested() const { return m_stop.load(std::memory_order_relaxed) != 0; }
    const std::vector<VersionRecord>& VersionRecords() const { return Set().versionRecords; }
    const ImgRecordList& AllImages() const { return Set().allImages; }
    const VersionRecordList& PresentVersions() const { return Set().presentVersions; }
    const ImgRecordList& DependencyImages() const { return Set().dependencyImages; }
    const ImgRecordList& EarlierImages() const { return Set().earlierImages; }
    const ImgRecordList& SelectedImages() const { return Set().selectedImages; }
    const ImgRecordList& LaterImages() const { return Set().laterImages; }
    const std::vector<VoFileRequest>& CreatedFiles() const;
    const uint8_t* MergedBackupInfo() const;
    MergeGlobalParams& GlobalParams() { return m_globalParams; }

protected:
    ~CVoImgMerger() override;

private:
    // Makes the run of a new request: its journal and its host link.
    Result NewRun();
    const MergeRequest& Request() const;
    const AnalysedSet& Set() const;

    // Version chain analysis, in Init's order.
    Result RunAnalysis();
    Result InitImgSavePath();
    Result InitOrgImgInfo();
    Result InitAllVersionInfo(IDiskImgInfo* info, uint32_t versionCount);
    Result InitExistedImg(ISteward* steward, const char16_t* imageSetName);
    Result InitExistedVer(uint32_t versionCount);
    Result CheckChain() const;
    Result InitMergeImg();
    Result InitPrevVerImg();
    Result InitDepenVerImg();
    Result InitLaterImg();

    // The merge run.
    Result RunMerge();
    // Refuses, before anything changes, a run that cannot end well.
    Result CheckMergeRequest();
    Result CheckSelectedFiles();
    Result PrepareMerge();
    Result CreateTempDirectory();
    Result RenameImg();
    Result RenameSelImg();
    Result RenameSubsequentImg();
    // Journals the moves of a list to their temporary names (the caller batches them).
    Result JournalRenameList(const ImgRecordList& records);
    // Moves the files of a list to their temporary names, journalled already.
    Result RenameImgList(const ImgRecordList& records);
    Result ExecMerge();
    Result MergeSelImg();
    Result MergeSubsequentImg();
    Result FinishMerge();
    // The merge that keeps the range's stored blocks where they lie, when it can.
    bool PlanInPlace();
    Result RunInPlace();
    void DeleteImg(const ImgRecordList& records);
    Result DeleteTempDirectory();
    void ResetGlobalParams();

    Result SetPercentFromRelay(uint64_t percent, bool later);
    void PutProgress(size_t offset, uint32_t value);  // progress lock held

    std::atomic<uint32_t> m_stop{0};  // before the run, which reads it
    // The run of the request of the last Init, with its journal and host link.
    std::unique_ptr<CMergeRun> m_run;
    uint8_t m_initialised = 0;
    bool m_mergeStarted = false;  // a Merge ran since the last Init
    bool m_prepared = false;      // the run began to change the set
    bool m_inPlace = false;       // the run keeps the range's files (CInPlaceMerge)
    std::unique_ptr<CInPlaceMerge> m_inPlaceMerge;
    std::atomic<bool> m_recovering{false};  // a Recovery call runs: Stop applies to it
    uint32_t m_recoveryPercent = 0;
    // Built from the run for the rebase once the selected versions are merged.
    MergeGlobalParams m_globalParams;

    std::mutex m_progressLock;
    uint8_t m_progress[progress::kSize] = {};
    uint32_t m_startTick = 0;
};

}  // namespace imgmerge
